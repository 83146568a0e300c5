'use strict';
'require baseclass';
'require fs';
'require rpc';
'require uci';
'require ui';
'require poll';
'require form';

// Every command the pages run goes through tovrask() or startJob() below,
// always with a literal argument list at the call site: the ACL test reads
// those lists and compares them with the rpcd ACL file.
const TOVRASK = '/usr/bin/tovrask';
const JOB = '/usr/libexec/tovrask-luci-job';
const JOB_DIR = '/var/run/tovrask-luci';

// Seconds a page waits for a report: the program ends each within 10 s, so
// a longer wait means it hangs, and the page says so before LuCI's own
// 20 s request limit would.
const REPORT_LIMIT = 15;

// The confirmation window of an apply: the globals' option
// confirm_timeout, within these bounds, else the default.
const WINDOW_DEFAULT = 60, WINDOW_MIN = 10, WINDOW_MAX = 3600;

// The theme fades a notice out in 0.4 s; a notice that has begun to fade
// is gone after this long even where no animation runs.
const FADE_MS = 600;

// Latency colours of the Nodes page, by the connect time to a node's
// server: fast below FAST_MS, slow from SLOW_MS.
const FAST_MS = 150, SLOW_MS = 500;

// The share links a node may hold, as the program reads them.
const LINK_SCHEMES = [ 'vless', 'vmess', 'trojan', 'ss', 'hysteria2', 'hy2' ];

// Protocols whose servers answer over UDP only: the reports do not probe
// them, since a TCP connect says nothing about them.
const UDP_ONLY = [ 'hysteria' ];
const NOT_PROBED = _('a TCP connect says nothing about this node\'s server, which answers over UDP only.');

// LuCI sends the calls made in one tick as one request, answered when the
// slowest call is: a hung report held back everything the page asked with
// it (the form's own access check, the status of the countdown). Each
// command therefore travels in a request of its own.
const execAlone = rpc.declare({ object: 'file', method: 'exec', params: [ 'command', 'params' ], nobatch: true });

// rpcd's commit of one package: the session's staged changes become the
// package's file, and procd runs the package's reload trigger a second
// later.
const commitPackage = rpc.declare({ object: 'uci', method: 'commit', params: [ 'config' ] });

// The text of a failed command: its "error: ..." line, or the exit status.
function failureText(res) {
	const text = ((res.stderr || '') + (res.stdout || '')).trim();
	return text !== '' ? text : _('exit status %d').format(res.code);
}

// An error that names the command it comes from; pages show both.
function commandError(command, text) {
	const e = new Error(text);
	e.command = command;
	return e;
}

// LuCI's request errors, said as what they mean here.
function requestText(e) {
	const text = String((e && e.message) || e);
	return /timed? ?out/i.test(text) ? _('no answer within %d s').format(L.env.rpctimeout || 20) : text;
}

// A ubus status code in the words LuCI uses for it.
function statusError(code) {
	return new Error(rpc.getStatusText(code));
}

// Settles as `promise` does, or fails after `seconds`.
function within(promise, seconds, command) {
	let timer;
	const late = new Promise((resolve, reject) => {
		timer = window.setTimeout(() => reject(commandError(command, _('no answer within %d s').format(seconds))), seconds * 1000);
	});
	return Promise.race([ promise, late ]).finally(() => window.clearTimeout(timer));
}

// A UCI integer as the program reads it: a decimal number, else 0.
function uciInt(v) {
	return /^\s*[-+]?\d+\s*$/.test(v || '') ? parseInt(v, 10) : 0;
}

// The identifier part of a firewall counter name, formed from a rule or
// inbound name as the program forms it: ASCII letters, digits and "_"
// stay, every other character (code point) becomes one "_". The stats
// report names counters only, so the pages map them back to names here.
function counterIdent(s) {
	return s === '' ? 'unnamed' : Array.from(s).map(c => /[A-Za-z0-9_]/.test(c) ? c : '_').join('');
}

// A name as it stands in an outbound tag: ASCII letters, digits, "_" and
// "-" stay, every other character (code point) becomes one "-".
function tagIdent(s) {
	return Array.from(s).map(c => /[A-Za-z0-9_-]/.test(c) ? c : '-').join('');
}

function clock(date) {
	return '%02d:%02d:%02d'.format(date.getHours(), date.getMinutes(), date.getSeconds());
}

// A time left, in minutes and seconds.
function minutesSeconds(s) {
	return s >= 60 ? _('%d min %02d s').format(Math.floor(s / 60), s % 60) : _('%d s').format(s);
}

// A UCI switch as the program reads it; empty or absent gives `def`.
function uciFlag(v, def) {
	const t = String(v == null ? '' : v).trim().toLowerCase();
	return t === '' ? def : [ '1', 'on', 'yes', 'true', 'enabled' ].indexOf(t) >= 0;
}

// A number such as a firewall mark: decimal or 0x hexadecimal, 32 bits.
function validU32(id, v) {
	return (v === '' || /^(0[xX][0-9a-fA-F]{1,8}|\d{1,10})$/.test(v) && +v <= 0xffffffff) ? true
		: _('Expecting a number from 0 to 4294967295, decimal or 0x hexadecimal');
}

function validURL(id, v) {
	return /^https?:\/\/\S+$/.test(v) ? true : _('Expecting an http:// or https:// URL');
}

// Percent-decoding that leaves text which is not valid encoding as it is.
function decoded(s) {
	try {
		return decodeURIComponent(s);
	} catch {
		return s;
	}
}

// The name a share link gives its node: the fragment after "#", or a
// vmess link's "ps"; empty when it gives none.
function linkName(uri) {
	const link = String(uri || '').trim();
	const vmess = link.match(/^vmess:\/\/([A-Za-z0-9+/_=-]+)$/i);
	if (vmess) {
		try {
			const text = atob(vmess[1].replace(/-/g, '+').replace(/_/g, '/'));
			const ps = JSON.parse(new TextDecoder().decode(Uint8Array.from(text, c => c.charCodeAt(0)))).ps;
			return typeof ps === 'string' ? ps.trim() : '';
		} catch {
			return '';
		}
	}
	const hash = link.indexOf('#');
	return hash >= 0 ? decoded(link.slice(hash + 1)).trim() : '';
}

function isLink(uri) {
	const m = String(uri || '').match(/^([a-z0-9]+):\/\/\S+$/i);
	return !!m && LINK_SCHEMES.indexOf(m[1].toLowerCase()) >= 0;
}

// The page's own rules that LuCI's theme lacks: names that do not break
// at their hyphens, the usage bar's colours, the nodes table's tools.
const STYLE = `
.tovrask-name, .tovrask-node-counts { white-space: nowrap; }
.label.tovrask-error { background-color: var(--error-color-high, #d00000); color: var(--on-error-color, #fff); }
#cbi-xray-subscription td[data-name="name"] { white-space: nowrap; }
.tovrask-usage[data-level="near"] .cbi-progressbar > div { background: #f0ad4e; }
.tovrask-usage[data-level="full"] .cbi-progressbar > div { background: #d9534f; }
.tovrask-tools { display: flex; flex-wrap: wrap; gap: .5em; align-items: center; margin: .5em 0; }
.tovrask-tools > * { margin: 0 !important; }
.tovrask-pager { display: flex; flex-wrap: wrap; gap: .5em; align-items: center; margin: .5em 0; }
.tovrask-link-input { width: 100%; min-height: 6em; font-family: monospace; }
#tovrask-nodes th[data-sort] { cursor: pointer; }
`;

return baseclass.extend({
	__init__() {
		// One request per report at a time: a page that polls a hung
		// command waits for the one request instead of piling up new ones.
		this.inflight = {};
		// The banner of the page on view, for LuCI's own apply dialog.
		this.activeBanner = null;
		this.watchNotices();
		this.takeOverApply();
		document.head.appendChild(E('style', { 'id': 'tovrask-style' }, [ STYLE ]));
	},

	failureText: failureText,
	uciInt: uciInt,
	uciFlag: uciFlag,
	tagIdent: tagIdent,
	linkName: linkName,
	isLink: isLink,
	linkSchemes: LINK_SCHEMES,
	fastMs: FAST_MS,
	slowMs: SLOW_MS,

	// ---- running the program ----

	// Runs tovrask with an argument list; resolves with its standard output,
	// rejects with an Error that carries its message and the command. With
	// `together`, the call travels with the other calls of the same tick, in
	// their order, in one request. `answers`: exit statuses besides 0 whose
	// output is the answer all the same.
	tovrask(args, together, answers, whole) {
		const command = [ 'tovrask' ].concat(args).join(' ');
		const call = together ? fs.exec(TOVRASK, args) : execAlone(TOVRASK, args).then(res => {
			if (typeof res === 'number')
				throw statusError(res);
			return res;
		});
		return call.then(res => {
			if (res.code !== 0 && !(answers && answers.indexOf(res.code) >= 0))
				throw commandError(command, failureText(res));
			return whole ? res : (res.stdout || '');
		}, e => { throw commandError(command, requestText(e)); });
	},

	// A report command whose standard output is one JSON document; it fails
	// after REPORT_LIMIT seconds without an answer. `answers` as for
	// tovrask().
	report(args, answers) {
		const command = [ 'tovrask' ].concat(args).join(' ');
		const inflight = this.inflight;
		if (!inflight[command])
			inflight[command] = this.tovrask(args, false, answers).then(out => {
				try {
					return JSON.parse(out);
				} catch {
					throw commandError(command, _('printed no JSON document: %s').format(out.slice(0, 200)));
				}
			}).finally(() => { delete inflight[command]; });
		return within(inflight[command], REPORT_LIMIT, command);
	},

	reportLimit: REPORT_LIMIT,

	// What a page shows while it waits for a report.
	asking(what) {
		return E('em', { 'class': 'spinning tovrask-asking' },
			_('Asking the router for %s (at most %d s)…').format(what, REPORT_LIMIT));
	},

	// Starts a command that may outlast the RPC time-out; its outcome is
	// fetched with jobResult().
	startJob(args) {
		const command = [ 'tovrask-luci-job', 'start' ].concat(args).join(' ');
		return execAlone(JOB, [ 'start' ].concat(args)).then(res => {
			if (typeof res === 'number')
				throw statusError(res);
			if (res.code !== 0)
				throw commandError(command, failureText(res));
		}, e => { throw commandError(command, requestText(e)); });
	},

	// null while the job of that kind runs, else {code, stdout, stderr}. A
	// job that is gone without an outcome (killed, or the router restarted)
	// has left neither its .rc file nor a lock.
	jobResult(kind) {
		const file = name => fs.read(`${JOB_DIR}/${kind}.${name}`).catch(() => '');
		return fs.read(`${JOB_DIR}/${kind}.rc`).then(rc => {
			return Promise.all([ file('out'), file('err') ]).then(([ out, err ]) => ({
				code: parseInt(rc, 10), stdout: out, stderr: err
			}));
		}, () => fs.read(`${JOB_DIR}/${kind}.lock/pid`).then(() => null, () => ({
			code: -1, stdout: '', stderr: _('The job ended without leaving its outcome.')
		})));
	},

	// Polls jobResult() every `interval` ms until the job has ended.
	waitJob(kind, interval) {
		return new Promise(resolve => {
			const step = () => this.jobResult(kind).then(res => {
				if (res)
					resolve(res);
				else
					window.setTimeout(step, interval || 2000);
			});
			window.setTimeout(step, interval || 2000);
		});
	},

	// The deadline, in Unix seconds, of an apply that waits for
	// confirmation, from a status report; null when none waits (or its
	// marker holds no deadline: nothing to count down to).
	pendingDeadline(st) {
		return st && st.pending && typeof st.pending_deadline === 'number' ? st.pending_deadline : null;
	},

	// The same, asked of the router; rejects when the report fails.
	pendingApply() {
		return this.report([ 'status' ]).then(st => this.pendingDeadline(st));
	},

	// Why a subscription brings no nodes, from its record of `sub show`:
	// the program's own words for a cache it cannot read, else what its
	// last update left.
	subState(r) {
		if (!r)
			return _('not in the settings the program read');
		if (r.cache_error)
			return _('cache %s').format(r.cache_error);
		if (!(r.updated > 0))
			return r.last_error ? _('never fetched: %s').format(r.last_error) : _('not fetched yet');
		return null;
	},

	// The findings of `tovrask check --json`, {level, code, where,
	// message}, errors first; it exits with status 1 when one is an error.
	check() {
		return this.report([ 'check', '--json' ], [ 1 ]).then(list => Array.isArray(list) ? list : []);
	},

	// The record a finding's "where" names: [kind, name] of `rule "NAME"`,
	// `group "NAME"`..., else null.
	findingWhere(where) {
		const m = String(where || '').match(/^(\w+) "((?:[^"\\]|\\.)*)"$/);
		return m ? [ m[1], m[2].replace(/\\(.)/g, '$1') ] : null;
	},

	// The label of a finding's level.
	levelLabel(level) {
		return E('span', { 'class': 'label ' + (level === 'error' ? 'tovrask-error' : level === 'warning' ? 'warning' : 'notice'), 'data-level': level }, [ level ]);
	},

	// One finding as a line: its level and its words.
	finding(f) {
		return E('li', { 'class': 'tovrask-finding', 'data-level': f.level, 'data-code': f.code }, [
			this.levelLabel(f.level), ' ',
			f.where ? E('strong', {}, [ f.where ]) : '', f.where ? ': ' : '', f.message
		]);
	},

	// ---- what the session may do ----

	// Whether this login holds the app's write grant; LuCI marks the page
	// read-only otherwise.
	canWrite() {
		return L.hasViewPermission() === true;
	},

	// A button that changes the router: disabled, with the reason, for a
	// login that may only look.
	writeButton(attrs, label) {
		if (!this.canWrite())
			attrs = Object.assign({}, attrs, {
				'disabled': true, 'click': null,
				'title': _('Your login may only look: this needs write access.')
			});
		return E('button', attrs, label);
	},

	// The changes to the xray settings that this session has saved but not
	// applied.
	stagedChanges() {
		return uci.changes().then(changes => (changes && changes.xray || []).length, () => 0);
	},

	// ---- words and numbers ----

	bytes(n) {
		const units = [ 'B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB' ];
		let v = Math.max(0, +n || 0), i = 0;
		while (v >= 1024 && i < units.length - 1) {
			v /= 1024;
			i++;
		}
		return i ? '%s %s'.format(v.toFixed(2), units[i]) : '%d B'.format(v);
	},

	// A count such as packets: 5123456 reads 5.12 M.
	count(n) {
		const units = [ '', ' k', ' M', ' G', ' T', ' P' ];
		let v = Math.max(0, +n || 0), i = 0;
		while (v >= 1000 && i < units.length - 1) {
			v /= 1000;
			i++;
		}
		return i ? v.toFixed(2) + units[i] : String(v);
	},

	clock: clock,
	minutesSeconds: minutesSeconds,

	// The latency of a node of the nodes report, as the Nodes page shows
	// it: {text, speed ("fast", "medium", "slow" or null), title}. The
	// report gives 0 ms both for a failed probe and for a connect under
	// 1 ms; only where the probe decided the verdict does "alive" tell them
	// apart. A node whose server answers over UDP only (hysteria) is never
	// probed.
	latency(n) {
		if (n.alive == null)
			return { text: _('untested'), speed: null, title: NOT_PROBED };
		if (!n.alive)
			return { text: '-', speed: null, title: _('The TCP probe did not connect.') };
		const ms = +n.latency_ms || 0;
		if (ms > 0)
			return { text: '%d ms'.format(ms), speed: ms < FAST_MS ? 'fast' : ms < SLOW_MS ? 'medium' : 'slow', title: _('TCP connect time') };
		if (n.source === 'probe')
			return { text: '<1 ms', speed: 'fast', title: _('TCP connect time under 1 ms') };
		if (UDP_ONLY.indexOf(n.proto) >= 0)
			return { text: '–', speed: null, title: _('Alive by the %s; not probed: %s').format(n.source || '?', NOT_PROBED) };
		return { text: '–', speed: null, title: _('Alive by the %s; its TCP probe did not connect, or connected in under 1 ms (the report does not tell which).').format(n.source || '?') };
	},

	// The outcome of one probe of `node test`.
	testText(r) {
		if (r.alive == null)
			return _('untested');
		if (!r.alive)
			return r.error || _('down');
		return r.latency_ms > 0 ? '%d ms'.format(r.latency_ms) : '<1 ms';
	},

	notProbed: NOT_PROBED,

	// A small horizontal bar for `value` out of `max`.
	bar(value, max, title) {
		const pct = max > 0 ? Math.min(100, Math.round(100 * value / max)) : 0;
		return E('div', { 'class': 'cbi-progressbar', 'title': title || '%d%%'.format(pct) },
			E('div', { 'style': 'width:%d%%'.format(pct) }));
	},

	badge(ok, yes, no) {
		return E('span', { 'class': 'label ' + (ok ? 'success' : 'warning'), 'data-ok': ok ? '1' : '0' },
			ok ? (yes || _('yes')) : (no || _('no')));
	},

	// Text from outside (node names from subscriptions, error output,
	// what the user typed) goes into the page as text: LuCI's E() puts a
	// lone string child into innerHTML, a list of strings in as text.
	// A ui.Table cell of such text: the string sorts, a text node shows.
	cell(s) {
		return [ s, document.createTextNode(s) ];
	},

	// A failed command as the pages show it: which command, and its words.
	failure(e, what) {
		return E('div', { 'class': 'alert-message warning tovrask-failure' }, [
			E('strong', {}, [ e.command ? _('“%s” failed:').format(e.command) : (what || _('Failed:')) ]),
			E('pre', {}, [ e.message ])
		]);
	},

	// For data kept after a failed refresh.
	oldData(date) {
		return E('p', { 'class': 'tovrask-old' }, E('em', {},
			_('The data below is the last answer, from %s; it may be out of date.').format(clock(date))));
	},

	// ---- notices ----

	// This theme fades a notice out with an animation, while the runtime
	// waits for the end of a transition to remove it: neither LuCI's own
	// Dismiss nor a time limit ever took a notice away. A notice that
	// begins to fade is removed here when its animation ends, or after
	// FADE_MS where none runs.
	watchNotices() {
		const fading = n => n.nodeType === 1 && n.classList.contains('alert-message') && n.classList.contains('fade-out');
		const gone = n => { if (n.parentNode) n.parentNode.removeChild(n); };
		document.addEventListener('animationend', ev => {
			if (fading(ev.target))
				gone(ev.target);
		}, true);
		new MutationObserver(records => records.forEach(r => {
			if (fading(r.target))
				window.setTimeout(() => gone(r.target), FADE_MS);
		})).observe(document.body || document.documentElement, { attributes: true, attributeFilter: [ 'class' ], subtree: true });
	},

	// A notice at the top of the page. With `seconds` it goes away by
	// itself; with `key` it takes the place of the earlier notice of that
	// key instead of stacking under it.
	notice(title, content, kind, seconds, key) {
		if (key)
			document.querySelectorAll('.tovrask-notice').forEach(n => {
				if (n.dataset.notice === key)
					n.remove();
			});
		const node = ui.addNotification(title, content, kind || 'info');
		node.classList.add('tovrask-notice');
		if (key)
			node.dataset.notice = key;
		if (seconds)
			window.setTimeout(() => node.classList.add('fade-out'), seconds * 1000);
		return node;
	},

	// What a finished rollback says: the settings it returned to are saved
	// again too, unless its warnings say why not.
	rollbackNotice(res, key) {
		const warnings = (res.stderr || '').split('\n').filter(l => l.startsWith('warning: ')).map(l => l.slice(9));
		const head = warnings.length
			? _('The previous settings are active again, but not all was put back:')
			: _('The previous settings are active again, and saved again as they were then.');
		return this.notice(null, E('div', { 'class': 'tovrask-rollback-result' },
			[ E('p', {}, head) ].concat(warnings.map(w => E('p', {}, w)))),
			warnings.length ? 'warning' : 'info', warnings.length ? 0 : 10, key);
	},

	// ---- Apply with a confirmation window ----

	// The window of an apply, from the loaded xray settings: the last
	// globals section's confirm_timeout, as the program reads it.
	confirmWindow() {
		const g = uci.sections('xray', 'globals');
		const v = g.length ? uciInt(g[g.length - 1].confirm_timeout) : 0;
		return v >= WINDOW_MIN && v <= WINDOW_MAX ? v : WINDOW_DEFAULT;
	},

	// What every apply of the pages does: the session's saved changes to
	// the xray settings are committed, and `tovrask apply --confirm N`
	// switches to them with the countdown on every page. The program builds
	// from the committed settings only, so the commit comes first; both
	// travel in one request, in this order, so that the apply starts at
	// once on the router: the package's reload trigger (a reconcile, which
	// would make the changes live without a window) runs a second after the
	// commit, and by then the apply holds the state lock, so that the
	// reconcile waits for it and finds the changes applied. Resolves true
	// when the apply ran.
	applyProtected(banner) {
		if (banner.deadline) {
			this.notice(null, E('p', {}, _('Settings wait for confirmation: keep them or roll back first; your saved changes stay until then.')), 'warning', 10, 'apply');
			return Promise.resolve(false);
		}
		return this.stagedChanges().then(staged => {
			const seconds = this.confirmWindow();
			banner.show('notice', staged
				? _('Applying %s with a confirmation window of %s…').format(N_(staged, '%d change', '%d changes').format(staged), minutesSeconds(seconds))
				: _('Applying the saved settings with a confirmation window of %s…').format(minutesSeconds(seconds)));
			const commit = staged ? commitPackage('xray').then(rc => rc === 0 ? null : statusError(rc), e => e) : Promise.resolve(null);
			const apply = this.tovrask([ 'apply', '--confirm', String(seconds) ], true).then(() => null, e => e);
			return Promise.all([ commit, apply ]).then(([ uncommitted, failed ]) => {
				ui.changes.init();
				if (uncommitted)
					this.notice(_('Saving the changes on the router failed'), [
						E('pre', {}, [ uncommitted.message ]),
						E('p', {}, failed ? '' : _('The apply used the settings as they were before these changes; they stay saved in this session.'))
					], 'danger', 0, 'commit');
				if (failed) {
					banner.show('', null);
					// A slow apply outlives the request; the banner picks up
					// its countdown if it goes through.
					this.notice(_('Apply failed'), [ this.failure(failed),
						/^no answer/.test(failed.message)
							? E('p', {}, _('It may still be running: if it goes through, the countdown appears here.'))
							: E('p', {}, staged && !uncommitted ? _('The changes are saved on the router but the previous settings stay active: correct them and apply again.') : '')
					], 'danger', 0, 'apply');
					return false;
				}
				return this.pendingApply().then(deadline => {
					// No deadline: nothing waits for confirmation (a switched-off
					// system applies by removing the interception, without a timer).
					if (deadline)
						banner.start(deadline * 1000);
					else
						banner.show('notice', _('Applied; there is nothing to confirm.'));
					return true;
				}, () => {
					// Applied, but the status did not answer: the banner's
					// next poll finds the countdown.
					banner.show('', null);
					return true;
				});
			});
		});
	},

	// LuCI's own Save & Apply (the dialog of "Unsaved Changes") would make
	// the changes to the xray settings live at once, without the window and
	// with nothing recorded for Roll back. On these pages it applies them
	// the protected way, and leaves the changes to other packages to LuCI's
	// apply; its dialog says so.
	takeOverApply() {
		const tv = this, changes = ui.changes;
		const generic = changes.apply, review = changes.displayChanges;
		changes.apply = function(checked) {
			const banner = tv.activeBanner;
			const staged = (this.changes && this.changes.xray || []).length;
			if (!banner || !staged)
				return generic.call(this, checked);
			ui.hideModal();
			return tv.applyProtected(banner).then(applied => applied && uci.changes().then(rest => {
				if (Object.keys(rest || {}).some(k => k !== 'xray' && rest[k].length))
					return generic.call(this, checked);
			}));
		};
		changes.displayChanges = function() {
			review.call(this);
			const list = document.querySelector('.modal .uci-change-list');
			if (!list || !tv.activeBanner || !(this.changes && this.changes.xray || []).length)
				return;
			list.parentNode.insertBefore(E('div', { 'class': 'alert-message notice', 'id': 'tovrask-review-note' }, [
				E('p', {}, _('Save & Apply applies the changes to the proxy settings (/etc/config/xray) with tovrask\'s confirmation window of %s: unless you keep them in time, the router returns to the settings that are active now. LuCI applies the changes to other settings as usual.')
					.format(minutesSeconds(tv.confirmWindow())))
			]), list);
		};
	},

	// The countdown of an apply that waits for confirmation, shown on every
	// page, so that moving on from the Overview does not hide it. It follows
	// the status report's pending deadline: there from an apply with a window
	// until a confirm or a rollback ends it. The banner polls the status
	// itself unless `fed`: then the page hands it each status it gets
	// (follow()), so that one report serves both.
	confirmBanner(fed) {
		const tv = this;
		const banner = {
			node: E('div', { 'id': 'tovrask-confirm' }),
			deadline: 0,
			settled: false,
			timer: null,

			show(kind, text, buttons) {
				this.node.replaceChildren();
				if (text)
					this.node.appendChild(E('div', { 'class': 'alert-message ' + kind }, [ E('p', {}, text) ].concat(buttons || [])));
			},

			// A status report that did not answer changes a countdown in
			// progress in nothing; with none, the page says that it cannot
			// tell.
			sync() {
				return tv.report([ 'status' ]).then(st => {
					if (this.node.querySelector('.tovrask-status-unknown'))
						this.show('', null);
					this.follow(st);
				}, e => {
					if (this.deadline)
						return;
					this.show('warning', [ _('Whether new settings wait for confirmation is not known:'), ' ',
						E('span', { 'class': 'tovrask-status-unknown' }, [ _('“%s” failed: %s').format(e.command || 'tovrask status', e.message) ]) ]);
				});
			},

			follow(st) {
				const deadline = tv.pendingDeadline(st);
				if (deadline && deadline * 1000 !== this.deadline)
					this.start(deadline * 1000);
				else if (!deadline && this.deadline)
					this.finish();
			},

			start(deadlineMs) {
				this.deadline = deadlineMs;
				this.settled = false;
				const tick = () => {
					const left = Math.max(0, Math.round((this.deadline - Date.now()) / 1000));
					if (left <= 0) {
						this.stop();
						this.show('warning', _('No confirmation was given: the router is rolling back to the previous settings by itself…'));
						return;
					}
					const counter = this.node.querySelector('#tovrask-countdown');
					if (counter) {
						counter.textContent = minutesSeconds(left);
						counter.dataset.seconds = left;
						return;
					}
					this.show('notice', [
						_('New settings are active. Unless you keep them, the router returns to the previous settings in'), ' ',
						E('strong', { 'id': 'tovrask-countdown', 'data-seconds': left }, minutesSeconds(left)), '.'
					], [
						tv.writeButton({
							'class': 'btn cbi-button-positive', 'id': 'tovrask-keep',
							'click': ui.createHandlerFn(this, 'keep')
						}, _('Keep these settings')), ' ',
						tv.writeButton({
							'class': 'btn cbi-button-negative', 'id': 'tovrask-rollback-now',
							'click': ui.createHandlerFn(this, 'rollBack')
						}, _('Roll back now'))
					]);
				};
				this.stop();
				this.timer = window.setInterval(tick, 1000);
				tick();
			},

			stop() {
				window.clearInterval(this.timer);
				this.timer = null;
			},

			// The marker is gone: kept or rolled back from here (settled),
			// rolled back by the timer (past the deadline), or settled
			// elsewhere.
			finish() {
				const late = Date.now() >= this.deadline;
				this.stop();
				this.deadline = 0;
				if (this.settled)
					this.show('', null);
				else if (late)
					this.show('warning', _('The settings were not confirmed in time: the router has rolled back to the previous settings.'));
				else
					this.show('notice', _('The confirmation window was closed elsewhere (the settings were kept or rolled back).'));
			},

			// Called by the page that rolled back or confirmed itself.
			settle() {
				this.settled = true;
				return this.sync();
			},

			keep() {
				return tv.tovrask([ 'confirm' ]).then(() => {
					tv.notice(null, E('p', { 'class': 'tovrask-kept' }, _('The new settings are kept.')), 'info', 5, 'confirm');
					return this.settle();
				}, e => tv.notice(_('Keeping the settings failed'), tv.failure(e), 'danger', 0, 'confirm'));
			},

			rollBack() {
				return tv.tovrask([ 'rollback' ], false, null, true).then(res => {
					tv.rollbackNotice(res, 'confirm');
					return this.settle();
				}, e => tv.notice(_('Roll back failed'), tv.failure(e), 'danger', 0, 'confirm'));
			}
		};
		this.activeBanner = banner;
		if (!fed) {
			poll.add(() => banner.sync(), 3);
			banner.sync();
		}
		return banner;
	},

	// A form page with the banner above it: outside the form, whose
	// content LuCI renders anew after a save.
	withBanner(node, banner) {
		return E('div', {}, [ banner.node, node ]);
	},

	// What a page that edits the xray settings shares: its Save & Apply
	// saves the forms and applies with the window (applyProtected), and its
	// footer offers that instead of LuCI's apply. The view keeps its banner
	// in `this.banner`.
	editing() {
		const tv = this;
		return {
			handleSaveApply(ev) {
				return this.handleSave(ev).then(() => tv.applyProtected(this.banner), () => false);
			},

			addFooter() {
				const readOnly = !tv.canWrite() || null;
				return E('div', { 'class': 'cbi-page-actions' }, [
					E('button', {
						'class': 'btn cbi-button cbi-button-apply important', 'id': 'tovrask-save-apply',
						'title': _('Saves the changes and applies them; unless you keep them within %s, the router returns to the settings active before.').format(minutesSeconds(tv.confirmWindow())),
						'click': ui.createHandlerFn(this, 'handleSaveApply'), 'disabled': readOnly
					}, [ _('Save & Apply') ]), ' ',
					E('button', { 'class': 'cbi-button cbi-button-save', 'click': ui.createHandlerFn(this, 'handleSave'), 'disabled': readOnly }, [ _('Save') ]), ' ',
					E('button', { 'class': 'cbi-button cbi-button-reset', 'click': ui.createHandlerFn(this, 'handleReset'), 'disabled': readOnly }, [ _('Reset') ])
				]);
			}
		};
	},

	// ---- shared page skeleton and option builders ----

	// A page of settings: the xray package loaded, then the form that
	// `build(m)` fills (called with the view as `this`), below the
	// confirmation banner. A view is view.extend(tv.formView(...)).
	formView(title, description, build) {
		const tv = this;
		return Object.assign(this.editing(), {
			load() {
				return uci.load('xray');
			},

			render() {
				this.banner = tv.confirmBanner();
				const m = new form.Map('xray', title, description);
				build.call(this, m);
				return m.render().then(node => tv.withBanner(node, this.banner));
			}
		});
	},

	// A table of the sections of one type, added and removed in place;
	// option descriptions show in the edit dialog only.
	gridSection(m, type, title, description) {
		const s = m.section(form.GridSection, type, title, description);
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;
		return s;
	},

	// The name by which rules, groups and chains refer to a section.
	nameOption(s) {
		const o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		return o;
	},

	// The names of the sections of one type, for choice lists.
	names(type) {
		return uci.sections('xray', type).map(s => s.name).filter(n => n);
	},

	// The sections of each kind as choices of `o`: NAME, or with `prefixed`
	// KIND:NAME, as targets and hops name them.
	nameChoices(o, kinds, prefixed) {
		for (const kind of kinds)
			this.names(kind).forEach(n => o.value(prefixed ? kind + ':' + n : n));
		return o;
	},

	// Where traffic goes: direct, block, or a node, group or chain by name.
	targetOption(s, name, title, description, kinds) {
		const o = s.option(form.Value, name, title, description);
		o.value('direct', _('direct'));
		if (!kinds || kinds.indexOf('block') >= 0)
			o.value('block', _('block'));
		this.nameChoices(o, (kinds || [ 'node', 'group', 'chain' ]).filter(k => k !== 'block'), true);
		o.validate = (id, v) => (v === '' || /^(direct|block|(node|group|chain):.+)$/.test(v)) ? true
			: _('Expecting direct, block, or node:NAME, group:NAME or chain:NAME');
		return o;
	},

	// A hop of a chain: a node or a group by name.
	hopOption(s, name, title) {
		const o = s.option(form.DynamicList, name, title);
		this.nameChoices(o, [ 'node', 'group' ], true);
		o.validate = (id, v) => (v === '' || /^(node|group):.+/.test(v)) ? true : _('Expecting node:NAME or group:NAME');
		return o;
	},

	// Validators are called with the option as `this`: they stand alone.
	validU32: validU32,

	// The firewall mark of the diverted packets: mark 0 would send every
	// unmarked packet to the proxy's routing table.
	validMark(id, v) {
		return v !== '' && +v === 0 ? _('0 is not a usable mark') : validU32(id, v);
	},

	// The proxy's routing table: not one of the kernel's own.
	validTable(id, v) {
		return v !== '' && [ 0, 253, 254, 255 ].indexOf(+v) >= 0 ? _('The kernel uses tables 0, 253, 254 and 255') : validU32(id, v);
	},

	// A destination port expression: ports and ranges, separated by commas.
	validPorts(id, v) {
		if (v === '')
			return true;
		const ok = v.split(',').every(part => {
			const m = part.trim().match(/^(\d+)(?:-(\d+))?$/);
			if (!m)
				return false;
			const lo = +m[1], hi = m[2] != null ? +m[2] : lo;
			return lo >= 1 && hi <= 65535 && lo <= hi;
		});
		return ok ? true : _('Expecting ports 1-65535 or ranges such as 27000-27100, separated by commas');
	},

	validURL: validURL,

	// The same, or empty for the default.
	validOptionalURL(id, v) {
		return v === '' || validURL(id, v);
	},

	// A value that holds a secret (a share link's password or UUID, a
	// subscription token): masked in the table, with an explicit reveal,
	// and a password field with LuCI's reveal button in the edit dialog.
	// `visible` gives the parts that may show, the rest masked.
	secretOption(s, name, title, description, visible) {
		const tv = this;
		const o = s.option(form.Value, name, title, description);
		o.password = true;
		o.textvalue = function(sid) {
			return tv.masked(this.cfgvalue(sid) || '', visible);
		};
		return o;
	},

	masked(value, visible) {
		if (value === '')
			return E('em', {}, _('none'));
		const shown = visible(value);
		const text = E('code', { 'class': 'tovrask-secret', 'data-masked': '1' }, [ shown ]);
		return E('span', { 'class': 'tovrask-secret-cell' }, [ text, ' ', E('button', {
			'class': 'btn cbi-button-neutral tovrask-reveal', 'title': _('Reveal/hide'), 'aria-label': _('Reveal/hide'),
			'click': ev => {
				ev.preventDefault();
				const masked = text.dataset.masked === '1';
				text.textContent = masked ? value : shown;
				text.dataset.masked = masked ? '0' : '1';
			}
		}, '∗') ]);
	},

	// A share link with its account part masked: scheme, server and name
	// (decoded, as the node list shows it) show.
	maskLink(uri) {
		const m = uri.match(/^([a-z0-9+.-]+:\/\/)(?:[^@#/?]*@([^/?#]*))?[^#]*(?:#(.*))?$/i);
		if (!m)
			return '••••••';
		return m[1] + '••••••' + (m[2] != null ? '@' + m[2] : '') + (m[3] ? ' #' + decoded(m[3]) : '');
	},

	// A URL with its path and query (where tokens go) masked.
	maskURL(url) {
		const m = url.match(/^([a-z0-9+.-]+:\/\/[^/?#]*)(.*)$/i);
		return m ? m[1] + (m[2] !== '' && m[2] !== '/' ? '/••••••' : m[2]) : '••••••';
	},

	// The rule or inbound behind a counter of the stats report: all the
	// names that give that counter (names that differ only in punctuation
	// share one), else the counter's own name.
	ruleForCounter(counterName) {
		const names = uci.sections('xray', 'rule').map(r => {
			const name = r.name || '';
			return [ name.trim() !== '' ? name : 'order-%d'.format(uciInt(r.order)), name.trim() !== '' ? name : null ];
		}).filter(([ key ]) => counterIdent(key) === counterName).map(([ key, name ]) => name || key);
		return names.length ? names.join(', ') : counterName;
	},

	inboundForCounter(counterName) {
		const names = uci.sections('xray', 'inbound').map(i => i.name || 'lan')
			.filter(n => counterIdent(n) === counterName);
		return names.length ? names.join(', ') : counterName;
	}
});
