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

// The chain hops of the settings by the prefix of their outbound tags,
// "c_CHAIN_LN_": each layer N of a chain holds the outbounds of its hop
// (the hop's node, or one per member of the hop's group), and "socks_CHAIN_LN"
// is the local loop from layer N + 1 into layer N.
function chainLayers() {
	const out = [];
	uci.sections('xray', 'chain').forEach(c => {
		if (!c.name)
			return;
		const hops = Array.isArray(c.hop) ? c.hop : c.hop ? [ c.hop ] : [];
		hops.forEach((hop, i) => out.push({ chain: c.name, layer: i + 1, hop: hop,
			member: 'c_%s_L%d_'.format(tv.tagIdent(c.name), i + 1), loop: 'socks_%s_L%d'.format(tv.tagIdent(c.name), i + 1) }));
	});
	return out;
}

// The outbounds of the stats report by node: a node that is a member of a
// group, a hop of a chain and named by a rule has an outbound for each, and
// is one row here, with its traffic summed and its uses listed. Names come
// from the report where it gives them, else from the settings and from the
// report's other names by their form in a tag. The loops between chain hops
// carry the bytes of the hops again: they are counted apart.
function byNode(stats) {
	const names = new Map();
	uci.sections('xray', 'node').forEach(n => { if (n.name) names.set(tv.tagIdent(n.name), n.name); });
	stats.forEach(s => { if (s.name) names.set(tv.tagIdent(s.name), s.name); });
	const layers = chainLayers();
	const rows = new Map(), loops = [];
	const row = (key, name) => {
		if (!rows.has(key))
			rows.set(key, { name: name, uses: [], uplink: 0, downlink: 0, total: 0, tags: [] });
		return rows.get(key);
	};
	stats.forEach(s => {
		let r, use;
		const layer = layers.find(l => s.tag.indexOf(l.member) === 0);
		if (layers.some(l => s.tag === l.loop)) {
			loops.push(s);
			return;
		}
		if (s.name) {
			r = row('node:' + s.name, s.name);
			use = s.group ? _('group %s').format(s.group) : _('named by rules or chains');
		}
		else if (layer) {
			const ident = s.tag.slice(layer.member.length);
			const name = names.get(ident) || ident;
			r = row('node:' + name, name);
			use = _('hop %d of chain %s (%s)').format(layer.layer, layer.chain, layer.hop);
		}
		else {
			r = row('tag:' + s.tag, s.tag);
			use = null;
		}
		if (use && r.uses.indexOf(use) < 0)
			r.uses.push(use);
		r.tags.push(s.tag);
		r.uplink += s.uplink || 0;
		r.downlink += s.downlink || 0;
		r.total += s.total || 0;
	});
	rows.forEach(r => r.uses.sort());
	return [ [ ...rows.values() ].sort((a, b) => b.total - a.total), loops ];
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
		const t = new ui.Table(captions, { id: id }, tv.asking(_('its traffic counts')));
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

		const [ nodes, loops ] = byNode(st.nodes || []), maxNode = maxOf(nodes, 'total');
		this.tables['tovrask-traffic-nodes'].update(nodes.map(n => [
			[ n.name, E('span', { 'class': 'tovrask-name', 'title': n.tags.join(', ') }, [ n.name ]) ],
			[ n.uses.join('; '), E('span', { 'class': 'tovrask-uses' }, [ n.uses.join('; ') ]) ],
			[ n.uplink, tv.bytes(n.uplink) ], [ n.downlink, tv.bytes(n.downlink) ],
			sized(n.total, maxNode)
		]), _('No traffic'));
		this.loopNote.replaceChildren(loops.length ? E('small', {}, [ _('Not listed: the loops between the hops of a chain, which carry the hops\' bytes once more (%s).')
			.format(loops.map(l => '%s %s'.format(l.tag, tv.bytes(l.total))).join(', ')) ]) : '');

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

	section(title, since, id, captions, after) {
		return E('div', { 'class': 'cbi-section' }, [
			E('h3', {}, title),
			E('div', { 'class': 'cbi-section-descr' }, since),
			this.table(id, captions),
			after || ''
		]);
	},

	// The report comes after the page is shown: it may take seconds.
	render() {
		this.banner = tv.confirmBanner();
		this.note = E('div', { 'id': 'tovrask-traffic-note' });
		this.asOf = E('span', { 'id': 'tovrask-traffic-asof' });
		this.loopNote = E('div', { 'id': 'tovrask-traffic-loops' });
		const firewall = _('Counted by the firewall table since it was last loaded: every Apply, reconcile or Roll back starts the counts anew.');
		const page = E('div', { 'class': 'cbi-map' }, [
			this.banner.node,
			E('h2', {}, _('tovrask: Traffic')),
			E('div', { 'class': 'cbi-map-descr' }, [ _('Refreshed every few seconds.'), ' ', this.asOf ]),
			this.note,
			this.section(_('Per node'), _('Bytes through xray\'s outbounds since xray last started, one row per node: a node used in several places has its outbounds summed.'),
				'tovrask-traffic-nodes', [ _('Node'), _('Used as'), _('Up'), _('Down'), _('Total') ], this.loopNote),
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
