'use strict';
'require view';
'require poll';
'require ui';
'require tovrask as tv';

// A byte count as a bar scaled to the largest count of its table; the
// theme writes the bar's title, the count, over it.
function sized(bytes, max) {
	return [ bytes, E('div', { 'class': 'tovrask-sized', 'data-bytes': bytes }, tv.bar(bytes, max, tv.bytes(bytes))) ];
}

function maxOf(list, key) {
	return list.reduce((m, e) => Math.max(m, e[key] || 0), 0);
}

return view.extend({
	load() {
		return tv.report([ 'stats' ]).catch(e => ({ error: e.message }));
	},

	tables: {},

	table(id, captions) {
		const t = new ui.Table(captions, { id: id }, E('em', {}, _('Loading…')));
		this.tables[id] = t;
		return t.render();
	},

	update(st) {
		if (st.error) {
			this.note.replaceChildren(E('div', { 'class': 'alert-message warning' }, st.error));
			return;
		}
		this.note.replaceChildren(st.api ? '' : E('div', { 'class': 'alert-message notice' },
			_('The xray API on port %d does not answer: no traffic per node.').format(st.api_port)));

		const nodes = st.nodes || [], maxNode = maxOf(nodes, 'total');
		this.tables['tovrask-traffic-nodes'].update(nodes.map(n => [
			n.name || n.tag, n.group || '', [ n.uplink, tv.bytes(n.uplink) ], [ n.downlink, tv.bytes(n.downlink) ],
			sized(n.total, maxNode)
		]), _('No traffic'));

		const clients = (st.clients || []).concat(st.clients6 || []), maxClient = maxOf(clients, 'bytes');
		this.tables['tovrask-traffic-clients'].update(clients.map(c => [
			c.ip, c.packets, sized(c.bytes, maxClient)
		]), _('No clients'));

		for (const key of [ 'rules', 'inbounds' ]) {
			const list = st[key] || [], max = maxOf(list, 'bytes');
			this.tables['tovrask-traffic-' + key].update(list.map(r => [
				r.name, r.packets, sized(r.bytes, max)
			]), _('No counters'));
		}
	},

	render(st) {
		this.note = E('div');
		const page = E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, _('tovrask: Traffic')),
			this.note,
			E('div', { 'class': 'cbi-section' }, [ E('h3', {}, _('Per node')),
				this.table('tovrask-traffic-nodes', [ _('Node'), _('Group'), _('Up'), _('Down'), _('Total') ]) ]),
			E('div', { 'class': 'cbi-section' }, [ E('h3', {}, _('Per LAN client')),
				this.table('tovrask-traffic-clients', [ _('Address'), _('Packets'), _('Bytes') ]) ]),
			E('div', { 'class': 'cbi-section' }, [ E('h3', {}, _('Per rule')),
				this.table('tovrask-traffic-rules', [ _('Rule'), _('Packets'), _('Bytes') ]) ]),
			E('div', { 'class': 'cbi-section' }, [ E('h3', {}, _('Per inbound')),
				this.table('tovrask-traffic-inbounds', [ _('Inbound'), _('Packets'), _('Bytes') ]) ])
		]);
		this.update(st);
		poll.add(() => tv.report([ 'stats' ]).then(s => this.update(s), e => this.update({ error: e.message })), 5);
		return page;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
