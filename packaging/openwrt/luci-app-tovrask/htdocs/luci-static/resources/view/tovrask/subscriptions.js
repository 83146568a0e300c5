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

function nodesCell(cache) {
	const nodes = (cache && cache.nodes) || [];
	const stale = nodes.filter(n => n.stale).length;
	return E('span', { 'class': 'tovrask-node-counts', 'data-current': nodes.length - stale, 'data-stale': stale },
		_('%d current, %d stale').format(nodes.length - stale, stale));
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
	// subscription, longer than one request may take.
	update(name) {
		document.querySelectorAll('.tovrask-sub-update').forEach(b => { b.disabled = true; });
		const started = name ? tv.startJob([ 'sub-update', name ]) : tv.startJob([ 'sub-update' ]);
		return started.then(() => tv.waitJob('sub-update')).then(res => {
			const text = ((res.stderr || '') + (res.stdout || '')).trim();
			if (res.code === 0)
				ui.addTimeLimitedNotification(_('Subscriptions updated'), E('pre', {}, text), 8000, 'info');
			else
				ui.addNotification(_('Subscription update failed'), E('pre', { 'class': 'tovrask-sub-error' }, text), 'danger');
		}).catch(e => {
			ui.addNotification(_('Subscription update failed'), E('pre', { 'class': 'tovrask-sub-error' }, e.message), 'danger');
		}).then(() => this.loadCaches()).then(() => {
			// Only the cells that show the caches change: edits not yet
			// saved in the form stay.
			document.querySelectorAll('[data-sub-cell]').forEach(cell => {
				const cache = this.caches[cell.dataset.sub];
				cell.replaceChildren(cell.dataset.subCell === 'usage' ? usageCell(cache) : nodesCell(cache));
			});
			document.querySelectorAll('.tovrask-sub-update').forEach(b => { b.disabled = false; });
		});
	},

	render() {
		const m = new form.Map('xray', _('tovrask: Subscriptions'),
			_('Remote lists of share links. Usage comes from each subscription\'s cache file.'));
		const s = m.section(form.GridSection, 'subscription');
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;

		let o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.default = '1';
		o.editable = true;

		o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o.validate = (id, v) => (v !== '' && v.indexOf('/') < 0 && v.charAt(0) !== '.') ? true : _('A name without "/" that does not begin with "."');

		o = s.option(form.Value, 'url', _('URL'));
		o.rmempty = false;
		o.validate = (id, v) => /^https?:\/\/\S+$/.test(v) ? true : _('Expecting an http:// or https:// URL');

		o = s.option(form.ListValue, 'fetch_via', _('Fetch'));
		o.value('direct', _('directly'));
		o.value('proxy', _('via the local SOCKS5 proxy (127.0.0.1:10808)'));
		o.default = 'direct';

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

		o = s.option(form.Button, '_update', _('Update'));
		o.modalonly = false;
		o.editable = true;
		o.inputtitle = _('Update now');
		o.inputstyle = 'action tovrask-sub-update';
		o.onclick = (ev, id) => this.update(uci.get('xray', id, 'name'));

		this.map = m;
		return m.render().then(node => {
			return E('div', {}, [
				node,
				E('div', { 'class': 'cbi-section' }, E('button', {
					'class': 'btn cbi-button-action tovrask-sub-update', 'id': 'tovrask-update-all',
					'click': ui.createHandlerFn(this, 'update', null)
				}, _('Update all subscriptions')))
			]);
		});
	}
});
