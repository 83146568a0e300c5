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
		const m = new form.Map('xray', _('tovrask: Chains'),
			_('Proxy chains: traffic passes the hops in order, each a node or a group.'));
		const s = m.section(form.GridSection, 'chain');
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;

		let o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o = s.option(form.DynamicList, 'hop', _('Hops'));
		tv.names('node').forEach(n => o.value('node:' + n));
		tv.names('group').forEach(n => o.value('group:' + n));
		o.validate = (id, v) => (v === '' || /^(node|group):.+/.test(v)) ? true : _('Expecting node:NAME or group:NAME');

		return m.render().then(node => tv.withBanner(node, banner));
	}
});
