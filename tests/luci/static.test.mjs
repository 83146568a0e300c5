// Checks of luci-app-tovrask that need no browser: ESLint over the pages,
// the menu and ACL files, and the ACL against the commands the pages run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ESLint } from 'eslint';
import { APP, RESOURCES, ACL_FILE, MENU_FILE, check, collect, jsFiles } from './acl.mjs';

const ROOT = path.resolve(APP, '../../..');
const HERE = path.join(ROOT, 'tests/luci');
const readJSON = file => JSON.parse(fs.readFileSync(file, 'utf8'));

test('ESLint passes over the pages', async () => {
	const eslint = new ESLint({ cwd: ROOT, overrideConfigFile: path.join(HERE, 'eslint.config.js') });
	const results = await eslint.lintFiles([ path.join(APP, 'htdocs') ]);
	assert.ok(results.length >= jsFiles().length, 'every page was linted');
	const text = (await eslint.loadFormatter('stylish')).format(results);
	assert.equal(results.reduce((n, r) => n + r.errorCount + r.warningCount, 0), 0, text);
});

test('the menu places every page under Services, behind the ACL', () => {
	const menu = readJSON(MENU_FILE), acl = readJSON(ACL_FILE);
	const top = menu['admin/services/tovrask'];
	assert.ok(top, 'entry admin/services/tovrask');
	assert.deepEqual(top.depends.acl, Object.keys(acl));
	const views = fs.readdirSync(path.join(RESOURCES, 'view/tovrask')).map(f => f.replace(/\.js$/, '')).sort();
	const entries = Object.entries(menu).filter(([ p ]) => p !== 'admin/services/tovrask');
	for (const [ p, e ] of entries) {
		assert.match(p, /^admin\/services\/tovrask\/[a-z]+$/);
		assert.equal(e.action.type, 'view');
		assert.equal(e.action.path, 'tovrask/' + p.split('/').pop(), p);
	}
	assert.deepEqual(entries.map(([ , e ]) => e.action.path.replace('tovrask/', '')).sort(), views,
		'one menu entry per page, and a page for every entry');
});

test('the ACL grants exactly the commands and files the pages use', () => {
	assert.deepEqual(check(readJSON(ACL_FILE), collect()), []);
});

// A page that edits the xray settings must apply them with the window:
// LuCI's own footer would make them live at once, with nothing to roll
// back to.
test('every page with a form of the xray settings applies under the confirmation window', () => {
	const views = fs.readdirSync(path.join(RESOURCES, 'view/tovrask'));
	const editing = views.filter(f => /new form\.Map\(\s*'xray'|tv\.formView\(/.test(fs.readFileSync(path.join(RESOURCES, 'view/tovrask', f), 'utf8')));
	assert.ok(editing.length >= 8, `the settings pages: ${editing}`);
	for (const f of editing) {
		const src = fs.readFileSync(path.join(RESOURCES, 'view/tovrask', f), 'utf8');
		assert.match(src, /view\.extend\(\s*(tv\.formView\(|Object\.assign\(\s*tv\.editing\(\))/, `${f} extends tv.editing() or tv.formView()`);
		assert.doesNotMatch(src, /handleSaveApply\s*:/, `${f} keeps the Save & Apply of tv.editing()`);
	}
});

// Where the program answers, the pages ask it: they read only the job
// helper's outcome files, never the program's state files.
test('the pages read no state file that a command reports', () => {
	const allowed = [ /^\/var\/run\/tovrask-luci\// ];
	const reads = collect().reads.map(r => `${r.where}: ${r.what.replaceAll('\u0001', '*')}`);
	assert.deepEqual(reads.filter(r => !allowed.some(re => re.test(r.split(': ').pop()))), []);
});

// The comparison itself must notice each way an ACL can be wrong.
test('the ACL comparison finds each kind of fault', async t => {
	const used = collect();
	const cases = [
		[ 'a command the pages run is missing', acl => { delete acl.write.file['/usr/bin/tovrask confirm']; },
			/"\/usr\/bin\/tovrask confirm" is not granted/ ],
		[ 'a command no page runs is granted', acl => { acl.read.file['/usr/bin/tovrask gen'] = [ 'exec' ]; },
			/grants "\/usr\/bin\/tovrask gen", which is not the form/ ],
		[ 'a wildcard grants every tovrask command', acl => { acl.write.file['/usr/bin/tovrask *'] = [ 'exec' ]; },
			/grants "\/usr\/bin\/tovrask \*", which is not the form/ ],
		[ 'apply is granted to read access', acl => { acl.read.file['/usr/bin/tovrask apply --confirm *'] = [ 'exec' ]; },
			/apply --confirm <any>" changes the router but is granted to read access/ ],
		[ 'a report is granted to write access only', acl => {
			delete acl.read.file['/usr/bin/tovrask stats'];
			acl.write.file['/usr/bin/tovrask stats'] = [ 'exec' ];
		}, /"\/usr\/bin\/tovrask stats" only reads but is not granted to read access/ ],
		[ 'a name typed by the user meets a fixed word', acl => {
			delete acl.read.file['/usr/bin/tovrask node test *'];
			acl.read.file['/usr/bin/tovrask node test home'] = [ 'exec' ];
		}, /"\/usr\/bin\/tovrask node test <any>" is not granted/ ],
		[ 'a file the pages read is missing', acl => { delete acl.read.file['/var/run/tovrask-luci/*']; },
			/reading "\/var\/run\/tovrask-luci\/<any>.rc" is not granted/ ],
		[ 'a file no page reads is granted', acl => { acl.read.file['/etc/xray/subs/*.json'] = [ 'read' ]; },
			/grants reading "\/etc\/xray\/subs\/\*.json", which no page reads/ ],
		[ 'another UCI package is granted', acl => { acl.write.uci.push('network'); },
			/exactly the UCI package xray/ ],
		[ 'the commit of the settings is granted to read access', acl => { acl.read.ubus.uci = [ 'commit' ]; },
			/ubus uci\.commit changes the router but is granted to read access/ ],
		[ 'the commit of the settings is missing', acl => { delete acl.write.ubus.uci; },
			/ubus uci\.commit is not granted to write access/ ],
		[ 'a ubus method no page calls is granted', acl => { acl.read.ubus['luci-rpc'].push('getHostHints'); },
			/grants ubus luci-rpc\.getHostHints, which no page calls/ ],
		[ 'a ubus method a page calls is missing', acl => { delete acl.read.ubus['luci-rpc']; },
			/ubus luci-rpc\.getDHCPLeases only reads but is not granted to read access/ ]
	];
	for (const [ name, mutate, want ] of cases)
		await t.test(name, () => {
			const acl = readJSON(ACL_FILE);
			mutate(acl['luci-app-tovrask']);
			const problems = check(acl, used);
			assert.ok(problems.some(p => want.test(p)), `expected ${want} among:\n${problems.join('\n')}`);
		});
});

test('commands the comparison cannot read are reported', () => {
	const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrask-acl-'));
	try {
		const file = path.join(dir, 'bad.js');
		fs.writeFileSync(file, [
			"'use strict';",
			"'require fs';",
			"'require tovrask as tv';",
			"const args = [ 'status' ];",
			"tv.report(args);",
			"fs.exec('/bin/sh', [ '-c', 'reboot' ]);",
			"fs.write('/etc/passwd', '');",
			"const run = rpc.declare({ object: 'file', method: 'exec', params: [ 'command' ] });",
			"const any = rpc.declare({ object: args[0], method: 'x' });"
		].join('\n'));
		const problems = collect([ file ]).problems.map(p => p.replace(/^.*bad\.js:/, ''));
		assert.deepEqual(problems, [
			'5: report() needs a literal argument list',
			'6: fs.exec() outside the helpers of tovrask.js',
			'7: fs.write() is not expected from these pages',
			'8: rpc.declare() of the file object outside the helpers of tovrask.js',
			'9: rpc.declare() needs a literal object and method'
		]);
	} finally {
		fs.rmSync(dir, { recursive: true, force: true });
	}
});
