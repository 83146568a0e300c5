'use strict';
'require view';
'require poll';
'require uci';
'require ui';
'require tovrask as tv';

function link(page, text) {
	return E('a', { 'href': L.url('admin/services/tovrask', page) }, text);
}

// The rows of the status table: the report's key, its label, and what to
// do when it is not as it should be (null: nothing to say).
const FIELDS = [
	[ 'enabled', _('Switched on'), st => _('Switched off: an apply removes the interception and leaves xray alone.') ],
	[ 'xray_up', _('xray running'), st => !st.enabled ? null
		: _('The proxy core does not run: start the service “xray” under System → Startup, and look for its errors in the system log (logread -e xray).') ],
	[ 'api_up', _('API up'), st => !st.xray_up ? _('Answers once xray runs.')
		: _('xray runs, but its API on port %d does not answer, so traffic and balancer choices are unknown: Apply writes a configuration with the API and reloads xray.').format(st.api_port) ],
	[ 'nft_loaded', _('Firewall table loaded'), st => !st.enabled ? _('As it should be while switched off.')
		: _('LAN traffic is not diverted to the proxy: Apply loads the table.') ],
	[ 'run_json', _('Configuration written'), st => _('Nothing written yet: Apply writes it.') ],
	[ 'last_good', _('Previous settings recorded'), st => _('Nothing recorded yet: an Apply records the settings it replaces, so that Roll back can return to them.') ]
];

// procd's states of the core's service, in words.
const CORE_STATES = {
	running: _('running'), respawning: _('not running: procd restarts it'),
	failed: _('not running: procd gave up after it crashed repeatedly'),
	stopped: _('not running: its service is stopped'), unknown: _('not known: procd did not answer')
};

// What LAN traffic meets while interception is loaded but the core does
// not take it: the kernel's kill switch ("core_down") decides.
function dataPath(st) {
	if (!st.enabled || !st.nft_loaded || st.intercepting !== false)
		return null;
	const why = st.core && st.core !== 'running' && st.core !== 'unknown'
		? _('The core is not running')
		: _('The core does not listen on the interception port');
	return String(st.core_down).trim().toLowerCase() === 'open'
		? [ 'warning', _('%s: LAN traffic goes direct, unprotected').format(why) ]
		: [ 'danger', _('%s: LAN traffic is blocked (kill switch)').format(why) ];
}

// A question with Cancel and one button that goes ahead (its class and id
// given); true when that button was pressed.
function ask(title, text, label, kind, id) {
	return new Promise(resolve => {
		ui.showModal(title, [
			E('p', {}, text),
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'btn', 'click': () => { ui.hideModal(); resolve(false); } }, _('Cancel')), ' ',
				E('button', { 'class': 'btn ' + kind, 'id': id, 'click': () => { ui.hideModal(); resolve(true); } }, label)
			])
		]);
	});
}

// The master switch as the program reads it: the last globals section that
// sets it decides; on when none does.
function switchedOn() {
	let on = true;
	uci.sections('xray', 'globals').forEach(g => {
		if (String(g.enabled == null ? '' : g.enabled).trim() !== '')
			on = tv.uciFlag(g.enabled, true);
	});
	return on;
}

return view.extend({
	status: null,
	statusAt: null,
	coreVersion: null,
	staged: 0,
	// The nodes report of this visit (null: not known yet), for the first
	// step on an empty router and the nodes the groups use.
	nodes: null,

	load() {
		return Promise.all([ uci.load('xray'), tv.stagedChanges() ]);
	},

	// The next step when there is nothing to proxy with, or no rule.
	renderNext(st) {
		const steps = [];
		if (this.nodes && this.nodes.length === 0)
			steps.push(tv.names('subscription').length === 0
				? [ 'nodes', [ _('No proxy node yet: add a share link under'), ' ', link('nodes', _('Nodes')), ' ', _('or a subscription under'), ' ',
					link('subscriptions', _('Subscriptions')), _(', then Apply.') ] ]
				: [ 'nodes', [ _('No proxy node yet: the subscriptions have brought none. Press Update now under'), ' ',
					link('subscriptions', _('Subscriptions')), _(', then Apply.') ] ]);
		if (st && st.rules === 0)
			steps.push([ 'rules', [ String(st.kill).trim().toLowerCase() === 'open'
				? _('No rule yet: what the proxy intercepts goes out directly, not through a proxy.')
				: _('No rule yet: with the kill switch closed, everything the proxy intercepts is dropped.'),
			' ', _('Add rules under'), ' ', link('rules', _('Rules')), _(' (the first that matches decides), then Apply.') ] ]);
		this.nextNode.replaceChildren(...steps.map(([ key, text ]) =>
			E('div', { 'class': 'alert-message notice', 'data-step': key }, E('p', {}, text))));
	},

	// The node each group's balancer uses now: the selected nodes of the
	// nodes report whose outbound is a member of that group.
	renderGroups() {
		const groups = uci.sections('xray', 'group').map(g => g.name).filter(n => n);
		if (!groups.length) {
			this.groupsNode.replaceChildren();
			return;
		}
		const rows = groups.map(g => {
			let using;
			if (this.nodes instanceof Error)
				using = E('em', {}, _('not known: the nodes report failed'));
			else if (!this.nodes)
				using = E('em', { 'class': 'spinning' }, _('asking…'));
			else {
				const prefix = 'g_' + g + '_';
				const chosen = this.nodes.filter(n => n.selected && (n.tag || '').indexOf(prefix) === 0).map(n => n.name);
				using = chosen.length ? E('span', { 'class': 'tovrask-name' }, [ chosen.join(', ') ])
					: E('em', {}, _('none chosen by its balancer (yet)'));
			}
			return E('tr', { 'class': 'tr', 'data-group': g }, [
				E('td', { 'class': 'td left', 'width': '33%' }, [ g ]),
				E('td', { 'class': 'td left tovrask-group-using' }, [ using ])
			]);
		});
		this.groupsNode.replaceChildren(E('h3', {}, _('Groups')), E('table', { 'class': 'table' }, rows));
	},

	renderStatus(st) {
		if (st instanceof Error) {
			// The last answer stays, marked as old.
			this.failNode.replaceChildren(tv.failure(st), this.status ? tv.oldData(this.statusAt) : '');
			if (!this.status) {
				this.statusNode.replaceChildren();
				this.renderNext(null);
			}
			return;
		}
		this.status = st;
		this.statusAt = new Date();
		this.failNode.replaceChildren();
		const path = dataPath(st);
		this.pathNode.replaceChildren(path ? E('div', { 'class': 'alert-message ' + path[0], 'id': 'tovrask-data-path' },
			E('p', {}, E('strong', {}, path[1]))) : '');
		const hint = text => text ? E('div', { 'class': 'cbi-value-description tovrask-hint' }, text) : '';
		const rows = FIELDS.map(([ key, label, why ]) => E('tr', { 'class': 'tr', 'data-key': key }, [
			E('td', { 'class': 'td left', 'width': '33%' }, label),
			E('td', { 'class': 'td left' }, [ tv.badge(!!st[key]), st[key] ? '' : hint(why(st)),
				key === 'enabled' ? ' ' : '', key === 'enabled' ? this.switchButton : '' ])
		]));
		// The data path, where the report tells it: the core's service as
		// procd sees it, and whether the interception reaches a listener.
		if (st.core != null)
			rows.splice(2, 0, E('tr', { 'class': 'tr', 'data-key': 'core' }, [
				E('td', { 'class': 'td left' }, _('Core service')),
				E('td', { 'class': 'td left' }, [ E('span', { 'class': 'label ' + (st.core === 'running' ? 'success' : 'warning'), 'data-ok': st.core === 'running' ? '1' : '0' },
					[ CORE_STATES[st.core] || st.core ]) ])
			]));
		if (st.intercepting != null)
			rows.push(E('tr', { 'class': 'tr', 'data-key': 'intercepting' }, [
				E('td', { 'class': 'td left' }, _('Intercepting')),
				E('td', { 'class': 'td left' }, [ tv.badge(!!st.intercepting),
					st.intercepting ? '' : hint(!st.enabled ? _('Switched off.') : !st.nft_loaded ? _('The firewall table is not loaded.')
						: _('The core takes no traffic on the interception port; while it does not, the kill switch for a stopped core (%s) decides.').format(st.core_down)) ])
			]));
		// Drift is bad news, so its badge reads the other way round.
		rows.push(E('tr', { 'class': 'tr', 'data-key': 'drift' }, [
			E('td', { 'class': 'td left' }, _('Drift')),
			E('td', { 'class': 'td left' }, [
				E('span', { 'class': 'label ' + (st.drift ? 'warning' : 'success'), 'data-ok': st.drift ? '0' : '1' },
					st.drift ? _('live state differs from the configuration') : _('none')),
				st.drift ? hint(_('The firewall table or the policy routing is missing: Apply puts it back (so does a reconcile at boot or on a network change).')) : ''
			])
		]));
		if (this.coreVersion)
			rows.push(E('tr', { 'class': 'tr', 'data-key': 'core_version' }, [
				E('td', { 'class': 'td left' }, _('Core version')),
				E('td', { 'class': 'td left' }, [ this.coreVersion ])
			]));
		rows.push(E('tr', { 'class': 'tr', 'data-key': 'counts' }, [
			E('td', { 'class': 'td left' }, _('Configuration')),
			E('td', { 'class': 'td left' }, [ _('%s, %s, %s, %s; DNS mode %s; kill switch %s; API port %d').format(
				N_(st.inbounds, '%d inbound', '%d inbounds').format(st.inbounds),
				N_(st.groups, '%d group', '%d groups').format(st.groups),
				N_(st.chains, '%d chain', '%d chains').format(st.chains),
				N_(st.rules, '%d rule', '%d rules').format(st.rules),
				st.dns_mode, st.kill, st.api_port) ])
		]));
		this.statusNode.replaceChildren(E('table', { 'class': 'table' }, rows));
		this.renderNext(st);
	},

	renderStaged() {
		this.stagedNode.replaceChildren(this.staged > 0 ? E('div', { 'class': 'alert-message notice' }, [
			E('p', {}, _('This session has %s to the proxy settings that are saved but not applied (“Unsaved Changes” at the top). Apply below applies them, with the confirmation window.')
				.format(N_(this.staged, '%d change', '%d changes').format(this.staged))),
			E('button', { 'class': 'btn cbi-button-action', 'id': 'tovrask-review',
				'click': () => ui.changes.displayChanges() }, _('Review changes…'))
		]) : '');
	},

	// What the buttons may do now, and why not.
	renderButtons() {
		const set = (node, why) => {
			node.disabled = !!why;
			node.title = why || '';
		};
		const readOnly = !tv.canWrite() && _('Your login may only look: this needs write access.');
		const pending = this.banner.deadline && _('Keep or roll back the settings that wait for confirmation first.');
		set(this.applyButton, readOnly || pending || null);
		this.applyButton.textContent = this.staged > 0
			? _('Apply %s').format(N_(this.staged, '%d change', '%d changes').format(this.staged)) : _('Apply');
		set(this.rollbackButton, readOnly ||
			(!this.status && _('Waiting for the router\'s status…')) ||
			(!this.status.last_good && _('Nothing is recorded to roll back to yet.')) || null);
		const on = switchedOn();
		this.switchButton.textContent = on ? _('Switch off…') : _('Switch on…');
		set(this.switchButton, readOnly || pending ||
			(this.staged > 0 && _('Apply or revert the unsaved changes first: switching applies the settings.')) || null);
	},

	refresh() {
		return Promise.all([ tv.report([ 'status' ]).catch(e => e), tv.stagedChanges() ]).then(([ st, staged ]) => {
			this.staged = staged;
			if (!(st instanceof Error))
				this.banner.follow(st);
			this.renderStatus(st);
			this.renderStaged();
			this.renderButtons();
		});
	},

	// The doctor's findings, errors first (in the order the program gives
	// them), and the core's version, which is one of them.
	handleCheck() {
		this.checksNode.replaceChildren(tv.asking(_('a check of its configuration')));
		return tv.check().then(list => {
			const version = list.find(f => f.code === 'core-version');
			this.coreVersion = version ? version.message : null;
			const shown = list.filter(f => f.code !== 'core-version');
			const count = level => shown.filter(f => f.level === level).length;
			this.checksNode.replaceChildren(
				E('p', { 'class': 'tovrask-check-summary' }, [ shown.length
					? '%s, %s, %s.'.format(N_(count('error'), '%d error', '%d errors').format(count('error')),
						N_(count('warning'), '%d warning', '%d warnings').format(count('warning')), N_(count('info'), '%d note', '%d notes').format(count('info')))
					: _('No findings: the configuration and the live system look as they should.') ]),
				shown.length ? E('ul', { 'id': 'tovrask-findings' }, shown.map(f => tv.finding(f))) : '');
		}, e => {
			this.checksNode.replaceChildren(tv.failure(e));
		}).then(() => { if (this.status) this.renderStatus(this.status); });
	},

	handleApply() {
		return tv.applyProtected(this.banner).then(() => this.refresh());
	},

	// The interception on or off: the switch of every globals section, so
	// that the one that decides holds it, then an apply (switching on
	// counts down; switching off removes the interception, with nothing to
	// confirm).
	handleSwitch() {
		const on = !switchedOn();
		return ask(on ? _('Switch the interception on?') : _('Switch the interception off?'),
			on
				? _('LAN traffic is diverted to the proxy again, with the confirmation window.')
				: _('LAN traffic is no longer diverted to the proxy: it goes out directly until you switch it on again. xray itself keeps running.'),
			on ? _('Switch on') : _('Switch off'), 'cbi-button-action', 'tovrask-switch-confirm').then(go => {
			if (!go)
				return;
			const sections = uci.sections('xray', 'globals');
			if (!sections.length)
				sections.push({ '.name': uci.add('xray', 'globals') });
			sections.forEach(s => uci.set('xray', s['.name'], 'enabled', on ? '1' : '0'));
			return uci.save().then(() => tv.applyProtected(this.banner));
		}).catch(e => tv.notice(_('Switching failed'), tv.failure(e), 'danger', 0, 'switch')).then(() => this.refresh());
	},

	handleRollback() {
		const pending = !!this.banner.deadline;
		return ask(_('Roll back?'), pending
			? _('Return now to the settings that were active before the Apply that waits for confirmation?')
			: _('Return now to the settings that were active before the last Apply?'),
		_('Roll back'), 'cbi-button-negative', 'tovrask-rollback-confirm').then(go => go && this.rollback());
	},

	// What it did comes from the status before it (was anything recorded?)
	// and from its warnings (settings it could not put back).
	rollback() {
		return tv.report([ 'status' ]).then(st => {
			if (!st.last_good) {
				tv.notice(null, E('p', { 'class': 'tovrask-rollback-result' },
					_('Nothing was recorded to roll back to: nothing was changed.')), 'warning', 8, 'rollback');
				return;
			}
			return tv.tovrask([ 'rollback' ], false, null, true).then(res => {
				tv.rollbackNotice(res, 'rollback');
				return this.banner.settle();
			});
		}).catch(e => tv.notice(_('Roll back failed'), tv.failure(e), 'danger', 0, 'rollback')).then(() => this.refresh());
	},

	// The page comes from the settings; the reports fill it in as they
	// answer, each on its own.
	render([ , staged ]) {
		this.staged = staged;
		// The page's own status polls keep the banner up to date.
		this.banner = tv.confirmBanner(true);
		this.failNode = E('div', { 'id': 'tovrask-status-failure' });
		this.pathNode = E('div', { 'id': 'tovrask-path' });
		this.statusNode = E('div', { 'class': 'cbi-section', 'id': 'tovrask-status' }, tv.asking(_('its status')));
		this.groupsNode = E('div', { 'class': 'cbi-section', 'id': 'tovrask-groups' });
		this.checksNode = E('div', { 'id': 'tovrask-checks' });
		this.nextNode = E('div', { 'id': 'tovrask-next' });
		this.stagedNode = E('div', { 'id': 'tovrask-staged' });
		this.applyButton = E('button', {
			'class': 'btn cbi-button-apply', 'id': 'tovrask-apply',
			'click': ui.createHandlerFn(this, 'handleApply')
		}, _('Apply'));
		this.rollbackButton = E('button', {
			'class': 'btn cbi-button-reset', 'id': 'tovrask-rollback',
			'click': ui.createHandlerFn(this, 'handleRollback')
		}, _('Roll back…'));
		this.switchButton = E('button', {
			'class': 'btn cbi-button-neutral', 'id': 'tovrask-switch',
			'click': ui.createHandlerFn(this, 'handleSwitch')
		}, _('Switch off…'));
		const seconds = tv.confirmWindow();

		const page = E('div', { 'class': 'cbi-map' }, [
			this.banner.node,
			E('h2', {}, _('tovrask: Overview')),
			E('div', { 'class': 'cbi-map-descr' }, _('Health of the proxy, refreshed every few seconds.')),
			this.stagedNode,
			this.pathNode,
			this.nextNode,
			this.failNode,
			this.statusNode,
			this.groupsNode,
			E('div', { 'class': 'cbi-section', 'id': 'tovrask-check' }, [
				E('h3', {}, _('Check')),
				E('div', { 'class': 'cbi-section-descr' }, _('What the router\'s configuration doctor finds in the settings, the subscriptions and the live system.')),
				this.checksNode,
				E('div', {}, E('button', { 'class': 'btn cbi-button-action', 'id': 'tovrask-recheck',
					'click': ui.createHandlerFn(this, 'handleCheck') }, _('Re-check')))
			]),
			E('div', { 'class': 'cbi-section', 'id': 'tovrask-actions' }, [
				E('h3', {}, _('Apply and roll back')),
				E('div', { 'class': 'cbi-section-descr', 'id': 'tovrask-apply-help' }, [
					E('p', {}, _('Apply makes the changes saved in this session part of the settings, builds xray\'s configuration, the firewall table and the routing anew from them and switches to them. The router then waits %s (Confirmation window, under Globals): unless you press Keep these settings in time, it returns by itself to the settings that were active before.').format(tv.minutesSeconds(seconds))),
					E('p', {}, _('Save & Apply on the other pages does the same. Roll back returns now to the settings that were active before the last Apply and saves them again in place of the changes made since, so that a reconcile at boot or on a network change does not bring those changes back.'))
				]),
				tv.canWrite() ? '' : E('p', { 'class': 'tovrask-read-only' }, E('em', {}, _('Your login may only look: Apply and Roll back need write access.'))),
				E('div', { 'class': 'cbi-page-actions' }, [ this.applyButton, ' ', this.rollbackButton ])
			])
		]);
		this.renderNext(null);
		this.renderGroups();
		this.renderStaged();
		this.renderButtons();
		this.refresh();
		poll.add(() => this.refresh(), 3);
		this.handleCheck();
		// Once per visit: the nodes report probes every node.
		tv.report([ 'nodes' ]).then(nodes => {
			this.nodes = nodes || [];
		}, e => {
			this.nodes = e;
		}).then(() => {
			this.renderNext(this.status);
			this.renderGroups();
		});
		return page;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
