'use strict';
'require view';
'require form';
'require uci';
'require ui';
'require tovrask as tv';

function age(seconds) {
	if (seconds < 120)
		return _('%d s ago').format(seconds);
	if (seconds < 7200)
		return _('%d min ago').format(Math.floor(seconds / 60));
	if (seconds < 172800)
		return _('%d h ago').format(Math.floor(seconds / 3600));
	return _('%d days ago').format(Math.floor(seconds / 86400));
}

function usageCell(cache) {
	const info = cache && cache.userinfo;
	if (!info)
		return E('em', {}, _('no usage record'));
	const used = (info.upload || 0) + (info.download || 0);
	const now = Math.floor(Date.now() / 1000);
	const parts = [];
	// The theme writes the bar's title over the bar.
	if (info.total > 0)
		parts.push(E('div', { 'class': 'tovrask-usage' },
			tv.bar(used, info.total, '%s / %s'.format(tv.bytes(used), tv.bytes(info.total)))));
	else
		parts.push(E('small', { 'class': 'tovrask-usage' }, _('%s used, no limit').format(tv.bytes(used))));
	if (info.expire > 0) {
		const day = new Date(info.expire * 1000).toISOString().slice(0, 10);
		parts.push(E('br'), info.expire > now
			? E('small', { 'class': 'tovrask-expire' }, _('expires %s').format(day))
			: E('small', { 'class': 'tovrask-expire label warning' }, _('expired %s').format(day)));
	}
	const at = info.fetched_at || cache.updated;
	if (at > 0)
		parts.push(E('br'), E('small', { 'class': 'tovrask-age' },
			_('recorded %s').format(age(Math.max(0, now - at)))));
	return E('div', {}, parts);
}

// The words of the table and of the notices after an update.
function nodeCounts(cache) {
	const nodes = (cache && cache.nodes) || [];
	const stale = nodes.filter(n => n.stale).length;
	return [ nodes.length - stale, stale, _('%d current, %d stale').format(nodes.length - stale, stale) ];
}

function nodesCell(cache) {
	const [ current, stale, text ] = nodeCounts(cache);
	return E('span', { 'class': 'tovrask-node-counts', 'data-current': current, 'data-stale': stale }, text);
}

return view.extend({
	caches: {},

	loadCaches() {
		const names = uci.sections('xray', 'subscription').map(s => s.name).filter(n => n);
		return Promise.all(names.map(n => tv.subCache(n))).then(list => {
			this.caches = {};
			names.forEach((n, i) => { this.caches[n] = list[i]; });
		});
	},

	load() {
		return uci.load('xray').then(() => this.loadCaches());
	},

	cell(kind, name) {
		const cache = this.caches[name];
		return E('div', { 'data-sub-cell': kind, 'data-sub': name || '' },
			kind === 'usage' ? usageCell(cache) : nodesCell(cache));
	},

	// Updates run in the background: a fetch may take up to 30 s per
	// subscription, longer than one request may take. What changed is read
	// from the cache files afterwards, in the table's own words.
	update(name) {
		const asked = name ? [ name ] : uci.sections('xray', 'subscription').filter(s => s.name && tv.uciFlag(s.enabled, true)).map(s => s.name);
		const before = {};
		asked.forEach(n => { before[n] = (this.caches[n] && this.caches[n].updated) || 0; });
		const buttons = document.querySelectorAll('.tovrask-sub-update');
		buttons.forEach(b => { b.disabled = true; });
		const started = name ? tv.startJob([ 'sub-update', name ]) : tv.startJob([ 'sub-update' ]);
		return started.then(() => tv.waitJob('sub-update')).then(res => this.loadCaches().then(() => {
			const done = asked.filter(n => this.caches[n] && this.caches[n].updated > before[n]);
			const failed = asked.filter(n => done.indexOf(n) < 0);
			const lines = done.map(n => E('li', { 'data-sub': n }, [ '%s: %s'.format(n, nodeCounts(this.caches[n])[2]) ]));
			const out = ((res.stderr || '') + (res.stdout || '')).trim();
			if (done.length)
				ui.addNotification(_('Subscriptions updated'), E('div', { 'class': 'tovrask-sub-done' }, [
					E('ul', {}, lines),
					E('p', {}, _('The nodes take effect at the next Apply.')),
					tv.writeButton({ 'class': 'btn cbi-button-apply', 'id': 'tovrask-sub-apply',
						'click': ui.createHandlerFn(this, 'handleApply') }, _('Apply now'))
				]), 'info');
			if (failed.length || res.code !== 0)
				ui.addNotification(_('Subscription update failed'), E('div', {}, [
					failed.length ? E('p', {}, [ _('Not updated: %s.').format(failed.join(', ')) ]) : '',
					E('pre', { 'class': 'tovrask-sub-error' }, [ out || tv.failureText(res) ])
				]), 'danger');
			if (!asked.length && res.code === 0)
				tv.notify(null, E('p', {}, _('No subscription is enabled: nothing was updated.')), 8, 'info');
		})).catch(e => {
			ui.addNotification(_('Subscription update failed'), tv.failure(e), 'danger');
		}).then(() => this.loadCaches()).then(() => {
			// Only the cells that show the caches change: edits not yet
			// saved in the form stay.
			document.querySelectorAll('[data-sub-cell]').forEach(cell => {
				const cache = this.caches[cell.dataset.sub];
				cell.replaceChildren(cell.dataset.subCell === 'usage' ? usageCell(cache) : nodesCell(cache));
			});
			buttons.forEach(b => { b.disabled = false; });
		});
	},

	handleApply(ev) {
		ev.target.closest('.alert-message').classList.add('fade-out');
		return tv.applyWithWindow(this.banner);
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

	render() {
		this.banner = tv.confirmBanner();
		const m = new form.Map('xray', _('tovrask: Subscriptions'),
			_('Remote lists of share links. Usage comes from each subscription\'s cache file; an update fetches the list anew, and its nodes take effect at the next Apply.'));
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

		return m.render().then(node => E('div', {}, [
			tv.withBanner(node, this.banner),
			E('div', { 'class': 'cbi-section' }, tv.writeButton({
				'class': 'btn cbi-button-action tovrask-sub-update', 'id': 'tovrask-update-all',
				'click': ui.createHandlerFn(this, 'update', null)
			}, _('Update all subscriptions')))
		]));
	}
});
