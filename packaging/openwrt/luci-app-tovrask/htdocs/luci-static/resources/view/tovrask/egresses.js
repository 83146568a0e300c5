'use strict';
'require view';
'require form';
'require uci';
'require tovrask as tv';

return view.extend({
	load() {
		return uci.load('xray');
	},

	render() {
		const banner = tv.confirmBanner();
		const m = new form.Map('xray', _('tovrask: Egresses'),
			_('Exits that are not proxy nodes: a local interface, a tunnel, another target, or a block.'));
		const s = m.section(form.GridSection, 'egress');
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;

		let o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o = s.option(form.ListValue, 'type', _('Type'));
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

		return m.render().then(node => tv.withBanner(node, banner));
	}
});
