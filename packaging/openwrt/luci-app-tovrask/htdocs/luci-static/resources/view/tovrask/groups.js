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
		const m = new form.Map('xray', _('tovrask: Groups'),
			_('Nodes balanced by one strategy, taken from a subscription or named by hand.'));
		const s = m.section(form.GridSection, 'group');
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;

		let o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o = s.option(form.ListValue, 'source', _('Members from'));
		o.value('subscription', _('a subscription'));
		o.value('manual', _('the nodes named below'));
		o.default = 'subscription';
		o = s.option(form.ListValue, 'subscription', _('Subscription'));
		tv.names('subscription').forEach(n => o.value(n));
		o.depends('source', 'subscription');
		o = s.option(form.DynamicList, 'node', _('Nodes'));
		tv.names('node').forEach(n => o.value(n));
		o.depends('source', 'manual');
		o = s.option(form.ListValue, 'strategy', _('Strategy'));
		o.value('leastping', _('least ping'));
		o.value('leastload', _('least load'));
		o.value('failover', _('failover'));
		o.value('random', _('random'));
		o.value('roundrobin', _('round robin'));
		o.value('single', _('single (first member)'));
		o.default = 'leastping';
		o = s.option(form.DynamicList, 'include', _('Include'), _('Regular expressions; a member\'s name must match one of them.'));
		o.modalonly = true;
		o = s.option(form.DynamicList, 'exclude', _('Exclude'), _('Regular expressions that remove members.'));
		o.modalonly = true;
		o = s.option(form.Value, 'probe_url', _('Probe URL'), _('What the balancer fetches through each member to measure it.'));
		o.placeholder = 'http://www.gstatic.com/generate_204';
		o.datatype = 'string';
		o.validate = (id, v) => v === '' || tv.validURL(id, v);
		o.modalonly = true;
		o = s.option(form.Value, 'probe_interval', _('Probe interval'), _('Time between probes: 30s, 5m, 1h; default 60s.'));
		o.placeholder = '60s';
		o.validate = (id, v) => (v === '' || /^\d+(ms|s|m|h)$/.test(v)) ? true : _('Expecting a duration such as 30s or 5m');
		o.modalonly = true;

		return m.render().then(node => tv.withBanner(node, banner));
	}
});
