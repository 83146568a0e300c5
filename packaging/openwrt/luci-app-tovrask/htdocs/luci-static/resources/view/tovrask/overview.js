'use strict';
'require view';
'require poll';
'require ui';
'require tovrask as tv';

const FIELDS = [
	[ 'enabled', _('Switched on') ],
	[ 'xray_up', _('xray running') ],
	[ 'api_up', _('API up') ],
	[ 'nft_loaded', _('Firewall table loaded') ],
	[ 'run_json', _('Configuration written') ],
	[ 'last_good', _('Last-good copy kept') ]
];

return view.extend({
	// Countdown state of an apply that waits for confirmation.
	deadline: 0,
	confirmed: false,
	timer: null,

	load() {
		return Promise.all([
			tv.report([ 'status' ]).catch(e => ({ error: e.message })),
			tv.pendingApply()
		]);
	},

	renderStatus(st) {
		const node = this.statusNode;
		if (st.error) {
			node.replaceChildren(E('div', { 'class': 'alert-message warning' }, st.error));
			return;
		}
		const rows = FIELDS.map(([ key, label ]) => E('tr', { 'class': 'tr', 'data-key': key }, [
			E('td', { 'class': 'td left', 'width': '33%' }, label),
			E('td', { 'class': 'td left' }, tv.badge(!!st[key]))
		]));
		// Drift is bad news, so its badge reads the other way round.
		rows.push(E('tr', { 'class': 'tr', 'data-key': 'drift' }, [
			E('td', { 'class': 'td left' }, _('Drift')),
			E('td', { 'class': 'td left' }, E('span', {
				'class': 'label ' + (st.drift ? 'warning' : 'success'), 'data-ok': st.drift ? '0' : '1'
			}, st.drift ? _('live state differs from the configuration') : _('none')))
		]));
		rows.push(E('tr', { 'class': 'tr', 'data-key': 'counts' }, [
			E('td', { 'class': 'td left' }, _('Configuration')),
			E('td', { 'class': 'td left' }, _('%d inbounds, %d groups, %d chains, %d rules; DNS mode %s; kill switch %s; API port %d')
				.format(st.inbounds, st.groups, st.chains, st.rules, st.dns_mode, st.kill, st.api_port))
		]));
		node.replaceChildren(E('table', { 'class': 'table' }, rows));
	},

	// The pending-apply marker of the router drives the countdown: it exists
	// from an apply with a window until a confirm or a rollback removes it.
	syncCountdown(pending) {
		if (pending && !this.deadline)
			this.startCountdown(pending.deadline * 1000);
		else if (!pending && this.deadline && !this.confirmed)
			this.finishCountdown(true);
	},

	refresh() {
		return Promise.all([
			tv.report([ 'status' ]).catch(e => ({ error: e.message })),
			tv.pendingApply()
		]).then(([ st, pending ]) => {
			this.renderStatus(st);
			this.syncCountdown(pending);
		});
	},

	setBanner(kind, text, button) {
		const node = this.bannerNode;
		node.replaceChildren();
		if (text)
			node.appendChild(E('div', { 'class': 'alert-message ' + kind }, [ E('p', {}, text), button || '' ]));
	},

	startCountdown(deadlineMs) {
		this.deadline = deadlineMs;
		this.confirmed = false;
		const tick = () => {
			const left = Math.max(0, Math.round((this.deadline - Date.now()) / 1000));
			if (left <= 0) {
				window.clearInterval(this.timer);
				this.timer = null;
				this.setBanner('warning', _('No confirmation was given: the router is rolling back to the previous settings by itself…'));
				return;
			}
			const counter = this.bannerNode.querySelector('#tovrask-countdown');
			if (counter) {
				counter.textContent = String(left);
				return;
			}
			this.setBanner('notice', [
				_('The new settings are active. Unless you keep them, the router rolls back in'), ' ',
				E('strong', { 'id': 'tovrask-countdown' }, String(left)), ' ', _('seconds.')
			], E('button', {
				'class': 'btn cbi-button-positive', 'id': 'tovrask-keep',
				'click': ui.createHandlerFn(this, 'handleConfirm')
			}, _('Keep these settings')));
		};
		window.clearInterval(this.timer);
		this.timer = window.setInterval(tick, 1000);
		tick();
	},

	finishCountdown(rolledBack) {
		window.clearInterval(this.timer);
		this.timer = null;
		this.deadline = 0;
		if (rolledBack)
			this.setBanner('warning', _('The settings were not confirmed in time: the router has rolled back to the previous settings.'));
		else
			this.setBanner('', null);
	},

	handleApply() {
		this.setBanner('notice', _('Applying…'));
		return tv.tovrask([ 'apply', '--confirm', '60' ]).then(() => tv.pendingApply()).then(pending => {
			// No marker: nothing waits for confirmation (a switched-off
			// system applies by removing the interception, without a timer).
			if (pending)
				this.startCountdown(pending.deadline * 1000);
			else
				this.setBanner('notice', _('Applied; there is nothing to confirm.'));
			return this.refresh();
		}, e => {
			this.setBanner('', null);
			ui.addNotification(_('Apply failed'), E('pre', {}, e.message), 'danger');
		});
	},

	handleConfirm() {
		return tv.tovrask([ 'confirm' ]).then(() => {
			this.confirmed = true;
			this.finishCountdown(false);
			ui.addTimeLimitedNotification(null, E('p', {}, _('The new settings are kept.')), 5000, 'info');
			return this.refresh();
		}, e => ui.addNotification(_('Confirm failed'), E('pre', {}, e.message), 'danger'));
	},

	handleRollback() {
		return tv.tovrask([ 'rollback' ]).then(() => {
			this.confirmed = true;
			this.finishCountdown(false);
			ui.addTimeLimitedNotification(null, E('p', {}, _('The previous settings are restored.')), 5000, 'info');
			return this.refresh();
		}, e => ui.addNotification(_('Roll back failed'), E('pre', {}, e.message), 'danger'));
	},

	render([ st, pending ]) {
		this.bannerNode = E('div', { 'id': 'tovrask-confirm' });
		this.statusNode = E('div', { 'class': 'cbi-section', 'id': 'tovrask-status' });
		const page = E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, _('tovrask: Overview')),
			E('div', { 'class': 'cbi-map-descr' }, _('Health of the proxy, refreshed every few seconds.')),
			this.bannerNode,
			this.statusNode,
			E('div', { 'class': 'cbi-page-actions' }, [
				E('button', {
					'class': 'btn cbi-button-apply', 'id': 'tovrask-apply',
					'click': ui.createHandlerFn(this, 'handleApply')
				}, _('Apply')),
				' ',
				E('button', {
					'class': 'btn cbi-button-reset', 'id': 'tovrask-rollback',
					'click': ui.createHandlerFn(this, 'handleRollback')
				}, _('Roll back'))
			])
		]);
		this.renderStatus(st);
		this.syncCountdown(pending);
		poll.add(() => this.refresh(), 3);
		return page;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
