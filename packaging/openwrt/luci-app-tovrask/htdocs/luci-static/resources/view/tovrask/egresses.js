'use strict';
'require view';
'require form';
'require tovrask as tv';

return view.extend(tv.formView(_('tovrask: Egresses'),
	_('Exits that are not proxy nodes: a local interface, a tunnel, another target, or a block.'), m => {
		const s = tv.gridSection(m, 'egress');
		tv.nameOption(s);
		let o = s.option(form.ListValue, 'type', _('Type'));
		o.value('direct', _('direct'));
		o.value('block', _('block'));
		o.value('proxy', _('proxy target'));
		o.value('interface', _('interface'));
		o.value('tunnel', _('tunnel'));
		o.default = 'direct';
		o = s.option(form.Value, 'interface', _('Device'));
		o.datatype = 'netdevname';
		o.depends('type', 'interface');
		o.depends('type', 'tunnel');
		o = tv.targetOption(s, 'target', _('Target'), _('Where a proxy egress sends the traffic. Empty: direct.'));
		o.depends('type', 'proxy');
	}));
