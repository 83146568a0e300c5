'use strict';
'require view';
'require form';
'require uci';

return view.extend({
	load() {
		return uci.load('xray');
	},

	render() {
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
		o = s.option(form.Value, 'target', _('Target'));
		o.value('direct', 'direct');
		uci.sections('xray', 'node').forEach(n => { if (n.name) o.value('node:' + n.name); });
		uci.sections('xray', 'group').forEach(g => { if (g.name) o.value('group:' + g.name); });
		uci.sections('xray', 'chain').forEach(c => { if (c.name) o.value('chain:' + c.name); });
		o.depends('type', 'proxy');

		return m.render();
	}
});
