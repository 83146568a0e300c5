'use strict';
'require view';
'require form';
'require uci';
'require ui';
'require tovrask as tv';

// Used shares of a quota from which the usage bar warns, and says it is
// all but used up.
const NEAR_LIMIT = 0.8, AT_LIMIT = 0.95;

function age(seconds) {
	if (seconds < 120)
		return _('%d s ago').format(seconds);
	if (seconds < 7200)
		return _('%d min ago').format(Math.floor(seconds / 60));
	if (seconds < 172800)
		return _('%d h ago').format(Math.floor(seconds / 3600));
	return _('%d days ago').format(Math.floor(seconds / 86400));
}

// What a cell says while `sub show` is asked, when it failed, or when the
// subscription's cache holds nothing to show.
function pending(record, failed) {
	if (failed)
		return E('em', { 'class': 'tovrask-show-failed' }, _('not known: the report failed'));
	if (!record)
		return E('em', { 'class': 'spinning' }, _('asking…'));
	const state = tv.subState(record);
	if (record.cache_error)
		return E('span', { 'class': 'label warning tovrask-cache-error', 'data-cache': 'unreadable', 'title': record.cache_error }, [ state ]);
	return state ? E('em', { 'class': 'tovrask-cache-missing', 'data-cache': 'missing' }, [ state ]) : null;
}

function usageCell(record, failed) {
	const none = pending(record, failed);
	if (none)
		return none;
	const info = record.usage;
	if (!info)
		return E('em', {}, _('no usage record'));
	const used = (+info.upload || 0) + (+info.download || 0);
	const now = Math.floor(Date.now() / 1000);
	const parts = [];
	// The theme writes the bar's title over the bar.
	if (info.total > 0) {
		const share = used / info.total;
		parts.push(E('div', { 'class': 'tovrask-usage', 'data-level': share >= AT_LIMIT ? 'full' : share >= NEAR_LIMIT ? 'near' : 'ok' },
			tv.bar(used, info.total, '%s / %s'.format(tv.bytes(used), tv.bytes(info.total)))));
	}
	else
		parts.push(E('small', { 'class': 'tovrask-usage' }, _('%s used, no limit').format(tv.bytes(used))));
	if (info.expire > 0) {
		const day = new Date(info.expire * 1000).toISOString().slice(0, 10);
		parts.push(E('br'), info.expire > now
			? E('small', { 'class': 'tovrask-expire' }, _('expires %s').format(day))
			: E('small', { 'class': 'tovrask-expire label warning' }, _('expired %s').format(day)));
	}
	const at = info.fetched_at || record.updated;
	if (at > 0)
		parts.push(E('br'), E('small', { 'class': 'tovrask-age' },
			_('recorded %s').format(age(Math.max(0, now - at)))));
	return E('div', {}, parts);
}

function countsText(record) {
	return _('%d current, %d stale').format(record.nodes, record.stale);
}

// The reasons and counts of what the last body held but gave no node.
function skippedText(record) {
	const reasons = Object.entries(record.skipped || {});
	const total = reasons.reduce((n, [ , c ]) => n + c, 0);
	const parts = [];
	if (total)
		parts.push(_('skipped %d: %s').format(total, reasons.map(([ why, n ]) => '%s %d'.format(why, n)).join(', ')));
	if (record.ignored > 0)
		parts.push(_('%d entries that are not proxies').format(record.ignored));
	return parts.join('; ');
}

function nodesCell(record, failed) {
	const last = record && record.last_error
		? E('small', { 'class': 'tovrask-last-error label warning', 'title': record.last_error },
			[ _('last update failed %s: %s').format(age(Math.max(0, Math.floor(Date.now() / 1000) - (record.last_error_at || 0))), record.last_error) ])
		: '';
	const none = pending(record, failed);
	if (none)
		return E('div', {}, [ none, last ? E('br') : '', last ]);
	const skipped = skippedText(record);
	return E('div', {}, [
		E('span', { 'class': 'tovrask-node-counts', 'data-current': record.nodes, 'data-stale': record.stale }, [ countsText(record) ]),
		record.format ? E('small', { 'class': 'tovrask-format' }, [ ' (%s)'.format(record.format) ]) : '',
		skipped ? E('br') : '', skipped ? E('small', { 'class': 'tovrask-skipped' }, [ skipped ]) : '',
		last ? E('br') : '', last
	]);
}

// A subscription's nodes in the nodes report, by fingerprint: whether each
// is stale. What an update changed is the difference of two of these.
function nodesOf(report) {
	const subs = {};
	(report || []).forEach(n => {
		if (n.group)
			(subs[n.group] = subs[n.group] || new Map()).set(n.fingerprint || n.name, !!n.stale);
	});
	return subs;
}

// Added, removed, and newly stale, between two node maps.
function changes(before, after) {
	const old = before || new Map(), now = after || new Map();
	let added = 0, removed = 0, stale = 0;
	now.forEach((isStale, key) => {
		if (!old.has(key))
			added++;
		else if (isStale && !old.get(key))
			stale++;
	});
	old.forEach((wasStale, key) => { if (!now.has(key)) removed++; });
	return [ added, removed, stale ];
}

// %q as the program writes it: a double-quoted text with backslash escapes.
function unquote(q) {
	return q.replace(/\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|.)/g, (m, e) => {
		if (e.length > 1)
			return String.fromCharCode(parseInt(e.slice(1), 16));
		return { n: '\n', t: '\t', r: '\r' }[e] || e;
	});
}

// The outcome of `sub update` from what it printed: its line per
// subscription (`sub "NAME": N nodes`, or the reason it failed), and its
// other error lines. Each failure becomes one line that says what failed
// and why; the closing count of failures ("error: 1 of 2 subscriptions
// failed") adds nothing to those lines.
function outcome(text) {
	const subs = {}, other = [];
	let failures = 0;
	text.split('\n').map(l => l.trim()).filter(l => l !== '').forEach(line => {
		const m = line.match(/^sub "((?:[^"\\]|\\.)*)": (.*)$/);
		if (m) {
			const reason = m[2].replace(/^subscription "(?:[^"\\]|\\.)*": /, '');
			const ok = /^\d+ nodes?\b/.test(reason);
			subs[unquote(m[1])] = { ok: ok, text: reason };
			failures += ok ? 0 : 1;
			return;
		}
		if (failures && /^error: \d+ of \d+ subscriptions? failed$/.test(line))
			return;
		other.push(line.replace(/^error: /, ''));
	});
	return { subs: subs, other: other };
}

return view.extend(Object.assign(tv.editing(), {
	// The records of `sub show` by name; null until it answers.
	records: null,
	failed: null,

	// Asks `sub show`, then shows what it says in the cells.
	loadRecords() {
		return tv.report([ 'sub', 'show' ]).then(list => {
			this.records = {};
			(list || []).forEach(r => { this.records[r.name] = r; });
			this.failed = null;
			this.failNode.replaceChildren();
		}, e => {
			this.failed = e;
			this.failNode.replaceChildren(tv.failure(e));
		}).then(() => this.updateCells());
	},

	load() {
		return uci.load('xray');
	},

	record(name) {
		return this.records ? this.records[name] || null : null;
	},

	cell(kind, name) {
		const failed = !this.records && !!this.failed;
		return E('div', { 'data-sub-cell': kind, 'data-sub': name || '' },
			kind === 'usage' ? usageCell(this.record(name), failed) : nodesCell(this.record(name), failed));
	},

	// Only the cells that show the records change: edits not yet saved in
	// the form stay.
	updateCells() {
		const failed = !this.records && !!this.failed;
		document.querySelectorAll('[data-sub-cell]').forEach(cell => {
			const r = this.record(cell.dataset.sub);
			cell.replaceChildren(cell.dataset.subCell === 'usage' ? usageCell(r, failed) : nodesCell(r, failed));
		});
	},

	// Updates run in the background: a fetch may take up to 30 s per
	// subscription, longer than one request may take. What changed comes
	// from the nodes report before and after (the fingerprints of each
	// subscription's nodes), the counts from `sub show`.
	update(name) {
		const asked = name ? [ name ] : uci.sections('xray', 'subscription').filter(s => s.name && tv.uciFlag(s.enabled, true)).map(s => s.name);
		const buttons = document.querySelectorAll('.tovrask-sub-update');
		buttons.forEach(b => { b.disabled = true; });
		let before = null;
		return tv.report([ 'nodes' ]).then(r => { before = nodesOf(r); }, () => {}).then(() =>
			name ? tv.startJob([ 'sub-update', name ]) : tv.startJob([ 'sub-update' ])
		).then(() => tv.waitJob('sub-update')).then(res => Promise.all([
			this.loadRecords(), before ? tv.report([ 'nodes' ]).then(nodesOf, () => null) : null
		]).then(([ , after ]) => {
			const said = outcome((res.stderr || '') + '\n' + (res.stdout || ''));
			const done = asked.filter(n => said.subs[n] && said.subs[n].ok);
			const failed = asked.filter(n => done.indexOf(n) < 0).map(n => [ n, said.subs[n] ? said.subs[n].text : null ]);
			const lines = done.map(n => {
				const r = this.record(n);
				const now = r ? countsText(r) : said.subs[n].text;
				if (!before || !after)
					return E('li', { 'data-sub': n }, [ _('%s: now %s').format(n, now) ]);
				const [ added, removed, stale ] = changes(before[n], after[n]);
				return E('li', { 'data-sub': n }, [ _('%s: %d added, %d removed, %d became stale; now %s').format(n, added, removed, stale, now) ]);
			});
			if (done.length)
				tv.notice(_('Subscriptions updated'), E('div', { 'class': 'tovrask-sub-done' }, [
					E('ul', {}, lines),
					E('p', {}, _('The nodes take effect at the next Apply.')),
					tv.writeButton({ 'class': 'btn cbi-button-apply', 'id': 'tovrask-sub-apply',
						'click': ui.createHandlerFn(this, 'handleApply') }, _('Apply now'))
				]), 'info', 0, 'sub-update');
			if (failed.length || said.other.length || res.code !== 0)
				tv.notice(_('Subscription update failed'), E('ul', { 'class': 'tovrask-sub-error' }, [
					...failed.map(([ n, why ]) => E('li', { 'data-sub': n }, [ why
						? _('%s: the fetch failed: %s').format(n, why)
						: _('%s: not updated (the program said nothing of it)').format(n) ])),
					...said.other.map(l => E('li', {}, [ l ])),
					!failed.length && !said.other.length ? E('li', {}, [ tv.failureText(res) ]) : ''
				]), 'danger', 0, 'sub-update-failed');
			else
				document.querySelectorAll('.tovrask-notice').forEach(n => {
					if (n.dataset.notice === 'sub-update-failed')
						n.remove();
				});
			if (!asked.length && res.code === 0)
				tv.notice(null, E('p', {}, _('No subscription is enabled: nothing was updated.')), 'info', 8, 'sub-update');
		})).catch(e => {
			tv.notice(_('Subscription update failed'), tv.failure(e), 'danger', 0, 'sub-update-failed');
		}).then(() => {
			buttons.forEach(b => { b.disabled = false; });
		});
	},

	handleApply(ev) {
		ev.target.closest('.alert-message').classList.add('fade-out');
		return tv.applyProtected(this.banner);
	},

	updateButton(id) {
		const sub = uci.get('xray', id) || {};
		if (!tv.uciFlag(sub.enabled, true))
			return E('em', { 'class': 'tovrask-sub-disabled' }, _('disabled'));
		return tv.writeButton({
			'class': 'btn cbi-button-action tovrask-sub-update', 'data-sub': sub.name || '',
			'click': ui.createHandlerFn(this, 'update', sub.name)
		}, _('Update now'));
	},

	// The page comes from the settings; `sub show` fills its cells in when
	// it answers.
	render() {
		this.banner = tv.confirmBanner();
		const m = new form.Map('xray', _('tovrask: Subscriptions'),
			_('Remote lists of share links. Usage and nodes are those of each subscription\'s last update; an update fetches the list anew, and its nodes take effect at the next Apply.'));
		const s = tv.gridSection(m, 'subscription');

		let o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.default = '1';
		o.editable = true;

		o = tv.nameOption(s);
		o.validate = (id, v) => (v !== '' && v.indexOf('/') < 0 && v.charAt(0) !== '.') ? true : _('A name without "/" that does not begin with "."');

		o = tv.secretOption(s, 'url', _('URL'), _('Its path and query, where the token is, are hidden; ∗ shows them.'), tv.maskURL);
		o.rmempty = false;
		o.validate = tv.validURL;

		o = s.option(form.ListValue, 'fetch_via', _('Fetch'));
		o.value('direct', _('directly'));
		o.value('proxy', _('via the local SOCKS5 proxy (127.0.0.1:10808)'));
		o.default = 'direct';
		o.modalonly = true;

		o = s.option(form.Value, 'ua', _('User agent'));
		o.placeholder = 'Happ/3.13.0';
		o.modalonly = true;

		o = s.option(form.Value, 'hwid', _('Device identifier'),
			_('Empty sends none; "auto" sends one generated on the router and kept.'));
		o.value('', _('none'));
		o.value('auto', _('auto'));
		o.modalonly = true;

		o = s.option(form.Value, 'device_os', _('Device OS'));
		o.modalonly = true;
		o = s.option(form.Value, 'ver_os', _('OS version'));
		o.modalonly = true;
		o = s.option(form.Value, 'device_model', _('Device model'));
		o.modalonly = true;

		o = s.option(form.DynamicList, 'header', _('Extra headers'), _('One header per entry: Name: value'));
		o.modalonly = true;
		o.validate = (id, v) => (v === '' || /^[!#$%&'*+.^_`|~0-9A-Za-z-]+:/.test(v)) ? true : _('Expecting Name: value');

		o = s.option(form.DummyValue, '_usage', _('Usage'));
		o.modalonly = false;
		o.textvalue = id => this.cell('usage', uci.get('xray', id, 'name'));

		o = s.option(form.DummyValue, '_nodes', _('Nodes'));
		o.modalonly = false;
		o.textvalue = id => this.cell('nodes', uci.get('xray', id, 'name'));

		o = s.option(form.DummyValue, '_update', _('Update'));
		o.modalonly = false;
		o.textvalue = id => this.updateButton(id);

		this.failNode = E('div', { 'id': 'tovrask-show-failure' });
		return m.render().then(node => {
			this.loadRecords();
			return E('div', {}, [
				this.banner.node,
				this.failNode,
				node,
				E('div', { 'class': 'cbi-section' }, tv.writeButton({
					'class': 'btn cbi-button-action tovrask-sub-update', 'id': 'tovrask-update-all',
					'click': ui.createHandlerFn(this, 'update', null)
				}, _('Update all subscriptions')))
			]);
		});
	}
}));
