'use strict';
'require view';
'require form';
'require uci';
'require ui';
'require tovrask as tv';

// Rows of the report shown at once: a router may list thousands of nodes.
const PAGE_ROWS = 50;

const compareText = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare;

// The order of the Alive column: alive, not probed, down.
const aliveRank = n => n.alive == null ? 1 : n.alive ? 0 : 2;
// The order of the Latency column: measured ones by their time (under 1 ms
// first), then alive ones without a measure, then the untested and the
// down.
function latencyKey(n) {
	if (n.alive !== true)
		return [ 3 + aliveRank(n), 0 ];
	if (n.latency_ms > 0)
		return [ 1, n.latency_ms ];
	return n.source === 'probe' ? [ 0, 0 ] : [ 2, 0 ];
}

// The columns of the report: key, caption, comparison of two rows (none:
// not sortable).
const COLUMNS = [
	[ 'name', _('Name'), (a, b) => compareText(a.name, b.name) ],
	[ 'group', _('Subscription'), (a, b) => compareText(a.group || '', b.group || '') ],
	[ 'proto', _('Protocol'), (a, b) => compareText(a.proto || '', b.proto || '') ],
	[ 'alive', _('Alive'), (a, b) => aliveRank(a) - aliveRank(b) ],
	[ 'latency', _('Latency'), (a, b) => {
		const x = latencyKey(a), y = latencyKey(b);
		return x[0] - y[0] || x[1] - y[1];
	} ],
	[ 'selected', _('Selected'), (a, b) => (b.selected ? 1 : 0) - (a.selected ? 1 : 0) ],
	[ 'traffic', _('Traffic'), (a, b) => (b.uplink + b.downlink) - (a.uplink + a.downlink) ],
	[ 'stale', _('Stale'), (a, b) => (b.stale ? 1 : 0) - (a.stale ? 1 : 0) ],
	[ 'test', _('Test result'), null ],
	[ 'action', '', null ]
];

function latencyCell(n) {
	const l = tv.latency(n), speed = l.speed;
	if (!speed)
		return E('span', { 'title': l.title, 'class': 'tovrask-latency' }, [ l.text ]);
	return E('span', {
		'class': 'tovrask-latency label' + (speed === 'fast' ? ' success' : speed === 'slow' ? ' warning' : ''),
		'data-speed': speed, 'title': l.title
	}, [ l.text ]);
}

function aliveCell(n) {
	if (n.alive == null)
		return E('span', { 'class': 'label', 'data-ok': '', 'title': tv.notProbed }, _('untested'));
	return E('span', { 'title': n.source }, tv.badge(n.alive, _('alive'), _('down')));
}

// A name that a node may take: `wanted`, or with " (2)", " (3)"... when
// another node has it.
function freeName(wanted, taken) {
	let name = wanted, i = 2;
	while (taken.has(name))
		name = '%s (%d)'.format(wanted, i++);
	taken.add(name);
	return name;
}

return view.extend(Object.assign(tv.editing(), {
	nodes: null,
	nodesAt: null,
	tests: {},
	sortKey: null,
	sortDesc: false,
	page: 0,
	// The subscription whose nodes show: "*" all, "" the configured ones.
	subFilter: '*',

	load() {
		return uci.load('xray');
	},

	testCell(name) {
		const t = this.tests[name];
		if (!t)
			return '';
		if (t.running)
			return E('em', {}, _('testing…'));
		return t.map(r => r.alive == null ? E('span', { 'class': 'label', 'title': tv.notProbed }, [ tv.testText(r) ])
			: r.alive ? E('span', { 'class': 'label success' }, [ tv.testText(r) ])
				: E('span', { 'class': 'label warning', 'title': r.error || '' }, [ tv.testText(r) ]));
	},

	// The report's nodes that the filters let through, in the chosen order.
	visible() {
		const text = (this.filterNode.value || '').trim().toLowerCase();
		const sub = this.subFilter;
		const hideDown = this.hideDownNode.checked;
		const rows = (this.nodes || []).filter(n =>
			(sub === '*' || (n.group || '') === sub) &&
			!(hideDown && n.alive === false) &&
			(text === '' || [ n.name, n.group, n.proto, n.tag ].some(v => (v || '').toLowerCase().indexOf(text) >= 0)));
		const column = COLUMNS.find(c => c[0] === this.sortKey);
		if (column) {
			// Stable: equal rows keep the report's order.
			const order = new Map(rows.map((n, i) => [ n, i ]));
			const dir = this.sortDesc ? -1 : 1;
			rows.sort((a, b) => dir * column[2](a, b) || order.get(a) - order.get(b));
		}
		return rows;
	},

	row(n) {
		const cell = (key, content) => E('td', { 'class': 'td', 'data-title': COLUMNS.find(c => c[0] === key)[1] || null, 'data-column': key }, content);
		return E('tr', {
			'class': 'tr', 'data-node': n.name, 'data-alive': n.alive == null ? 'null' : String(n.alive),
			'data-latency': n.latency_ms, 'data-source': n.source
		}, [
			cell('name', [ n.name ]),
			cell('group', n.group ? [ n.group ] : E('em', {}, _('configured'))),
			cell('proto', [ n.proto || '-' ]),
			cell('alive', aliveCell(n)),
			cell('latency', latencyCell(n)),
			cell('selected', n.selected ? _('yes') : ''),
			cell('traffic', E('span', { 'class': 'tovrask-traffic', 'title': _('up / down') }, [
				E('span', { 'style': 'white-space:nowrap' }, '↑ ' + tv.bytes(n.uplink)), ' ',
				E('span', { 'style': 'white-space:nowrap' }, '↓ ' + tv.bytes(n.downlink))
			])),
			cell('stale', n.stale ? E('span', { 'class': 'label warning' }, _('stale')) : ''),
			cell('test', E('span', { 'class': 'tovrask-test-result' }, this.testCell(n.name))),
			E('td', { 'class': 'td cbi-section-actions' }, E('button', {
				'class': 'btn cbi-button-action', 'data-node': n.name,
				'click': ui.createHandlerFn(this, 'handleTest', n.name)
			}, _('Test')))
		]);
	},

	// The table shows one page of the rows: sorting and filtering work on
	// the report's records, never on what the page shows.
	update() {
		const rows = this.visible();
		const pages = Math.max(1, Math.ceil(rows.length / PAGE_ROWS));
		this.page = Math.min(this.page, pages - 1);
		const first = this.page * PAGE_ROWS;
		const shown = rows.slice(first, first + PAGE_ROWS).map(n => this.row(n));
		this.sortNode.value = this.sortKey || '';
		this.table.querySelectorAll('th[data-sort]').forEach(th => {
			if (th.dataset.sort === this.sortKey)
				th.setAttribute('data-sort-direction', this.sortDesc ? 'desc' : 'asc');
			else
				th.removeAttribute('data-sort-direction');
		});
		if (!shown.length) {
			const why = !this.nodes ? (this.failNode.querySelector('.tovrask-failure')
				? E('em', {}, _('No data: the nodes report failed.')) : E('em', {}, _('Waiting for the nodes report.')))
				: this.nodes.length ? E('em', { 'class': 'tovrask-none-shown' }, _('No node matches the filter.'))
					: E('em', { 'class': 'tovrask-empty' }, _('No nodes yet: add a share link, or a subscription under Subscriptions.'));
			shown.push(E('tr', { 'class': 'tr placeholder' }, E('td', { 'class': 'td', 'colspan': COLUMNS.length }, why)));
		}
		this.body.replaceChildren(...shown);
		this.pagerText.textContent = rows.length
			? _('Nodes %d–%d of %d').format(first + 1, Math.min(first + PAGE_ROWS, rows.length), rows.length)
				+ (rows.length !== (this.nodes || []).length ? ' ' + _('(%d in the report)').format(this.nodes.length) : '')
			: '';
		this.prevButton.disabled = this.page === 0;
		this.nextButton.disabled = this.page >= pages - 1;
		this.pagerNode.style.display = pages > 1 ? '' : 'none';
	},

	// A column's caption sorts by it, again the other way round; on a
	// phone, where the theme shows no captions, the choice list does.
	handleSort(ev) {
		const th = ev.target.closest('th[data-sort]');
		if (!th)
			return;
		this.sortBy(th.dataset.sort, this.sortKey === th.dataset.sort ? !this.sortDesc : false);
	},

	sortBy(key, desc) {
		this.sortKey = key || null;
		this.sortDesc = desc;
		this.page = 0;
		this.update();
	},

	turn(step) {
		this.page = Math.max(0, this.page + step);
		this.update();
	},

	// The choices of the subscription filter: every subscription of the
	// settings and of the report.
	updateSubChoices() {
		const subs = new Set(tv.names('subscription'));
		(this.nodes || []).forEach(n => { if (n.group) subs.add(n.group); });
		this.subNode.replaceChildren(
			E('option', { 'value': '*' }, _('all nodes')),
			E('option', { 'value': '' }, _('configured here')),
			...[ ...subs ].sort(compareText).map(s => E('option', { 'value': s }, [ _('from %s').format(s) ])));
		if (![ ...this.subNode.options ].some(o => o.value === this.subFilter))
			this.subFilter = '*';
		this.subNode.value = this.subFilter;
	},

	// Enabled subscriptions the report has no node of: never fetched, empty,
	// or a cache that cannot be read; without a word the page would just
	// list fewer nodes. `sub show` says which, in the program's words.
	updateMissing() {
		const have = new Set((this.nodes || []).map(n => n.group));
		const missing = this.nodes ? uci.sections('xray', 'subscription')
			.filter(s => s.name && tv.uciFlag(s.enabled, true) && !have.has(s.name)).map(s => s.name) : [];
		const show = why => this.missingNode.replaceChildren(missing.length ? E('div', { 'class': 'alert-message notice' }, [
			E('ul', {}, missing.map(n => E('li', { 'data-sub': n }, [ _('No nodes from %s: %s.').format(n, why(n)) ]))),
			E('p', {}, [ E('a', { 'href': L.url('admin/services/tovrask', 'subscriptions') }, _('Subscriptions')), ' ', _('updates them.') ])
		]) : '');
		show(() => _('asking why…'));
		if (!missing.length)
			return;
		tv.report([ 'sub', 'show' ]).then(list => {
			const records = {};
			(list || []).forEach(r => { records[r.name] = r; });
			show(n => tv.subState(records[n]) || (records[n].last_error
				? _('its last update failed: %s').format(records[n].last_error) : _('its last update found none')));
		}, e => show(() => _('not fetched yet, empty, or its cache cannot be read (“%s” failed: %s)').format(e.command, e.message)));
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
			tv.notice(_('Node test failed'), tv.failure(e), 'danger', 0, 'node-test');
		}).then(() => this.update());
	},

	// The report; on failure the page says which command failed and keeps
	// the rows of the last answer, marked as old.
	handleRefresh() {
		this.failNode.replaceChildren(tv.asking(_('its nodes')));
		return tv.report([ 'nodes' ]).then(nodes => {
			this.nodes = nodes || [];
			this.nodesAt = new Date();
			this.failNode.replaceChildren();
		}, e => {
			this.failNode.replaceChildren(tv.failure(e), this.nodes ? tv.oldData(this.nodesAt) : '');
		}).then(() => {
			this.updateSubChoices();
			this.updateMissing();
			this.update();
		});
	},

	// Adding a node starts from its share link: the name defaults to the
	// link's own, and the link is readable while it is pasted (the table
	// masks it).
	renderConfigured() {
		const m = new form.Map('xray', _('Configured nodes'),
			_('Proxy nodes given by hand as share links; subscription nodes come from the subscriptions.'));
		const s = tv.gridSection(m, 'node');
		this.configMap = m;
		this.configSection = s;
		s.option(form.Flag, 'enabled', _('Enabled')).default = '1';
		const name = tv.nameOption(s);
		name.placeholder = _('the link\'s own name');
		let o = s.option(form.TextValue, 'uri', _('Share link'), _('vless://, vmess://, trojan://, ss:// or hysteria2://; it is masked in the table.'));
		o.modalonly = true;
		o.rows = 4;
		o.wrap = 'soft';
		o.rmempty = false;
		o.validate = (id, v) => tv.isLink(v) ? true : _('Expecting a vless://, vmess://, trojan://, ss:// or hysteria2:// link');
		o.onchange = function(ev, sid, value) {
			const field = this.section.getUIElement(sid, 'name');
			const own = tv.linkName(value);
			if (field && own && field.getValue() === '')
				field.setValue(own);
		};
		o = s.option(form.DummyValue, '_uri', _('Share link'));
		o.modalonly = false;
		o.textvalue = sid => tv.masked(uci.get('xray', sid, 'uri') || '', tv.maskLink);
		return m.render();
	},

	handleAdd(ev) {
		return this.configSection.handleAdd(ev);
	},

	// Many share links at once, one per line: each becomes a node named
	// after its link (made unique), saved in this session like an edit.
	handleImport() {
		const input = E('textarea', { 'class': 'cbi-input-textarea tovrask-link-input', 'id': 'tovrask-import-links',
			'rows': 8, 'wrap': 'off', 'placeholder': 'vless://…\ntrojan://…' });
		const out = E('div', { 'id': 'tovrask-import-result' });
		const run = () => {
			const taken = new Set(uci.sections('xray', 'node').map(s => s.name).filter(n => n));
			const added = [], skipped = [];
			input.value.split(/\r?\n/).forEach((raw, i) => {
				const line = raw.trim();
				if (line === '' || line.charAt(0) === '#')
					return;
				if (!tv.isLink(line)) {
					skipped.push(_('line %d: not a vless://, vmess://, trojan://, ss:// or hysteria2:// link').format(i + 1));
					return;
				}
				const name = freeName(tv.linkName(line) || _('node'), taken);
				const sid = uci.add('xray', 'node');
				uci.set('xray', sid, 'name', name);
				uci.set('xray', sid, 'uri', line);
				added.push(name);
			});
			if (!added.length) {
				out.replaceChildren(E('p', { 'class': 'alert-message warning' }, [ skipped.length ? skipped.join('; ') : _('No link given.') ]));
				return;
			}
			ui.hideModal();
			return this.configMap.save(null, true).then(() => {
				tv.notice(null, E('div', { 'class': 'tovrask-import-done' }, [
					E('p', {}, [ _('%s added: %s. Save & Apply makes them active.').format(N_(added.length, '%d node', '%d nodes').format(added.length), added.join(', ')) ]),
					skipped.length ? E('p', {}, [ _('Skipped: %s.').format(skipped.join('; ')) ]) : ''
				]), 'info', 0, 'import');
			});
		};
		ui.showModal(_('Import share links'), [
			E('p', {}, _('Paste share links, one per line. Each becomes a node named after its link.')),
			input, out,
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'btn', 'click': ui.hideModal }, _('Cancel')), ' ',
				E('button', { 'class': 'btn cbi-button-positive', 'id': 'tovrask-import-run', 'click': ui.createHandlerFn(this, run) }, _('Add these nodes'))
			])
		]);
		input.focus();
	},

	render() {
		this.banner = tv.confirmBanner();
		this.failNode = E('div', { 'id': 'tovrask-nodes-failure' });
		this.missingNode = E('div', { 'id': 'tovrask-nodes-missing' });
		this.filterNode = E('input', {
			'type': 'search', 'class': 'cbi-input-text', 'id': 'tovrask-filter',
			'placeholder': _('Filter by name, subscription, protocol…'),
			'input': () => { this.page = 0; this.update(); }
		});
		this.subNode = E('select', { 'class': 'cbi-input-select', 'id': 'tovrask-sub-filter',
			'change': () => { this.subFilter = this.subNode.value; this.page = 0; this.update(); } });
		this.sortNode = E('select', { 'class': 'cbi-input-select', 'id': 'tovrask-sort',
			'change': () => this.sortBy(this.sortNode.value, false) }, [
			E('option', { 'value': '' }, _('in the report\'s order')),
			...COLUMNS.filter(c => c[2]).map(([ key, caption ]) => E('option', { 'value': key }, [ _('by %s').format(caption.toLowerCase()) ]))
		]);
		this.hideDownNode = E('input', { 'type': 'checkbox', 'id': 'tovrask-hide-down',
			'change': () => { this.page = 0; this.update(); } });
		this.body = E('tbody', {});
		this.table = E('table', { 'class': 'table', 'id': 'tovrask-nodes' }, [
			E('thead', {}, E('tr', { 'class': 'tr table-titles', 'click': ev => this.handleSort(ev) },
				COLUMNS.map(([ key, caption, compare ]) => E('th', compare
					? { 'class': 'th', 'data-sort': key, 'data-sortable-row': 'true' } : { 'class': 'th' }, caption)))),
			this.body
		]);
		this.pagerText = E('span', { 'id': 'tovrask-pager-text' });
		this.prevButton = E('button', { 'class': 'btn', 'id': 'tovrask-page-prev', 'click': () => this.turn(-1) }, _('‹ Previous'));
		this.nextButton = E('button', { 'class': 'btn', 'id': 'tovrask-page-next', 'click': () => this.turn(1) }, _('Next ›'));
		this.pagerNode = E('div', { 'class': 'tovrask-pager', 'id': 'tovrask-pager' }, [ this.prevButton, this.pagerText, this.nextButton ]);
		this.updateSubChoices();

		const report = E('div', { 'class': 'cbi-section' }, [
			E('div', { 'class': 'cbi-section-descr' }, _('Alive: chosen by a balancer, carrying traffic, or reachable by a plain TCP connect. Latency: the time of that connect to the node\'s server (green below %d ms, orange from %d ms).').format(tv.fastMs, tv.slowMs)),
			E('div', { 'class': 'tovrask-tools' }, [
				this.filterNode, this.subNode, this.sortNode,
				E('label', { 'for': 'tovrask-hide-down' }, [ this.hideDownNode, ' ', _('hide down nodes') ]),
				E('button', { 'class': 'btn', 'click': ui.createHandlerFn(this, 'handleRefresh') }, _('Refresh')),
				E('button', { 'class': 'btn cbi-button-action', 'id': 'tovrask-test-all',
					'click': ui.createHandlerFn(this, 'handleTestAll') }, _('Test all'))
			]),
			this.failNode,
			this.missingNode,
			this.table,
			this.pagerNode
		]);
		this.update();
		this.handleRefresh();

		return this.renderConfigured().then(configured => E('div', {}, [
			this.banner.node,
			E('h2', {}, _('tovrask: Nodes')),
			E('div', { 'class': 'tovrask-tools', 'id': 'tovrask-add-tools' }, [
				tv.writeButton({ 'class': 'btn cbi-button-add', 'id': 'tovrask-add-node', 'click': ui.createHandlerFn(this, 'handleAdd') }, _('Add a node…')),
				tv.writeButton({ 'class': 'btn cbi-button-action', 'id': 'tovrask-import', 'click': ui.createHandlerFn(this, 'handleImport') }, _('Import share links…'))
			]),
			report,
			configured
		]));
	}
}));
