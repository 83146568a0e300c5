'use strict';
'require view';
'require form';
'require uci';

return view.extend({
	load() {
		return uci.load('xray');
	},

	render() {
		const m = new form.Map('xray', _('tovrask: Chains'),
			_('Proxy chains: traffic passes the hops in order, each a node or a group.'));
		const s = m.section(form.GridSection, 'chain');
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;

		let o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o = s.option(form.DynamicList, 'hop', _('Hops'));
		uci.sections('xray', 'node').forEach(n => { if (n.name) o.value('node:' + n.name); });
		uci.sections('xray', 'group').forEach(g => { if (g.name) o.value('group:' + g.name); });
		o.validate = (id, v) => (v === '' || /^(node|group):.+/.test(v)) ? true : _('Expecting node:NAME or group:NAME');

		return m.render();
	}
});
