'use strict';
'require baseclass';
'require fs';

// Every command the pages run goes through tovrask() or startJob() below,
// always with a literal argument list at the call site: the ACL test reads
// those lists and compares them with the rpcd ACL file.
const TOVRASK = '/usr/bin/tovrask';
const JOB = '/usr/libexec/tovrask-luci-job';
const JOB_DIR = '/var/run/tovrask-luci';
const PENDING = '/var/run/xray/pending-apply';
const SUBS_DIR = '/etc/xray/subs';

// The text of a failed command: its "error: ..." line, or the exit status.
function failureText(res) {
	const text = ((res.stderr || '') + (res.stdout || '')).trim();
	return text !== '' ? text : _('exit status %d').format(res.code);
}

return baseclass.extend({
	// Runs tovrask with an argument list; resolves with its standard output,
	// rejects with an Error that carries its message.
	tovrask(args) {
		return fs.exec(TOVRASK, args).then(res => {
			if (res.code !== 0)
				throw new Error(failureText(res));
			return res.stdout || '';
		});
	},

	// A report command whose standard output is one JSON document.
	report(args) {
		return this.tovrask(args).then(out => JSON.parse(out));
	},

	// Starts a command that may outlast the RPC time-out; its outcome is
	// fetched with jobResult().
	startJob(args) {
		return fs.exec(JOB, [ 'start' ].concat(args)).then(res => {
			if (res.code !== 0)
				throw new Error(failureText(res));
		});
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

	// The pending-apply marker: {window, deadline} in seconds, or null.
	pendingApply() {
		return fs.read(PENDING).then(text => {
			const [ win, deadline ] = text.split('\n').map(n => parseInt(n, 10));
			return { window: win, deadline: deadline };
		}, () => null);
	},

	// A subscription's cache file, or null when it is missing, unreadable
	// or its name could leave the cache directory.
	subCache(name) {
		if (!name || name.indexOf('/') >= 0 || name.charAt(0) === '.')
			return Promise.resolve(null);
		return fs.read(`${SUBS_DIR}/${name}.json`).then(text => JSON.parse(text), () => null);
	},

	failureText: failureText,

	bytes(n) {
		return '%1024.2mB'.format(Math.max(0, +n || 0));
	},

	// A small horizontal bar for `value` out of `max`.
	bar(value, max, title) {
		const pct = max > 0 ? Math.min(100, Math.round(100 * value / max)) : 0;
		return E('div', { 'class': 'cbi-progressbar', 'title': title || '%d%%'.format(pct) },
			E('div', { 'style': 'width:%d%%'.format(pct) }));
	},

	badge(ok, yes, no) {
		return E('span', { 'class': 'label ' + (ok ? 'success' : 'warning'), 'data-ok': ok ? '1' : '0' },
			ok ? (yes || _('yes')) : (no || _('no')));
	}
});
