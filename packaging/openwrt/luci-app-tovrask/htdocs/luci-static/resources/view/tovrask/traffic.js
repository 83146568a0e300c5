'use strict';
'require view';
'require poll';
'require uci';
'require ui';
'require tovrask as tv';

// A byte count as a bar scaled to the largest count of its table; the
// theme writes the bar's title, the count, over it.
function sized(bytes, max) {
	return [ bytes, E('div', { 'class': 'tovrask-sized', 'data-bytes': bytes }, tv.bar(bytes, max, tv.bytes(bytes))) ];
}

function packets(n) {
	return [ n, E('span', { 'title': String(n) }, tv.count(n)) ];
}

function maxOf(list, key) {
	return list.reduce((m, e) => Math.max(m, e[key] || 0), 0);
}

return view.extend({
	tables: {},
	stats: null,
	statsAt: null,

	load() {
		return uci.load('xray');
	},

	refresh() {
		return tv.report([ 'stats' ]).then(s => this.update(s), e => this.update(e));
	},

	table(id, captions) {
		const t = new ui.Table(captions, { id: id }, E('em', {}, _('Loading…')));
		this.tables[id] = t;
		return t.render();
	},

	// A failed report is said as such; the tables keep the last answer,
	// marked as old, or say that there is none.
	update(st) {
		if (st instanceof Error) {
			this.note.replaceChildren(tv.failure(st), this.stats ? tv.oldData(this.statsAt) : '');
			if (!this.stats)
				Object.values(this.tables).forEach(t => t.update([], E('em', {}, _('No data: the report failed.'))));
			return;
		}
		this.stats = st;
		this.statsAt = new Date();
		this.note.replaceChildren(st.api ? '' : E('div', { 'class': 'alert-message notice' },
			_('The xray API on port %d does not answer: no traffic per node.').format(st.api_port)));
		this.asOf.textContent = _('As of %s.').format(tv.clock(this.statsAt));

		const nodes = st.nodes || [], maxNode = maxOf(nodes, 'total');
		this.tables['tovrask-traffic-nodes'].update(nodes.map(n => [
			tv.cell(n.name || n.tag), tv.cell(n.group || ''), [ n.uplink, tv.bytes(n.uplink) ], [ n.downlink, tv.bytes(n.downlink) ],
			sized(n.total, maxNode)
		]), _('No traffic'));

		const clients = (st.clients || []).concat(st.clients6 || []), maxClient = maxOf(clients, 'bytes');
		this.tables['tovrask-traffic-clients'].update(clients.map(c => [
			tv.cell(c.ip), packets(c.packets), sized(c.bytes, maxClient)
		]), _('No clients'));

		for (const [ key, name ] of [ [ 'rules', n => tv.ruleForCounter(n) ], [ 'inbounds', n => tv.inboundForCounter(n) ] ]) {
			const list = st[key] || [], max = maxOf(list, 'bytes');
			this.tables['tovrask-traffic-' + key].update(list.map(r => [
				[ name(r.name), E('span', { 'title': r.counter }, [ name(r.name) ]) ], packets(r.packets), sized(r.bytes, max)
			]), _('No counters'));
		}
	},

	section(title, since, id, captions) {
		return E('div', { 'class': 'cbi-section' }, [
			E('h3', {}, title),
			E('div', { 'class': 'cbi-section-descr' }, since),
			this.table(id, captions)
		]);
	},

	// The report comes after the page is shown: it may take seconds.
	render() {
		this.banner = tv.confirmBanner();
		this.note = E('div', { 'id': 'tovrask-traffic-note' });
		this.asOf = E('span', { 'id': 'tovrask-traffic-asof' });
		const firewall = _('Counted by the firewall table since it was last loaded: every Apply, reconcile or Roll back starts the counts anew.');
		const page = E('div', { 'class': 'cbi-map' }, [
			this.banner.node,
			E('h2', {}, _('tovrask: Traffic')),
			E('div', { 'class': 'cbi-map-descr' }, [ _('Refreshed every few seconds.'), ' ', this.asOf ]),
			this.note,
			this.section(_('Per node'), _('Bytes through each of xray\'s outbounds since xray last started.'),
				'tovrask-traffic-nodes', [ _('Node'), _('Group'), _('Up'), _('Down'), _('Total') ]),
			this.section(_('Per LAN client'), firewall,
				'tovrask-traffic-clients', [ _('Address'), _('Packets'), _('Bytes') ]),
			this.section(_('Per rule'), [ firewall, ' ', _('Only rules that name sources have a counter.') ],
				'tovrask-traffic-rules', [ _('Rule'), _('Packets'), _('Bytes') ]),
			this.section(_('Per inbound'), firewall,
				'tovrask-traffic-inbounds', [ _('Inbound'), _('Packets'), _('Bytes') ])
		]);
		this.refresh();
		poll.add(() => this.refresh(), 5);
		return page;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
