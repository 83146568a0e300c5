'use strict';
'require view';
'require form';
'require uci';
'require ui';
'require tovrask as tv';

// Latency colours, by the connect time to the node's server.
const FAST_MS = 150, SLOW_MS = 500;
// The sort key of a node without a latency: after every measured one.
const NO_LATENCY = 999999;

function latencyCell(ms) {
	if (!(ms > 0))
		return [ NO_LATENCY, '-' ];
	const speed = ms < FAST_MS ? 'fast' : ms < SLOW_MS ? 'medium' : 'slow';
	return [ ms, E('span', {
		'class': 'label' + (speed === 'fast' ? ' success' : speed === 'slow' ? ' warning' : ''),
		'data-speed': speed
	}, '%d ms'.format(ms)) ];
}

return view.extend({
	nodes: null,
	nodesAt: null,
	tests: {},

	load() {
		return uci.load('xray');
	},

	testCell(name) {
		const t = this.tests[name];
		if (!t)
			return '';
		if (t.running)
			return E('em', {}, _('testing…'));
		return t.map(r => r.alive
			? E('span', { 'class': 'label success' }, '%d ms'.format(r.latency_ms))
			: E('span', { 'class': 'label warning', 'title': r.error || '' }, [ r.error || _('down') ]));
	},

	rows() {
		const filter = (this.filterNode.value || '').trim().toLowerCase();
		return (this.nodes || []).filter(n => filter === '' ||
			[ n.name, n.group, n.proto, n.tag ].some(v => (v || '').toLowerCase().indexOf(filter) >= 0)
		).map(n => [
			tv.cell(n.name),
			n.group ? tv.cell(n.group) : [ '', E('em', {}, _('configured')) ],
			tv.cell(n.proto || '-'),
			[ n.alive ? 1 : 0, E('span', { 'title': n.source }, tv.badge(n.alive, _('alive'), _('down'))) ],
			latencyCell(n.latency_ms),
			[ n.selected ? 1 : 0, n.selected ? _('yes') : '' ],
			[ n.uplink + n.downlink, E('span', { 'class': 'tovrask-traffic', 'title': _('up / down') }, [
				E('span', { 'style': 'white-space:nowrap' }, '↑ ' + tv.bytes(n.uplink)), ' ',
				E('span', { 'style': 'white-space:nowrap' }, '↓ ' + tv.bytes(n.downlink))
			]) ],
			[ n.stale ? 1 : 0, n.stale ? E('span', { 'class': 'label warning' }, _('stale')) : '' ],
			[ null, E('span', { 'class': 'tovrask-test-result' }, this.testCell(n.name)) ],
			E('button', {
				'class': 'btn cbi-button-action', 'data-node': n.name,
				'click': ui.createHandlerFn(this, 'handleTest', n.name)
			}, _('Test'))
		]);
	},

	update() {
		this.table.update(this.rows(), this.nodes ? E('em', { 'class': 'tovrask-empty' },
			_('No nodes yet: add a share link below, or a subscription under Subscriptions.'))
			: E('em', {}, _('No data: the nodes report failed.')));
	},

	// One node: a short probe that fits in one request.
	handleTest(name) {
		this.tests[name] = { running: true };
		this.update();
		return tv.report([ 'node', 'test', name ]).then(res => {
			this.tests[name] = res || [];
		}, e => {
			this.tests[name] = [ { alive: false, error: e.message } ];
		}).then(() => this.update());
	},

	// All nodes, one after the other, can take far longer than one request
	// may: the test runs in the background and its result is polled for.
	handleTestAll() {
		(this.nodes || []).forEach(n => { this.tests[n.name] = { running: true }; });
		this.update();
		return tv.startJob([ 'node-test' ]).then(() => tv.waitJob('node-test')).then(res => {
			this.tests = {};
			if (res.code !== 0)
				throw Object.assign(new Error(tv.failureText(res)), { command: 'tovrask node test' });
			(JSON.parse(res.stdout) || []).forEach(r => {
				(this.tests[r.name] = this.tests[r.name] || []).push(r);
			});
		}).catch(e => {
			this.tests = {};
			ui.addNotification(_('Node test failed'), tv.failure(e), 'danger');
		}).then(() => this.update());
	},

	// The report; on failure the page says which command failed and keeps
	// the rows of the last answer, marked as old.
	handleRefresh() {
		this.failNode.replaceChildren(E('em', { 'class': 'spinning' }, _('Asking the router for its nodes…')));
		return tv.report([ 'nodes' ]).then(nodes => {
			this.nodes = nodes || [];
			this.nodesAt = new Date();
			this.failNode.replaceChildren();
		}, e => {
			this.failNode.replaceChildren(tv.failure(e), this.nodes ? tv.oldData(this.nodesAt) : '');
		}).then(() => this.update());
	},

	renderConfigured() {
		const m = new form.Map('xray', _('Configured nodes'),
			_('Proxy nodes given by hand as share links; subscription nodes come from the subscriptions.'));
		const s = tv.gridSection(m, 'node');
		s.option(form.Flag, 'enabled', _('Enabled')).default = '1';
		tv.nameOption(s);
		const o = tv.secretOption(s, 'uri', _('Share link'), _('Its password or UUID is hidden; ∗ shows it.'), tv.maskLink);
		o.rmempty = false;
		o.validate = (id, v) => /^(vless|vmess|trojan|ss):\/\//.test(v) ? true : _('Expecting a vless://, vmess://, trojan:// or ss:// link');
		return m.render();
	},

	render() {
		this.banner = tv.confirmBanner();
		this.failNode = E('div', { 'id': 'tovrask-nodes-failure' });
		this.filterNode = E('input', {
			'type': 'search', 'class': 'cbi-input-text', 'id': 'tovrask-filter',
			'placeholder': _('Filter by name, subscription, protocol…'),
			'input': () => this.update()
		});
		this.table = new ui.Table([
			_('Name'), _('Subscription'), _('Protocol'), _('Alive'), _('Latency'),
			_('Selected'), _('Traffic'), _('Stale'), _('Test result'), ''
		], { id: 'tovrask-nodes', sortable: [ true, true, true, true, true, true, true, true, false, false ] },
		E('em', {}, _('Loading…')));

		const report = E('div', { 'class': 'cbi-section' }, [
			E('div', { 'class': 'cbi-section-descr' }, _('Alive: chosen by a balancer, carrying traffic, or reachable by a plain TCP connect. Latency: the time of that connect to the node\'s server (green below %d ms, orange from %d ms).').format(FAST_MS, SLOW_MS)),
			E('div', { 'class': 'cbi-section-descr' }, [
				this.filterNode, ' ',
				E('button', { 'class': 'btn', 'click': ui.createHandlerFn(this, 'handleRefresh') }, _('Refresh')), ' ',
				E('button', { 'class': 'btn cbi-button-action', 'id': 'tovrask-test-all',
					'click': ui.createHandlerFn(this, 'handleTestAll') }, _('Test all'))
			]),
			this.failNode,
			this.table.render()
		]);
		this.handleRefresh();

		return this.renderConfigured().then(configured => E('div', {}, [
			this.banner.node,
			E('h2', {}, _('tovrask: Nodes')),
			report,
			configured
		]));
	}
});
