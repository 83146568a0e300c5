'use strict';
'require view';
'require form';
'require ui';
'require tovrask as tv';

return view.extend({
	nodes: [],
	tests: {},

	load() {
		return tv.report([ 'nodes' ]).catch(e => ({ error: e.message }));
	},

	testCell(name) {
		const t = this.tests[name];
		if (!t)
			return '';
		if (t.running)
			return E('em', {}, _('testing…'));
		return t.map(r => r.alive
			? E('span', { 'class': 'label success' }, '%d ms'.format(r.latency_ms))
			: E('span', { 'class': 'label warning', 'title': r.error || '' }, r.error || _('down')));
	},

	rows() {
		const filter = (this.filterNode.value || '').trim().toLowerCase();
		return this.nodes.filter(n => filter === '' ||
			[ n.name, n.group, n.proto, n.tag ].some(v => (v || '').toLowerCase().indexOf(filter) >= 0)
		).map(n => [
			n.name,
			n.group || E('em', {}, _('configured')),
			n.proto || '-',
			[ n.alive ? 1 : 0, E('span', { 'title': n.source }, tv.badge(n.alive, _('alive'), _('down'))) ],
			[ n.latency_ms, n.latency_ms > 0 ? '%d ms'.format(n.latency_ms) : '-' ],
			[ n.selected ? 1 : 0, n.selected ? _('yes') : '' ],
			[ n.uplink, tv.bytes(n.uplink) ],
			[ n.downlink, tv.bytes(n.downlink) ],
			[ n.stale ? 1 : 0, n.stale ? E('span', { 'class': 'label warning' }, _('stale')) : '' ],
			[ null, E('span', { 'class': 'tovrask-test-result' }, this.testCell(n.name)) ],
			E('button', {
				'class': 'btn cbi-button-action', 'data-node': n.name,
				'click': ui.createHandlerFn(this, 'handleTest', n.name)
			}, _('Test'))
		]);
	},

	update() {
		this.table.update(this.rows(), _('No nodes'));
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
		this.nodes.forEach(n => { this.tests[n.name] = { running: true }; });
		this.update();
		return tv.startJob([ 'node-test' ]).then(() => tv.waitJob('node-test')).then(res => {
			this.tests = {};
			if (res.code !== 0)
				throw new Error(tv.failureText(res));
			(JSON.parse(res.stdout) || []).forEach(r => {
				(this.tests[r.name] = this.tests[r.name] || []).push(r);
			});
		}).catch(e => {
			this.tests = {};
			ui.addNotification(_('Node test failed'), E('pre', {}, e.message), 'danger');
		}).then(() => this.update());
	},

	handleRefresh() {
		return tv.report([ 'nodes' ]).then(nodes => {
			this.nodes = nodes || [];
			this.update();
		}, e => ui.addNotification(_('Nodes report failed'), E('pre', {}, e.message), 'danger'));
	},

	renderConfigured() {
		const m = new form.Map('xray', _('Configured nodes'),
			_('Proxy nodes given by hand as share links; subscription nodes come from the subscriptions.'));
		const s = m.section(form.GridSection, 'node');
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;
		s.option(form.Flag, 'enabled', _('Enabled')).default = '1';
		let o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o = s.option(form.Value, 'uri', _('Share link'));
		o.rmempty = false;
		o.validate = (id, v) => /^(vless|vmess|trojan|ss):\/\//.test(v) ? true : _('Expecting a vless://, vmess://, trojan:// or ss:// link');
		return m.render();
	},

	render(nodes) {
		this.filterNode = E('input', {
			'type': 'search', 'class': 'cbi-input-text', 'id': 'tovrask-filter',
			'placeholder': _('Filter by name, subscription, protocol…'),
			'input': () => this.update()
		});
		this.table = new ui.Table([
			_('Name'), _('Subscription'), _('Protocol'), _('Alive'), _('Latency'),
			_('Selected'), _('Up'), _('Down'), _('Stale'), _('Test result'), ''
		], { id: 'tovrask-nodes', sortable: [ true, true, true, true, true, true, true, true, true, false, false ] },
		E('em', {}, _('Loading…')));

		const report = E('div', { 'class': 'cbi-section' }, [
			E('div', { 'class': 'cbi-section-descr' }, [
				this.filterNode, ' ',
				E('button', { 'class': 'btn', 'click': ui.createHandlerFn(this, 'handleRefresh') }, _('Refresh')), ' ',
				E('button', { 'class': 'btn cbi-button-action', 'id': 'tovrask-test-all',
					'click': ui.createHandlerFn(this, 'handleTestAll') }, _('Test all'))
			]),
			this.table.render()
		]);

		if (nodes.error)
			ui.addNotification(_('Nodes report failed'), E('pre', {}, nodes.error), 'danger');
		else
			this.nodes = nodes || [];
		this.update();

		return this.renderConfigured().then(configured => E('div', {}, [
			E('h2', {}, _('tovrask: Nodes')),
			report,
			configured
		]));
	}
});
