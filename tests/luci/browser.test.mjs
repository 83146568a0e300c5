// The pages in a real browser: headless Chromium loads each view through
// LuCI's own client runtime (LUCI_WWW, kept outside the project) from the
// stand-in web server of backend.py, whose commands run in a sandboxed
// router. Without LUCI_WWW the file exits with status 77, which ctest
// counts as skipped. Screenshots of every page, at 1280 px and at phone
// width (390 px), go to LUCI_ARTEFACTS (default: build/luci-artefacts).
//
//   LUCI_WWW=/path/to/luci node tests/luci/browser.test.mjs
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const SKIP = 77;

if (!process.env.LUCI_WWW) {
	console.log('SKIPPED: the browser tests of the LuCI pages (LUCI_WWW, the LuCI client runtime, is not set)');
	process.exit(SKIP);
}
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
	console.error(`LUCI_WWW is set but there is no browser at ${CHROMIUM}: run tests/luci/install-browser.sh (or make test-luci)`);
	process.exit(1);
}
const ARTEFACTS = process.env.LUCI_ARTEFACTS || path.resolve(HERE, '../../build/luci-artefacts');

const { default: puppeteer } = await import('puppeteer-core');

const FLAGS = [ '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
	'--disable-background-networking', '--disable-component-update', '--disable-sync' ];
const readJSON = file => JSON.parse(fs.readFileSync(path.join(HERE, file), 'utf8'));
const sleep = ms => new Promise(r => setTimeout(r, ms));

// The two logins of backend.py.
const SESSION = '0123456789abcdef0123456789abcdef';
const RO_SESSION = '00112233445566778899aabbccddeeff';

// ---- the stand-in router and the browser ----

async function startBackend(args = []) {
	const proc = spawn('python3', [ path.join(HERE, 'backend.py'), '--port', '0', ...args ],
		{ stdio: [ 'ignore', 'pipe', 'inherit' ], env: process.env });
	const line = await new Promise((resolve, reject) => {
		const rl = readline.createInterface({ input: proc.stdout });
		rl.once('line', resolve);
		proc.once('exit', code => reject(new Error(`backend.py exited with status ${code}`)));
	});
	const port = +line.replace('listening ', '');
	const base = `http://127.0.0.1:${port}`;
	const post = (p, body) => fetch(`${base}${p}`, { method: 'POST', body: JSON.stringify(body) }).then(r => r.json());
	return {
		base,
		run: argv => post('/test/run', { argv }),
		breakUci: broken => post('/test/uci-broken', { broken }),
		// What procd says of the core: its stand-in and listeners run or not.
		core: state => post('/test/core', { state }),
		// What the core's `xray -test` answers (rc null: it accepts).
		xrayTest: (rc, output) => post('/test/xray-test', { rc, output }),
		// Makes the router's tovrask COMMAND fail or hang (fixtures/tovrask).
		fault: faults => post('/test/run', { argv: [ 'python3', '-c',
			'import sys; open("/tmp/luci-faults.json", "w").write(sys.argv[1])', JSON.stringify(faults) ] }),
		// A file of the router, written as a whole.
		write: (file, text) => post('/test/run', { argv: [ 'python3', '-c',
			'import sys; open(sys.argv[1], "w").write(sys.argv[2])', file, text ] }),
		read: async file => (await post('/test/run', { argv: [ 'cat', file ] })).out,
		// LuCI's revert of a session's staged changes.
		revert: sid => fetch(`${base}/cgi-bin/luci/admin/uci/revert`, { method: 'POST', body: new URLSearchParams({ sid }) }),
		async sources() {
			return (await fetch(`${base}/test/sources`)).json();
		},
		async batches() {
			return (await fetch(`${base}/test/batches`)).json();
		},
		async stop() {
			if (proc.exitCode == null) {
				const gone = new Promise(resolve => proc.once('exit', resolve));
				proc.kill('SIGTERM');
				await gone;
			}
		}
	};
}

// LuCI sends its requests from an animation frame, and a tab in the
// background gets none: each scenario that runs beside another has a browser
// of its own, so that its page stays in front. A browser logs in as one
// session, by the cookie LuCI uses.
const browsers = [];
async function launch(session) {
	const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrask-chromium-'));
	const b = await puppeteer.launch({ executablePath: CHROMIUM, args: [ ...FLAGS, `--user-data-dir=${profile}` ] });
	b.session = session;
	browsers.push([ b, profile ]);
	return b;
}
const browser = await launch();
const backends = [];

after(async () => {
	for (const [ b, profile ] of browsers) {
		await b.close();
		fs.rmSync(profile, { recursive: true, force: true });
	}
	for (const b of backends)
		await b.stop();
});

async function backend(args) {
	const b = await startBackend(args);
	backends.push(b);
	return b;
}

// Opens a view; page errors and failed requests are collected in page.problems.
async function open(be, view, ready, inBrowser = browser, viewport = { width: 1280, height: 900 }) {
	const page = await inBrowser.newPage();
	await page.setViewport(viewport);
	if (inBrowser.session)
		await page.setCookie({ name: 'sysauth_http', value: inBrowser.session, url: be.base });
	page.problems = [];
	page.on('pageerror', e => page.problems.push(`page error: ${e.message}`));
	page.on('response', r => {
		if (r.status() >= 400)
			page.problems.push(`HTTP ${r.status()} ${r.url()}`);
	});
	page.on('dialog', d => d.dismiss());
	page.console = [];
	page.on('console', m => page.console.push(`${m.type()}: ${m.text()}`));
	const open = new Map();
	page.on('request', r => open.set(r, (r.postData() || r.url()).slice(0, 200)));
	page.on('requestfinished', r => open.delete(r));
	page.on('requestfailed', r => open.delete(r));
	page.pendingRequests = () => [ ...open.values() ];
	await page.goto(`${be.base}/cgi-bin/luci/admin/services/tovrask/${view}`);
	try {
		await page.waitForSelector(ready, { timeout: 30000 });
	} catch (e) {
		const shown = await page.evaluate(() => JSON.stringify({ loaded: window.L?.loaded, ready: document.readyState,
			view: document.querySelector('#view')?.innerText.slice(0, 300) })).catch(x => String(x));
		throw new Error(`${view}: ${e.message}\n${page.problems.join('\n')}\n${shown}\nunanswered: ${page.pendingRequests().join('\n')}\nconsole: ${page.console.join('\n')}`);
	}
	return page;
}

// A click on an element where it is, whatever moved meanwhile: the reports
// fill a page in around its buttons as they answer, and a click at a spot
// the layout has just left would miss.
const press = (page, sel) => page.$eval(sel, n => n.click());

// A screenshot of a state worth seeing, beside those of the pages.
const shot = (page, name) => page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`), fullPage: true });

const texts = (page, sel) => page.$$eval(sel, nodes => nodes.map(n => n.textContent.trim()));
const text = (page, sel) => page.$eval(sel, n => n.textContent.replace(/\s+/g, ' ').trim());
const waitText = (page, sel, re, timeout = 10000) => page.waitForFunction((sel, src, flags) =>
	new RegExp(src, flags).test(document.querySelector(sel)?.textContent.replace(/\s+/g, ' ') ?? ''),
{ timeout, polling: 200 }, sel, re.source, re.flags);

// The body rows of a ui.Table, as lists of cell texts.
const tableRows = (page, id) => page.$$eval(`#${id} tr.tr:not(.table-titles):not(.placeholder)`,
	rows => rows.map(r => [ ...r.querySelectorAll('td') ].map(td => td.textContent.trim())));

// The rows of a form's grid section, as {sid, option: text}.
const gridRows = (page, type) => page.$$eval(`#cbi-xray-${type} tr.cbi-section-table-row`,
	rows => rows.map(r => Object.fromEntries([ [ 'sid', r.dataset.sid ],
		...[ ...r.querySelectorAll('td[data-name]') ].map(td => [ td.dataset.name, td.innerText.replace(/\s+/g, ' ').trim() ]) ])));

// Elements that stick out of the page's width, as "tag#id.class: right edge".
const overflow = page => page.evaluate(() => {
	const w = document.documentElement.clientWidth;
	if (document.documentElement.scrollWidth <= w)
		return [];
	return [ ...document.querySelectorAll('#maincontent *') ].filter(n => n.getBoundingClientRect().right > w + 1)
		.slice(0, 5).map(n => `${n.tagName.toLowerCase()}#${n.id}.${[ ...n.classList ].join('.')}: ${Math.round(n.getBoundingClientRect().right)} > ${w}`);
});

const routerUci = fs.readFileSync(path.join(HERE, 'fixtures/router.uci'), 'utf8');
const uciOptions = (type, option) => [ ...routerUci.matchAll(new RegExp(`^config ${type}\\b[^]*?option ${option} '([^']*)'`, 'gm')) ].map(m => m[1]);
const configuredNodes = uciOptions('node', 'name');
const cache = readJSON('fixtures/subs/provider-a.json');
// The page's formats, for comparing with the reports.
const bytes = n => { let v = n, i = 0; while (v >= 1024 && i < 5) { v /= 1024; i++; } return i ? `${v.toFixed(2)} ${[ 'B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB' ][i]}` : `${n} B`; };
const count = n => { let v = n, i = 0; while (v >= 1000 && i < 5) { v /= 1000; i++; } return i ? `${v.toFixed(2)}${[ '', ' k', ' M', ' G', ' T', ' P' ][i]}` : String(n); };

const be = await backend();

// A router of its own, where the real rollback timer of the apply runs out.
// It starts now and runs beside the other tests; the test below waits for it.
async function rollbackScenario() {
	const own = await backend();
	const page = await open(own, 'overview', '#tovrask-status tr', await launch());
	await press(page, '#tovrask-apply');
	await page.waitForSelector('#tovrask-countdown', { timeout: 20000 });
	assert.equal((await own.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 0);
	await waitText(page, '#tovrask-confirm', /rolled back to the previous settings/, 90000);
	assert.equal((await own.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 1, 'the timer removed the marker');
	assert.equal(await page.$('#tovrask-countdown'), null);
	assert.deepEqual(page.problems, []);
	await page.close();
}
const rollback = rollbackScenario();
rollback.catch(() => {});

const VIEWS = fs.readdirSync(path.join(HERE, '../../packaging/openwrt/luci-app-tovrask/htdocs/luci-static/resources/view/tovrask'))
	.map(f => f.replace(/\.js$/, ''));
// What shows that a page has its data.
const READY = {
	overview: '#tovrask-status tr', nodes: '#tovrask-nodes tr.tr:not(.table-titles):not(.placeholder)',
	traffic: '.tovrask-sized', subscriptions: '.tovrask-node-counts', rules: '#tovrask-explain-run'
};
const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true };
const cacheText = fs.readFileSync(path.join(HERE, 'fixtures/subs/provider-a.json'), 'utf8');
// provider-a's cache as the fixture has it, after a test changed it.
const restoreCache = router => router.write('/etc/xray/subs/provider-a.json', cacheText);
// The shared module of the pages, inside a page.
const inPage = (page, fn, ...args) => page.evaluate((src, ...args) => L.require('tovrask').then(tv => (0, eval)(src)(tv, ...args)), fn.toString(), ...args);

test('every page renders without errors and fits 1280 px and phone width; screenshots of both', async () => {
	fs.mkdirSync(ARTEFACTS, { recursive: true });
	for (const view of VIEWS)
		for (const viewport of [ { width: 1280, height: 900 }, PHONE ]) {
			const page = await open(be, view, READY[view] || '#view .cbi-map', browser, viewport);
			await sleep(500);
			const file = path.join(ARTEFACTS, `${view}-${viewport.width}.png`);
			await page.screenshot({ path: file, fullPage: true });
			assert.deepEqual(page.problems, [], view);
			assert.deepEqual(await overflow(page), [], `${view} at ${viewport.width} px (${file})`);
			await page.close();
		}
	console.log(`# screenshots in ${ARTEFACTS}`);
});

// A latency as the page shows it, from the record of its own report: each
// probe measures anew, so the test's report and the page's differ in their
// numbers, and a fast machine connects on loopback in under 1 ms.
function latencyShown(alive, ms, source) {
	if (alive === 'null')
		return [ 'untested', null ];
	if (alive !== 'true')
		return [ '-', null ];
	if (ms > 0)
		return [ `${ms} ms`, ms < 150 ? 'fast' : ms < 500 ? 'medium' : 'slow' ];
	return source === 'probe' ? [ '<1 ms', 'fast' ] : [ '–', null ];
}
// The order of the Latency column: measured (under 1 ms first), alive
// without a measure, untested, down.
function latencyOrder(alive, ms, source) {
	if (alive !== 'true')
		return [ alive === 'null' ? 4 : 5, 0 ];
	return ms > 0 ? [ 1, ms ] : [ source === 'probe' ? 0 : 2, 0 ];
}
const nodeRows = page => page.$$eval('#tovrask-nodes tbody tr[data-node]', trs => trs.map(tr => ({
	name: tr.dataset.node, alive: tr.dataset.alive, ms: +tr.dataset.latency, source: tr.dataset.source,
	text: tr.querySelector('[data-column="latency"]').textContent, speed: tr.querySelector('[data-speed]')?.dataset.speed ?? null,
	test: tr.querySelector('.tovrask-test-result').textContent })));
const inOrder = rows => rows.every((r, i) => {
	if (i === 0)
		return true;
	const a = latencyOrder(rows[i - 1].alive, rows[i - 1].ms, rows[i - 1].source), b = latencyOrder(r.alive, r.ms, r.source);
	return a[0] < b[0] || (a[0] === b[0] && a[1] <= b[1]);
});
// A test result with its number left out: each probe measures its own.
const tested = t => t.replace(/^(<1|\d+) ms$/, 'alive');

test('nodes: the router\'s nodes; filter, latency as measured on any machine, sort, tests', async () => {
	const page = await open(be, 'nodes', READY.nodes);
	const report = JSON.parse((await be.run([ '/usr/bin/tovrask', 'nodes' ])).out);

	const rows = await tableRows(page, 'tovrask-nodes');
	assert.deepEqual(rows.map(r => r[0]), [ ...configuredNodes, ...cache.nodes.map(n => n.name) ]);
	for (const [ i, n ] of report.entries()) {
		assert.equal(rows[i][1], n.group || 'configured', `${n.name}: subscription`);
		assert.equal(rows[i][2], n.proto || '-', `${n.name}: protocol`);
		assert.equal(rows[i][3], n.alive == null ? 'untested' : n.alive ? 'alive' : 'down', `${n.name}: alive`);
		assert.equal(rows[i][5], n.selected ? 'yes' : '', `${n.name}: selected`);
		assert.equal(rows[i][6], `↑ ${bytes(n.uplink)} ↓ ${bytes(n.downlink)}`, `${n.name}: traffic`);
		assert.equal(rows[i][7], n.stale ? 'stale' : '', `${n.name}: stale`);
	}
	assert.ok(rows.some(r => /GiB/.test(r[6])), 'a count of 1 GiB reads 1.00 GiB');
	// A subscription names its nodes: markup in a name is text on the page.
	assert.ok(cache.nodes.some(n => n.name.includes('<img')), 'the fixture has a node name with markup');
	assert.deepEqual(await page.$$eval('#tovrask-nodes img', n => n.length), 0);
	assert.equal(await page.evaluate(() => window.__xss), undefined);

	// Each row shows its latency as the page's own report measured it.
	const shown = await nodeRows(page);
	assert.equal(shown.length, report.length, 'every node is a row with its record');
	for (const r of shown)
		assert.deepEqual([ r.text, r.speed ], latencyShown(r.alive, r.ms, r.source), `${r.name}: ${r.ms} ms by ${r.source}`);
	// The slow server loses the first SYN: its connect waits for the
	// kernel's retransmission after 1 s, however fast the machine is.
	assert.equal(shown.find(r => r.name === 'NL #2').speed, 'slow');
	// A server that answers over UDP only is not probed, and not down.
	assert.deepEqual(report.filter(n => n.proto === 'hysteria').map(n => [ n.name, n.alive, n.source ]), [ [ 'HY #3', null, 'none' ] ]);
	assert.deepEqual(rows.find(r => r[0] === 'HY #3').slice(2, 5), [ 'hysteria', 'untested', 'untested' ]);
	// Every form of the column, from the records the report gives.
	const forms = await inPage(page, (tv, cases) => cases.map(n => [ tv.latency(n).text, tv.latency(n).speed ]), [
		{ alive: true, latency_ms: 0, source: 'probe' }, { alive: true, latency_ms: 12, source: 'probe' },
		{ alive: true, latency_ms: 150, source: 'stats' }, { alive: true, latency_ms: 700, source: 'stats' },
		{ alive: true, latency_ms: 0, source: 'observatory' }, { alive: false, latency_ms: 0, source: 'probe' },
		{ alive: null, latency_ms: 0, source: 'none', proto: 'hysteria' }, { alive: true, latency_ms: 0, source: 'stats', proto: 'hysteria' } ]);
	assert.deepEqual(forms, [ [ '<1 ms', 'fast' ], [ '12 ms', 'fast' ], [ '150 ms', 'medium' ], [ '700 ms', 'slow' ],
		[ '–', null ], [ '-', null ], [ 'untested', null ], [ '–', null ] ]);

	await page.type('#tovrask-filter', 'provider-a');
	assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), cache.nodes.map(n => n.name));
	await page.$eval('#tovrask-filter', n => { n.value = ''; });
	await page.type('#tovrask-filter', 'VPS');
	assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), [ 'home-vps' ]);
	await page.$eval('#tovrask-filter', n => { n.value = ''; n.dispatchEvent(new Event('input')); });
	// Down nodes hidden on request; by subscription.
	await press(page, '#tovrask-hide-down');
	assert.deepEqual((await nodeRows(page)).map(r => r.name), shown.filter(r => r.alive !== 'false').map(r => r.name));
	await press(page, '#tovrask-hide-down');
	await page.select('#tovrask-sub-filter', '');
	assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), configuredNodes);
	await page.select('#tovrask-sub-filter', '*');

	// Sorting by latency: by the measure, under 1 ms first, down nodes last;
	// again, the other way round.
	const byLatency = () => page.$$eval('#tovrask-nodes th', ths => ths.find(th => th.textContent === 'Latency').click());
	await byLatency();
	let sorted = await nodeRows(page);
	assert.ok(inOrder(sorted), JSON.stringify(sorted));
	assert.deepEqual(sorted.map(r => r.name).sort(), shown.map(r => r.name).sort());
	assert.equal(await page.$eval('#tovrask-nodes th[data-sort="latency"]', th => th.dataset.sortDirection), 'asc');
	await byLatency();
	sorted = await nodeRows(page);
	assert.ok(inOrder(sorted.reverse()), 'descending');
	// On a phone the theme hides the captions: a choice list sorts too.
	await page.select('#tovrask-sort', 'name');
	const names = (await nodeRows(page)).map(r => r.name);
	assert.deepEqual(names, [ ...names ].sort(new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare));
	assert.equal(await page.$eval('#tovrask-nodes th[data-sort="name"]', th => th.dataset.sortDirection), 'asc');

	// One node: a direct request. The page shows what the command answered.
	const one = JSON.parse((await be.run([ '/usr/bin/tovrask', 'node', 'test', 'home-vps' ])).out);
	const result = r => r.alive == null ? 'untested' : r.alive ? 'alive' : (r.error || 'down');
	await press(page, 'button[data-node="home-vps"]');
	await page.waitForFunction(want => {
		const t = document.querySelector('tr[data-node="home-vps"] .tovrask-test-result').textContent;
		return t.replace(/^(<1|\d+) ms$/, 'alive') === want;
	}, { timeout: 10000 }, one.map(result).join(''));

	// All nodes: a background job, picked up by polling.
	const all = JSON.parse((await be.run([ '/usr/bin/tovrask', 'node', 'test' ])).out);
	await press(page, '#tovrask-test-all');
	const want = configuredNodes.concat(cache.nodes.map(n => n.name)).sort()
		.map(name => [ name, all.filter(r => r.name === name).map(result).join('') ]);
	await page.waitForFunction(want => JSON.stringify([ ...document.querySelectorAll('#tovrask-nodes tbody tr[data-node]') ]
		.map(tr => [ tr.dataset.node, tr.querySelector('.tovrask-test-result').textContent.replace(/^(<1|\d+) ms$/, 'alive') ])
		.sort((a, b) => a[0] < b[0] ? -1 : 1)) === want, { timeout: 20000 }, JSON.stringify(want));
	assert.ok(want.some(([ , w ]) => w !== 'alive' && w !== 'untested'), 'the fixture router has a node that fails its test');
	assert.deepEqual(want.filter(([ , w ]) => w === 'untested').map(([ n ]) => n), [ 'HY #3' ]);
	assert.deepEqual((await nodeRows(page)).filter(r => /ms$/.test(r.test)).map(r => tested(r.test)).filter(t => t !== 'alive'), []);
	assert.deepEqual(await inPage(page, (tv, cases) => cases.map(r => tv.testText(r)), [ { alive: true, latency_ms: 0 }, { alive: true, latency_ms: 7 },
		{ alive: false, latency_ms: 0, error: 'connection refused' }, { alive: false, latency_ms: 0 }, { alive: null, latency_ms: 0, source: 'none' } ]),
	[ '<1 ms', '7 ms', 'connection refused', 'down', 'untested' ]);
	assert.deepEqual(page.problems, []);
	await page.close();
});

// What the grids show of secrets: masked, in full only on request.
async function checkSecrets(page, type, option, values, masked, secret) {
	const cells = await page.$$eval(`#cbi-xray-${type} td[data-name="${option}"]`, tds => tds.map(td => td.querySelector('.tovrask-secret').textContent));
	assert.deepEqual(cells, values.map(masked), `${type} ${option}: masked`);
	for (const [ i, v ] of values.entries())
		assert.ok(!cells[i].includes(secret(v)), `${type} ${option}: ${cells[i]} hides ${secret(v)}`);
	// Clicked where it is: the reports fill the page around the grid meanwhile.
	const reveal = () => page.$eval(`#cbi-xray-${type} td[data-name="${option}"] .tovrask-reveal`, b => b.click());
	await reveal();
	assert.equal(await page.$eval(`#cbi-xray-${type} td[data-name="${option}"] .tovrask-secret`, n => n.textContent), values[0], 'revealed');
	await reveal();
	assert.equal(await page.$eval(`#cbi-xray-${type} td[data-name="${option}"] .tovrask-secret`, n => n.textContent), masked(values[0]), 'hidden again');
}

const maskedLinks = {
	'home-vps': 'vless://••••••@vps.example.com:443 #home-vps',
	'office-trojan': 'trojan://••••••@office.example.com:443 #office',
	'backup-ss': 'ss://••••••@backup.example.com:8388 #backup'
};
const nodeUris = uciOptions('node', 'uri'), subUrls = uciOptions('subscription', 'url');
const maskLink = uri => maskedLinks[configuredNodes[nodeUris.indexOf(uri)]];
const maskURL = url => url.replace(/^(\w+:\/\/[^/]*).*$/, '$1/••••••');
// The account part of a link; the path and query of a URL.
const linkSecret = uri => uri.replace(/^\w+:\/\/([^@]*)@.*$/, '$1');
const urlSecret = url => url.replace(/^\w+:\/\/[^/]*\//, '');

test('secrets: share links and subscription URLs masked, with a reveal; a password field for a URL', async () => {
	let page = await open(be, 'nodes', '#cbi-xray-node td[data-name="_uri"]');
	await checkSecrets(page, 'node', '_uri', nodeUris, maskLink, linkSecret);
	await page.close();

	page = await open(be, 'subscriptions', '#cbi-xray-subscription td[data-name="url"]');
	await checkSecrets(page, 'subscription', 'url', subUrls, maskURL, urlSecret);
	assert.ok(!(await text(page, '#cbi-xray-subscription')).includes('PLACEHOLDER'), 'no token in the table');
	await press(page, '#cbi-xray-subscription .cbi-button-edit');
	await page.waitForSelector('.modal input.cbi-input-password');
	await page.waitForFunction(() => document.querySelector('.modal input.cbi-input-password').type === 'password');
	assert.equal(await page.$eval('.modal input.cbi-input-password', n => n.value), subUrls[0]);
	assert.deepEqual(page.problems, []);
	await page.close();
});

// A node starts from its link: readable while pasted, named after it;
// many links at once. Nothing of this is applied: the session's changes
// are reverted at the end.
test('nodes: Add at the top names a node after its link; share links imported in bulk', async () => {
	const page = await open(be, 'nodes', READY.nodes);
	try {
		const add = await page.$eval('#tovrask-add-node', n => n.getBoundingClientRect().top);
		assert.ok(add < await page.$eval('#tovrask-nodes', n => n.getBoundingClientRect().top), 'Add stands above the report');
		const link = 'trojan://placeholder-new@new.example.com:443?security=tls#New%20York%20%231';
		await press(page, '#tovrask-add-node');
		await page.waitForSelector('.modal textarea');
		// The whole link shows while it is pasted.
		await page.$eval('.modal textarea', (n, v) => { n.value = v; n.dispatchEvent(new Event('input', { bubbles: true })); n.dispatchEvent(new Event('change', { bubbles: true })); }, link);
		assert.equal(await page.$eval('.modal textarea', n => n.value), link);
		assert.ok(await page.$eval('.modal textarea', n => n.getBoundingClientRect().width) > 300, 'a wide field');
		await page.waitForFunction(() => document.querySelector('.modal input[id$=".name"]').value === 'New York #1', { timeout: 5000 });
		await page.$$eval('.modal button', bs => bs.find(b => b.textContent === 'Save').click());
		await page.waitForFunction(() => !document.body.classList.contains('modal-overlay-active'), { timeout: 10000 });
		await waitText(page, '#cbi-xray-node', /New York #1/);
		const rows = await gridRows(page, 'node');
		assert.equal(rows.find(r => r.name === 'New York #1')._uri, 'trojan://••••••@new.example.com:443 #New York #1 ∗');

		// Bulk: each good line becomes a node named after its link, made
		// unique; the others are said.
		const vmess = 'vmess://' + Buffer.from(JSON.stringify({ v: '2', ps: 'VM één', add: 'vm.example.com', port: '443', id: '00000000-0000-4000-8000-000000000001' })).toString('base64');
		await press(page, '#tovrask-import');
		await page.waitForSelector('#tovrask-import-links');
		await page.$eval('#tovrask-import-links', (n, v) => { n.value = v; }, [
			'vless://00000000-0000-4000-8000-0000000000e1@e1.example.com:443?security=tls#home-vps',
			'not a link', vmess, '', '# a comment', 'hy2://placeholder@hy2.example.com:443?sni=hy2.example.com#HY%20two' ].join('\n'));
		await page.click('#tovrask-import-run');
		await page.waitForSelector('.tovrask-import-done');
		assert.deepEqual(await texts(page, '.tovrask-import-done p'),
			[ '3 nodes added: home-vps (2), VM één, HY two. Save & Apply makes them active.', 'Skipped: line 2: not a vless://, vmess://, trojan://, ss:// or hysteria2:// link.' ]);
		const names = (await gridRows(page, 'node')).map(r => r.name);
		assert.deepEqual(names, [ ...configuredNodes, 'New York #1', 'home-vps (2)', 'VM één', 'HY two' ]);
		assert.equal((await be.run([ 'uci', '-q', 'export', 'xray' ])).out.includes('home-vps (2)'), false, 'nothing is committed');
		assert.deepEqual(page.problems, []);
	} finally {
		await be.revert(SESSION);
		await page.close();
	}
});

// Before the overview's Apply: an apply loads the table anew, with its
// counters at zero and its client sets empty, as on a router.
test('traffic: one row per node with its uses, bars, readable units and names; a failed or hung report is said so', async () => {
	const page = await open(be, 'traffic', '#tovrask-traffic-nodes .tovrask-sized');
	const stats = JSON.parse((await be.run([ '/usr/bin/tovrask', 'stats' ])).out);
	const check = async (id, list, label, key) => {
		const rows = await page.$$eval(`#${id} tr.tr:not(.table-titles):not(.placeholder)`, trs => trs.map(tr => ({
			label: tr.querySelector('td').textContent,
			packets: tr.querySelectorAll('td').length === 3 ? tr.querySelectorAll('td')[1].textContent : null,
			bytes: +tr.querySelector('.tovrask-sized').dataset.bytes,
			shown: tr.querySelector('.cbi-progressbar').title,
			width: parseInt(tr.querySelector('.cbi-progressbar > div').style.width, 10)
		})));
		const max = Math.max(...list.map(e => e[key]));
		assert.deepEqual(rows, list.map(e => ({ label: label(e), packets: key === 'total' ? null : count(e.packets),
			bytes: e[key], shown: bytes(e[key]), width: Math.round(100 * e[key] / max) })), id);
	};
	// A node in a group, named by a chain hop and standing alone is one row:
	// its outbounds summed, its uses named; the chain's hops carry the node's
	// name, never a tag; the loop between the hops is not a node.
	const tag = t => stats.nodes.find(n => n.tag === t);
	const sum = (...tags) => tags.map(tag).reduce((a, n) => ({ uplink: a.uplink + n.uplink, downlink: a.downlink + n.downlink, total: a.total + n.total }),
		{ uplink: 0, downlink: 0, total: 0 });
	assert.ok(tag('socks_double-hop_L1') && tag('c_double-hop_L2_DE--1'), 'the fixture has traffic of a chain');
	// Largest first.
	const perNode = [
		{ name: 'direct', uses: '', ...sum('direct') },
		{ name: 'DE #1', uses: 'group auto; hop 2 of chain double-hop (group:auto)', ...sum('g_auto_DE--1', 'c_double-hop_L2_DE--1') },
		{ name: 'home-vps', uses: 'group manual; hop 1 of chain double-hop (node:home-vps); named by rules or chains',
			...sum('c_double-hop_L1_home-vps', 'g_manual_home-vps', 'node_home-vps') },
		{ name: 'NL #2', uses: 'group auto', ...sum('g_auto_NL--2') }
	].sort((a, b) => b.total - a.total);
	await check('tovrask-traffic-nodes', perNode, n => n.name, 'total');
	assert.deepEqual(await texts(page, '#tovrask-traffic-nodes .tovrask-uses'), perNode.map(n => n.uses));
	assert.match(await text(page, '#tovrask-traffic-loops'), /^Not listed: the loops between the hops of a chain, .*\(socks_double-hop_L1 94\.00 MiB\)\.$/);
	assert.doesNotMatch(await text(page, '#tovrask-traffic-nodes'), /c_double|socks_|g_auto|node_/);
	await check('tovrask-traffic-clients', stats.clients.concat(stats.clients6), c => c.ip, 'bytes');
	// Counters carry the rule's name as it stands in the settings.
	await check('tovrask-traffic-rules', stats.rules, r => ({ kids_tablet: 'kids-tablet', tablet_videos: 'tablet-videos', games_direct: 'games-direct' })[r.name] ?? r.name, 'bytes');
	await check('tovrask-traffic-inbounds', stats.inbounds, r => r.name, 'bytes');
	assert.deepEqual(stats.rules.map(r => r.name), [ 'games_direct', 'kids_tablet', 'tablet_videos' ]);
	const descr = await texts(page, '.cbi-section-descr');
	assert.match(descr[0], /since xray last started/);
	assert.ok(descr.slice(1).every(d => /since it was last loaded/.test(d)), descr.join('\n'));

	// The report fails: the page names the command and its error, and keeps
	// the last answer, marked as old.
	// Its words are shown as text, whatever they hold.
	const words = 'error: out of memory <img src=x onerror="window.__xss=2">';
	await be.fault({ stats: { exit: 1, stderr: words + '\n' } });
	await waitText(page, '#tovrask-traffic-note', /“tovrask stats” failed:/, 15000);
	assert.equal(await text(page, '#tovrask-traffic-note pre'), words);
	assert.equal(await page.evaluate(() => window.__xss), undefined);
	assert.match(await text(page, '#tovrask-traffic-note .tovrask-old'), /last answer, from \d\d:\d\d:\d\d/);
	await shot(page, 'state-traffic-failed');
	assert.equal((await tableRows(page, 'tovrask-traffic-nodes')).length, perNode.length);
	// A report that hangs: said after the page's own limit.
	await be.fault({ stats: { sleep: 40 } });
	await waitText(page, '#tovrask-traffic-note', /“tovrask stats” failed: ?no answer within 15 s/, 30000);
	await be.fault({});
	await page.waitForFunction(() => !document.querySelector('#tovrask-traffic-note .tovrask-failure'), { timeout: 45000 });
	await page.close();
});

test('nodes: a failed report names the command and its error instead of an empty table', async () => {
	await be.breakUci(true);
	try {
		const want = (await be.run([ '/usr/bin/tovrask', 'nodes' ])).err.trim();
		assert.match(want, /^error: /);
		const page = await open(be, 'nodes', '#tovrask-nodes-failure .tovrask-failure');
		assert.equal(await text(page, '#tovrask-nodes-failure strong'), '“tovrask nodes” failed:');
		assert.equal(await text(page, '#tovrask-nodes-failure pre'), want);
		assert.equal(await text(page, '#tovrask-nodes tr.placeholder'), 'No data: the nodes report failed.');
		await shot(page, 'state-nodes-failed');
		await page.close();
	} finally {
		await be.breakUci(false);
	}
});

// LuCI batches the calls of one tick into one request, which answers when
// the slowest call does: no page may wait for a report before it shows.
test('pages render from the settings while the reports hang, and say which report did not answer in its time', async () => {
	await be.fault({ status: { sleep: 600 }, nodes: { sleep: 600 } });
	try {
		for (const [ view, ready ] of [ [ 'rules', '#tovrask-explain-run' ], [ 'subscriptions', '.tovrask-node-counts' ], [ 'globals', '#cbi-xray-globals' ] ]) {
			const page = await open(be, view, ready);
			assert.deepEqual(page.problems, [], view);
			await page.close();
		}
		let page = await open(be, 'nodes', '#cbi-xray-node .cbi-section-table-row');
		assert.match(await text(page, '#tovrask-nodes-failure'), /^Asking the router for its nodes \(at most 15 s\)…$/);
		await waitText(page, '#tovrask-nodes-failure', /“tovrask nodes” failed: ?no answer within 15 s/, 40000);
		await waitText(page, '#tovrask-confirm', /Whether new settings wait for confirmation is not known: “tovrask status” failed: no answer within 15 s/, 40000);
		await shot(page, 'state-nodes-hung');
		assert.deepEqual(page.problems, []);
		await page.close();
		page = await open(be, 'overview', '#tovrask-actions');
		assert.match(await text(page, '#tovrask-status'), /^Asking the router for its status \(at most 15 s\)…$/);
		await waitText(page, '#tovrask-status-failure', /“tovrask status” failed: ?no answer within 15 s/, 40000);
		assert.deepEqual(page.problems, []);
		await page.close();
	} finally {
		await be.fault({});
	}
});

test('rules: listed in the order they take effect, fitting the width; Explain says what was asked and where it goes', async () => {
	const page = await open(be, 'rules', '#tovrask-explain-run');
	// Once the doctor has answered: its words stand in the rows.
	await page.waitForFunction(() => !document.querySelector('[data-check-cell] .spinning'), { timeout: 30000 });
	const rules = await gridRows(page, 'rule');
	assert.deepEqual(rules.map(r => [ r.order, r.name ]), [ [ '10', 'kids-tablet' ], [ '12', 'games-direct' ], [ '15', 'tablet-videos' ],
		[ '20', 'streaming' ], [ '30', 'banking' ], [ '1000', 'default' ] ]);
	// The global kill switch is said once, a rule's own where it has one.
	const findings = JSON.parse((await be.run([ '/usr/bin/tovrask', 'check', '--json' ])).out).filter(f => /^rule "/.test(f.where));
	assert.deepEqual(findings.map(f => [ f.where, f.code ]), [ [ 'rule "games-direct"', 'shadowed-rule' ] ]);
	assert.deepEqual(rules.map(r => r._action), [ 'blocked by the egress “drop”', `out directly (target direct) WARNING ${findings[0].message}`, 'blocked (target block)',
		'through group:manual', 'through chain:double-hop kill switch: closed', 'through group:auto' ]);
	assert.equal(await page.$eval('[data-check-cell="games-direct"] [data-level]', n => n.dataset.level), 'warning');
	assert.match(await text(page, '#cbi-xray .cbi-map-descr'), /The kill switch of every rule is the global one, as global \(closed\), unless the rule sets its own\./);
	assert.equal(rules[0]._match, 'from 192.168.1.50 to domain:games.example.com');
	assert.equal(rules[5]._match, 'all traffic');


	// Each with the rule that fixtures/router.uci gives it, and where that
	// rule sends it.
	// A rule for a device by its MAC address needs the device's MAC
	// address; without it, the program says which rule it passed over.
	const mac = 'aa:bb:cc:00:00:50';
	const passed = 'rule "tablet-videos" passed over: device sources need the device\'s MAC address or interface (--mac, --iface)';
	const cases = [
		[ '192.168.1.50', 'games.example.com', '', '', 'kids-tablet', 'blocked by the egress “drop”', null, [] ],
		[ '192.168.1.20', 'bank.example.com', 'tcp', '', 'banking', 'through chain:double-hop', null, [] ],
		[ '192.168.1.20', 'example.org', '', '', 'default', 'through group:auto', null, [] ],
		[ 'kids-tablet', 'games.example.com', 'udp', '', 'default', 'through group:auto', /“kids-tablet” is not an IP address/, [] ],
		[ '192.168.1.77', 'videos.example.com', '', mac, 'tablet-videos', 'blocked (target block)', null, [] ],
		[ '192.168.1.77', 'videos.example.com', '', '', 'default', 'through group:auto', null, [ passed ] ]
	];
	for (const [ src, dst, proto, device, rule, goes, note, passedOver ] of cases) {
		const argv = [ '/usr/bin/tovrask', 'explain', src, dst, ...(proto ? [ '--proto', proto ] : []), ...(device ? [ '--mac', device ] : []) ];
		const want = JSON.parse((await be.run(argv)).out);
		await page.$eval('#tovrask-explain-src', (n, v) => { n.value = v; }, src);
		await page.$eval('#tovrask-explain-dst', (n, v) => { n.value = v; }, dst);
		await page.$eval('#tovrask-explain-mac', (n, v) => { n.value = v; }, device);
		await page.select('#tovrask-explain-proto', proto);
		await page.$eval('#tovrask-explain-result', n => n.replaceChildren());
		await press(page, '#tovrask-explain-run');
		await page.waitForSelector('#tovrask-explain-result .tovrask-explain-rule', { timeout: 10000 });
		const got = Object.fromEntries(await page.$$eval('#tovrask-explain-result td[class*="tovrask-explain-"]',
			tds => tds.map(td => [ td.className.match(/tovrask-explain-(\w+)/)[1], td.textContent ])));
		const kill = { default: 'as global (closed)', closed: 'closed', open: 'open' }[want.kill];
		assert.deepEqual(got, { rule: want.matched_rule, decision: goes, kill, proto: proto || 'any' }, `${src} -> ${dst}`);
		assert.equal(got.rule, rule, `${src} -> ${dst}`);
		assert.equal(await text(page, '.tovrask-explain-asked'), `From ${src}${device ? ` (device ${device})` : ''} to ${dst}, protocol ${proto || 'any'}:`);
		const notes = await texts(page, '.tovrask-explain-note');
		assert.deepEqual(notes.map(n => note ? note.test(n) : n), note ? [ true ] : [], `${src}: ${notes}`);
		assert.deepEqual(await texts(page, '.tovrask-explain-passed'), passedOver, `${src} -> ${dst}`);
	}
	// What would pass for an option of the program is not sent.
	await page.$eval('#tovrask-explain-src', n => { n.value = '--proto'; });
	await page.$eval('#tovrask-explain-mac', n => { n.value = 'not-a-mac'; });
	await press(page, '#tovrask-explain-run');
	await waitText(page, '#tovrask-explain-result', /^Not usable as given: source, MAC address\.$/);
	await page.$eval('#tovrask-explain-mac', n => { n.value = ''; });
	await shot(page, 'state-rules-explain');

	// Dragged into another order, the rules' orders follow the rows: the
	// catch-all rule dragged above the first.
	await page.evaluate(() => {
		const rows = [ ...document.querySelectorAll('#cbi-xray-rule tr.cbi-section-table-row') ];
		const from = rows[rows.length - 1], to = rows[0], dt = new DataTransfer();
		from.querySelector('.drag-handle').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		from.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
		to.dispatchEvent(new DragEvent('dragenter', { bubbles: true, dataTransfer: dt }));
		to.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt, clientY: to.getBoundingClientRect().top + 1 }));
		to.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
		from.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: dt }));
	});
	assert.deepEqual((await gridRows(page, 'rule')).map(r => [ r.order, r.name ]), [ [ '0', 'default' ], [ '10', 'kids-tablet' ], [ '12', 'games-direct' ],
		[ '15', 'tablet-videos' ], [ '20', 'streaming' ], [ '30', 'banking' ] ]);
	assert.equal(await page.evaluate(sid => L.require('uci').then(uci => uci.get('xray', sid, 'order')), rules.find(r => r.name === 'default').sid), '0');
	// As few orders as possible change; where none fits, all are numbered anew.
	const follow = await page.evaluate(cases => L.require('view.tovrask.rules').then(V => cases.map(c => V.followRows(c))), [
		[ 1000, 10, 20, 30 ], [ 20, 30, 1000, 10 ], [ 10, 30, 20 ], [ 10, 30, 11, 20 ], [ 10, 10 ], [] ]);
	assert.deepEqual(follow, [ [ 0, 10, 20, 30 ], [ 20, 30, 1000, 1010 ], [ 10, 30, 40 ], [ 10, 20, 30, 40 ], [ 10, 20 ], [] ]);

	// The edit dialog offers the router's DHCP clients as sources.
	await press(page, '#cbi-xray-rule .cbi-button-edit');
	await page.waitForSelector('.modal [data-name="src"]');
	const offered = await page.$$eval('.modal [data-name="src"] li[data-value]', li => li.map(l => l.dataset.value));
	for (const v of [ '192.168.1.50', 'AA:BB:CC:00:00:50', '192.168.1.20', 'fd00::20' ])
		assert.ok(offered.includes(v), `${v} among ${offered}`);
	assert.deepEqual(page.problems, []);
	await page.close();
});

// The server fails: one line says that the fetch failed, and why (the
// program adds a count of the failures).
test('subscriptions: a failed fetch is one line that says why', async () => {
	const routes = JSON.parse(await be.read('/tmp/subserver/routes.json'));
	await be.write('/tmp/subserver/routes.json', JSON.stringify(Object.fromEntries(Object.entries(routes).map(([ k, r ]) => [ k, { ...r, status: 503 } ]))));
	const page = await open(be, 'subscriptions', '#cbi-xray-subscription');
	try {
		await page.waitForSelector('button.tovrask-sub-update[data-sub="provider-a"]');
		await press(page, 'button.tovrask-sub-update[data-sub="provider-a"]');
		const notice = () => page.$$eval('#maincontent > .alert-message', ns => ns.filter(n => n.querySelector('h4')?.textContent === 'Subscription update failed')
			.map(n => [ ...n.querySelectorAll('p, li, pre') ].map(e => e.textContent.trim())));
		await page.waitForFunction(() => [ ...document.querySelectorAll('#maincontent > .alert-message h4') ].some(h => h.textContent === 'Subscription update failed'), { timeout: 40000 });
		assert.deepEqual(await notice(), [ [ 'provider-a: the fetch failed: HTTP 503' ] ]);
		// The row keeps the program's record of it until an update succeeds.
		const last = JSON.parse((await be.run([ '/usr/bin/tovrask', 'sub', 'show', 'provider-a' ])).out)[0].last_error;
		assert.match(last, /HTTP 503/);
		await waitText(page, '[data-sub-cell="nodes"][data-sub="provider-a"] .tovrask-last-error', new RegExp(`^last update failed \\d+ s ago: ${last.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
		await shot(page, 'state-subscriptions-failed');
		assert.deepEqual(page.problems, []);
	} finally {
		await page.close();
		await be.write('/tmp/subserver/routes.json', JSON.stringify(routes));
	}
});

// An update with the router's real command and subscription server.
test('subscriptions: usage from the cache; Update now says what changed', async () => {
	let page = await open(be, 'subscriptions', '.tovrask-node-counts');
	try {
		const counts = await page.$$eval('.tovrask-node-counts', n => n.map(s => [ +s.dataset.current, +s.dataset.stale ]));
		const stale = cache.nodes.filter(n => n.stale).length;
		assert.deepEqual(counts, [ [ cache.nodes.length - stale, stale ] ]);
		assert.equal(await text(page, '[data-sub-cell="nodes"][data-sub="provider-b"]'), 'not fetched yet');
		const u = cache.userinfo;
		const used = (u.upload + u.download) / 2 ** 30, total = u.total / 2 ** 30;
		const bar = await page.$eval('.tovrask-usage .cbi-progressbar', n => [ n.title, parseInt(n.firstChild.style.width, 10) ]);
		assert.deepEqual(bar, [ `${used.toFixed(2)} GiB / ${total.toFixed(2)} GiB`, Math.round(100 * used / total) ]);
		assert.equal(await page.$eval('.tovrask-usage', n => n.dataset.level), 'ok');
		const day = new Date(u.expire * 1000).toISOString().slice(0, 10);
		assert.deepEqual(await texts(page, '.tovrask-expire'), [ `${u.expire * 1000 > Date.now() ? 'expires' : 'expired'} ${day}` ]);
		assert.equal((await texts(page, '.tovrask-age')).length, 1);
		// Names keep to one line.
		assert.equal(await page.$eval('#cbi-xray-subscription td[data-name="name"]', td => getComputedStyle(td).whiteSpace), 'nowrap');

		// The disabled subscription offers no update.
		const rows = await gridRows(page, 'subscription');
		assert.deepEqual(rows.map(r => r._update), [ 'Update now', 'disabled' ]);
		assert.deepEqual(await page.$$eval('td[data-name="_update"] button', b => b.map(n => n.dataset.sub)), [ 'provider-a' ]);

		// Update now: the job runs the real command; the notice says what
		// changed in the table's words, and when the nodes take effect.
		await press(page, 'button.tovrask-sub-update[data-sub="provider-a"]');
		await page.waitForSelector('.alert-message .tovrask-sub-done, .alert-message .tovrask-sub-error', { timeout: 40000 });
		const job = await be.run([ 'cat', '/var/run/tovrask-luci/sub-update.rc', '/var/run/tovrask-luci/sub-update.err' ]);
		assert.equal(job.out.split('\n')[0], '0', `the update succeeded: ${job.out}`);
		const saved = JSON.parse(await be.read('/etc/xray/subs/provider-a.json'));
		const now = [ saved.nodes.filter(n => !n.stale).length, saved.nodes.filter(n => n.stale).length ];
		await waitText(page, '[data-sub-cell="nodes"][data-sub="provider-a"] .tovrask-node-counts', new RegExp(`^${now[0]} current, ${now[1]} stale$`));
		// The format of the body, as `sub show` tells it.
		const shown = JSON.parse((await be.run([ '/usr/bin/tovrask', 'sub', 'show', 'provider-a' ])).out)[0];
		assert.equal(await text(page, '[data-sub-cell="nodes"][data-sub="provider-a"] .tovrask-format'), `(${shown.format})`);
		const fp = c => new Map(c.nodes.map(n => [ n.fingerprint, n.stale ]));
		const was = fp(cache), is = fp(saved);
		const added = [ ...is.keys() ].filter(k => !was.has(k)).length, removed = [ ...was.keys() ].filter(k => !is.has(k)).length;
		const staled = [ ...is ].filter(([ k, s ]) => s && was.has(k) && !was.get(k)).length;
		assert.deepEqual(await texts(page, '.tovrask-sub-done li'),
			[ `provider-a: ${added} added, ${removed} removed, ${staled} became stale; now ${now[0]} current, ${now[1]} stale` ]);
		assert.match(await text(page, '.tovrask-sub-done'), /The nodes take effect at the next Apply\./);
		assert.equal(await page.$eval('#tovrask-sub-apply', b => b.disabled), false, 'Apply now is offered');
		await shot(page, 'state-subscriptions-updated');
		assert.equal(await page.$('.tovrask-sub-error'), null);
		assert.deepEqual(page.problems, []);
		await page.close();

		// Near the quota, the bar says so; what the body held but gave no
		// node is said with its reasons.
		await be.write('/etc/xray/subs/provider-a.json', JSON.stringify({ ...cache, userinfo: { ...u, total: Math.round((u.upload + u.download) / 0.9) },
			format: 'clash', skipped: { 'transport h2 removed': 1, 'unsupported type tuic': 2 }, ignored: 4 }));
		page = await open(be, 'subscriptions', '.tovrask-usage');
		assert.equal(await page.$eval('.tovrask-usage', n => n.dataset.level), 'near');
		assert.equal(await text(page, '[data-sub-cell="nodes"][data-sub="provider-a"] .tovrask-format'), '(clash)');
		assert.equal(await text(page, '[data-sub-cell="nodes"][data-sub="provider-a"] .tovrask-skipped'),
			'skipped 3: transport h2 removed 1, unsupported type tuic 2; 4 entries that are not proxies');
		assert.notEqual(await page.$eval('.tovrask-usage .cbi-progressbar > div', n => getComputedStyle(n).backgroundColor),
			await page.evaluate(() => { const d = document.createElement('div'); d.className = 'cbi-progressbar'; d.appendChild(document.createElement('div')); document.body.appendChild(d); return getComputedStyle(d.firstChild).backgroundColor; }));
	} finally {
		await page.close().catch(() => {});
		await restoreCache(be);
	}
});

// The program skips a cache it cannot read: the Subscriptions page must
// still show, say which one, and let the owner update it.
test('an unreadable cache: Subscriptions renders, marks it and updates it; Nodes says whose nodes are missing', async () => {
	await be.write('/etc/xray/subs/provider-a.json', '{"name": "provider-a", "nodes": [ {"name": "DE');
	try {
		// The program's own words for it.
		const word = JSON.parse((await be.run([ '/usr/bin/tovrask', 'sub', 'show', 'provider-a' ])).out)[0].cache_error;
		assert.match(word, /^unreadable: /);
		let page = await open(be, 'subscriptions', '#cbi-xray-subscription');
		await waitText(page, '[data-sub-cell="nodes"][data-sub="provider-a"]', new RegExp(`^cache ${word}$`));
		assert.equal(await page.$eval('button.tovrask-sub-update[data-sub="provider-a"]', b => b.disabled), false, 'Update now is offered');
		await shot(page, 'state-subscriptions-unreadable');
		assert.deepEqual(page.problems, []);
		await page.close();

		page = await open(be, 'nodes', READY.nodes);
		await waitText(page, '#tovrask-nodes-missing li[data-sub="provider-a"]', new RegExp(`^No nodes from provider-a: cache ${word}\\.$`));
		assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), configuredNodes);
		await page.close();

		page = await open(be, 'subscriptions', '[data-sub-cell="nodes"][data-sub="provider-a"] [data-cache]');
		await press(page, 'button.tovrask-sub-update[data-sub="provider-a"]');
		await waitText(page, '[data-sub-cell="nodes"][data-sub="provider-a"] .tovrask-node-counts', /^\d+ current, 0 stale$/, 40000);
		assert.deepEqual(page.problems, []);
		await page.close();
	} finally {
		await restoreCache(be);
	}
});

// Save stages a change in the session; the Overview says so and applies it
// with the window; another session does not see it; LuCI's own dialog
// applies it the same way.
test('staged changes: the Overview and LuCI\'s own Save & Apply apply them with the window', async () => {
	const ro = await launch(RO_SESSION);
	const exportBefore = (await be.run([ 'uci', '-q', 'export', 'xray' ])).out;
	let page = await open(be, 'globals', 'input[id="widget.cbid.xray.main.confirm_timeout"]');
	await page.type('input[id="widget.cbid.xray.main.confirm_timeout"]', '45');
	await press(page, '.cbi-page-actions .cbi-button-save');
	// LuCI also writes the defaults of switches not yet set (ipv6 here).
	await waitText(page, '#indicators [data-indicator="uci-changes"]', /^Unsaved Changes: \d+$/);
	const staged = +(await text(page, '#indicators [data-indicator="uci-changes"]')).split(': ')[1];
	assert.equal((await be.run([ 'uci', '-q', 'export', 'xray' ])).out, exportBefore, 'Save commits nothing');
	await page.close();

	page = await open(be, 'overview', '#tovrask-status tr');
	await waitText(page, '#tovrask-staged', new RegExp(`This session has ${staged} changes? to the proxy settings that are saved but not applied`));
	assert.equal(await page.$eval('#tovrask-apply', b => b.disabled), false, 'Apply takes the changes along');
	assert.equal(await text(page, '#tovrask-apply'), `Apply ${staged} changes`);
	await shot(page, 'state-overview-staged');

	const other = await open(be, 'overview', '#tovrask-status tr', ro);
	await sleep(1000);
	assert.equal(await text(other, '#tovrask-staged'), '', 'another session does not see them');
	await other.close();

	// The dialog of Unsaved Changes says what its Save & Apply does here.
	await press(page, '#tovrask-review');
	await waitText(page, '.modal .uci-change-list', /uci set xray\.main\.confirm_timeout='45'/);
	assert.match(await text(page, '.modal #tovrask-review-note'), /with tovrask's confirmation window of 45 s/);
	await page.click('.modal .cbi-dropdown.cbi-button-positive > ul > li[display]');
	await page.waitForSelector('#tovrask-countdown', { timeout: 30000 });
	const left = +(await page.$eval('#tovrask-countdown', n => n.dataset.seconds));
	assert.ok(left > 30 && left <= 45, `countdown starts near 45, at ${left}`);
	assert.equal((await be.read('/var/run/xray/pending-apply')).split('\n')[0], '45');
	assert.match((await be.run([ 'uci', '-q', 'export', 'xray' ])).out, /option confirm_timeout '45'/);
	await waitText(page, '#tovrask-staged', /^$/);
	await page.waitForFunction(() => !document.querySelector('#indicators [data-indicator="uci-changes"]'), { timeout: 10000 });
	assert.match(await text(page, '#tovrask-apply-help'), /waits 45 s/);
	await press(page, '#tovrask-keep');
	await page.waitForFunction(() => !document.querySelector('#tovrask-countdown'), { timeout: 10000 });
	assert.deepEqual(page.problems, []);
	await page.close();

	page = await open(be, 'globals', 'input[id="widget.cbid.xray.main.confirm_timeout"]');
	assert.match(await text(page, '[data-name="confirm_timeout"] .cbi-value-description'), /Seconds, 10 to 3600, that every apply of these pages waits/);
	// Marks and tables are advanced settings.
	assert.equal(await page.$eval('[data-name="fwmark_base"]', n => n.closest('[data-tab]').dataset.tab), 'advanced');
	await page.close();
});

test('overview: Apply with the configured window; every page counts down in minutes and seconds; notices go away; Roll back asks and says what happened', async () => {
	let page = await open(be, 'overview', '#tovrask-status tr');
	const status = JSON.parse((await be.run([ '/usr/bin/tovrask', 'status' ])).out);
	const badges = await page.$$eval('#tovrask-status tr[data-key] span[data-ok]',
		spans => Object.fromEntries(spans.map(s => [ s.closest('tr').dataset.key, s.dataset.ok === '1' ])));
	for (const key of [ 'enabled', 'xray_up', 'api_up', 'nft_loaded', 'run_json', 'last_good' ])
		assert.equal(badges[key], status[key], key);
	assert.equal(badges.drift, !status.drift, 'drift');
	assert.equal(await text(page, '#tovrask-status tr[data-key="counts"] td:last-child'),
		'1 inbound, 2 groups, 1 chain, 6 rules; DNS mode nftset; kill switch closed; API port 10853');
	// The node each group's balancer uses now.
	await waitText(page, '#tovrask-groups tr[data-group="auto"] .tovrask-group-using', /^DE #1$/, 20000);
	assert.equal(await text(page, '#tovrask-groups tr[data-group="manual"] .tovrask-group-using'), 'none chosen by its balancer (yet)');

	await press(page, '#tovrask-apply');
	await page.waitForSelector('#tovrask-countdown', { timeout: 20000 });
	const left = +(await page.$eval('#tovrask-countdown', n => n.dataset.seconds));
	assert.ok(left > 30 && left <= 45, `countdown starts near 45, at ${left}`);
	assert.match(await page.$eval('#tovrask-countdown', n => n.textContent), /^\d{1,2} s$/);
	assert.equal((await be.read('/var/run/xray/pending-apply')).split('\n')[0], '45');
	await page.waitForFunction(() => document.querySelector('#tovrask-apply').disabled, { timeout: 5000 });
	await page.close();

	// The other pages show the countdown too, and keep the settings.
	page = await open(be, 'nodes', '#tovrask-countdown', browser, PHONE);
	await shot(page, 'state-nodes-countdown-390');
	assert.equal(await page.$eval('#tovrask-keep', b => b.disabled), false);
	assert.equal(await page.$eval('#tovrask-rollback-now', b => b.disabled), false, 'Roll back beside Keep');
	await page.close();
	page = await open(be, 'rules', '#tovrask-countdown');
	// A save renders the form anew; the countdown stays.
	await press(page, '.cbi-page-actions .cbi-button-save');
	await sleep(1500);
	assert.ok(await page.$('#tovrask-countdown'), 'the countdown outlives a save');
	await press(page, '#tovrask-keep');
	await page.waitForFunction(() => !document.querySelector('#tovrask-countdown') &&
		document.querySelector('#tovrask-confirm').textContent === '', { timeout: 10000 });
	assert.equal((await be.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 1, 'confirm removed the marker');
	// The notice that says so goes away by itself.
	assert.ok(await page.$('.tovrask-kept'));
	await page.waitForFunction(() => !document.querySelector('.tovrask-kept'), { timeout: 30000 });
	await sleep(3500);
	assert.equal(await page.$eval('#tovrask-confirm', n => n.textContent), '', 'the banner stays clear through the polls');
	assert.deepEqual(page.problems, []);
	await page.close();

	// Roll back asks first; Cancel leaves the router alone.
	page = await open(be, 'overview', '#tovrask-status tr');
	await page.waitForFunction(() => !document.querySelector('#tovrask-rollback').disabled, { timeout: 10000 });
	const rollbacks = async () => (await be.sources()).filter(s => s.argv[0] === 'rollback').length;
	const before = await rollbacks();
	await press(page, '#tovrask-rollback');
	await waitText(page, '.modal', /Return now to the settings that were active before the last Apply\?/);
	await shot(page, 'state-overview-rollback-prompt');
	await page.$$eval('.modal button', bs => bs.find(b => b.textContent === 'Cancel').click());
	await sleep(1000);
	assert.equal(await rollbacks(), before);
	await press(page, '#tovrask-rollback');
	await page.waitForSelector('#tovrask-rollback-confirm');
	await page.click('#tovrask-rollback-confirm');
	await waitText(page, '#maincontent', /The previous settings are active again, and saved again as they were then\./, 20000);
	assert.equal(await rollbacks(), before + 1);
	assert.equal((await be.run([ 'cmp', '/etc/xray/run.json', '/etc/xray/last-good.json' ])).rc, 0, 'run.json is the recorded one');
	assert.deepEqual(page.problems, []);
	await page.close();
});

// The core crashes: the kernel's kill switch blocks what it would have
// taken, and the Overview says so, plainly; it comes back, and so does the
// interception.
test('overview: the core\'s state, and what LAN traffic meets while the core does not run', async () => {
	const page = await open(be, 'overview', '#tovrask-status tr[data-key="core"]');
	try {
		assert.equal(await text(page, '#tovrask-status tr[data-key="core"] td:last-child'), 'running');
		assert.equal(await page.$eval('#tovrask-status tr[data-key="intercepting"] [data-ok]', n => n.dataset.ok), '1');
		assert.equal(await text(page, '#tovrask-path'), '');
		await be.core('failed');
		await waitText(page, '#tovrask-path', /^The core is not running: LAN traffic is blocked \(kill switch\)$/, 20000);
		assert.equal(await text(page, '#tovrask-status tr[data-key="core"] td:last-child'), 'not running: procd gave up after it crashed repeatedly');
		assert.equal(await page.$eval('#tovrask-status tr[data-key="intercepting"] [data-ok]', n => n.dataset.ok), '0');
		await shot(page, 'state-overview-core-down');
		await be.core('respawning');
		await waitText(page, '#tovrask-status tr[data-key="core"] td:last-child', /^not running: procd restarts it$/, 20000);
		assert.deepEqual(page.problems, []);
	} finally {
		await be.core('running');
	}
	await waitText(page, '#tovrask-path', /^$/, 20000);
	await page.close();
});

// The configuration doctor: its findings on the Overview, errors first,
// again on request; the core's version among them.
test('overview: the doctor\'s findings, errors first, and Re-check; the core\'s version', async () => {
	const page = await open(be, 'overview', '#tovrask-findings');
	try {
		const findings = () => page.$$eval('#tovrask-findings li', lis => lis.map(li => [ li.dataset.level, li.dataset.code ]));
		const want = JSON.parse((await be.run([ '/usr/bin/tovrask', 'check', '--json' ])).out);
		assert.deepEqual(await findings(), want.filter(f => f.code !== 'core-version').map(f => [ f.level, f.code ]));
		await waitText(page, '#tovrask-status tr[data-key="core_version"]', new RegExp(`^Core version${want.find(f => f.code === 'core-version').message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
		assert.ok(!want.some(f => f.level === 'error'), 'the fixture router has no error');
		// The core refuses the configuration: an error, first; `check` says so
		// with its exit status 1.
		await be.xrayTest(23, 'main: failed to load config: bad outbound');
		const refused = await be.run([ '/usr/bin/tovrask', 'check', '--json' ]);
		assert.equal(refused.rc, 1);
		await press(page, '#tovrask-recheck');
		await page.waitForFunction(() => document.querySelector('#tovrask-findings li')?.dataset.level === 'error', { timeout: 30000 });
		assert.deepEqual(await findings(), JSON.parse(refused.out).filter(f => f.code !== 'core-version').map(f => [ f.level, f.code ]));
		const levels = (await findings()).map(([ l ]) => l);
		assert.deepEqual(levels, [ ...levels ].sort((a, b) => [ 'error', 'warning', 'info' ].indexOf(a) - [ 'error', 'warning', 'info' ].indexOf(b)), 'errors first');
		assert.match(await text(page, '.tovrask-check-summary'), /^1 error, \d+ warnings?, \d+ notes?\.$/);
		await shot(page, 'state-overview-check');
		assert.deepEqual(page.problems, []);
	} finally {
		await be.xrayTest(null);
		await page.close();
	}
});

test('the countdown in minutes and seconds, of every length a window may have', async () => {
	const page = await open(be, 'globals', '#view .cbi-map');
	assert.deepEqual(await inPage(page, tv => [ 1, 59, 60, 61, 1796, 3600 ].map(s => tv.minutesSeconds(s))),
		[ '1 s', '59 s', '1 min 00 s', '1 min 01 s', '29 min 56 s', '60 min 00 s' ]);
	await page.close();
});

// An edit on a page, with the page's own Save & Apply: the change goes
// live, what was live before is what Roll back returns to, and procd's
// reload trigger (a reconcile a second after the commit) leaves the window
// as it is.
test('every edit goes live under the confirmation window: a rule switched off with Save & Apply, and rolled back', async () => {
	const runJson = () => be.read('/etc/xray/run.json');
	const streaming = text => JSON.parse(text).routing.rules.some(r => (r.domain || []).includes('domain:video.example.com'));
	assert.ok(streaming(await runJson()), 'the streaming rule is live');
	const settingsBefore = await be.read('/etc/config/xray');
	const page = await open(be, 'rules', '#tovrask-explain-run');
	const sid = (await gridRows(page, 'rule')).find(r => r.name === 'streaming').sid;
	await press(page, `tr[data-sid="${sid}"] td[data-name="enabled"] input[type="checkbox"]`);
	await press(page, '.cbi-page-actions .cbi-button-apply');
	await page.waitForSelector('#tovrask-countdown', { timeout: 30000 });
	const left = +(await page.$eval('#tovrask-countdown', n => n.dataset.seconds));
	const configured = +((await be.run([ 'uci', '-q', 'export', 'xray' ])).out.match(/option confirm_timeout '(\d+)'/)?.[1] ?? 60);
	assert.ok(left > configured - 15 && left <= configured, `the configured window of ${configured} s, at ${left}`);
	assert.ok(!streaming(await runJson()), 'the change is live');
	assert.ok(streaming(await be.read('/etc/xray/last-good.json')), 'what was live before is recorded');
	assert.match((await be.run([ 'uci', '-q', 'export', 'xray' ])).out, /option name 'streaming'\n\toption order '20'[^]*?option enabled '0'/);
	// The commit and the apply travelled in one request, in that order.
	assert.ok((await be.batches()).some(b => b.indexOf('uci.commit xray') >= 0 &&
		/^file\.exec \/usr\/bin\/tovrask apply --confirm \d+$/.test(b[b.indexOf('uci.commit xray') + 1])),
		JSON.stringify((await be.batches()).filter(b => b.some(c => /commit|apply/.test(c)))));
	// The reload trigger's reconcile comes after the apply and keeps the window.
	const calls = async () => (await be.sources()).map(s => s.argv.slice(0, 2).join(' '));
	const after = (await calls()).lastIndexOf('apply --confirm');
	for (let i = 0; i < 100 && !(await calls()).slice(after).includes('reconcile'); i++)
		await sleep(200);
	assert.ok((await calls()).slice(after).includes('reconcile'), 'the reload trigger ran');
	assert.equal((await be.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 0, 'the window is still open');
	assert.ok(streaming(await be.read('/etc/xray/last-good.json')), 'and records what was live before');
	await shot(page, 'state-rules-save-apply');

	await press(page, '#tovrask-rollback-now');
	await waitText(page, '#maincontent', /The previous settings are active again, and saved again as they were then\./, 20000);
	assert.ok(streaming(await runJson()), 'Roll back returns to the rule');
	// And saves it again: a reconcile at boot or on a network change would
	// otherwise bring the switched-off rule back without a window.
	assert.equal(await be.read('/etc/config/xray'), settingsBefore, 'the saved settings are back');
	await page.waitForFunction(() => !document.querySelector('#tovrask-countdown'), { timeout: 10000 });
	assert.deepEqual(page.problems, []);
	await page.close();
});

// This theme fades notices with an animation and LuCI waits for a
// transition: a notice must go when dismissed, and the same failure again
// takes the place of the first instead of stacking.
test('notices: Dismiss takes one away; a failure repeated does not stack', async () => {
	await be.fault({ apply: { exit: 1, stderr: 'error: xray -test: exit status 23\n' } });
	const page = await open(be, 'overview', '#tovrask-status tr');
	try {
		await page.waitForFunction(() => !document.querySelector('#tovrask-apply').disabled, { timeout: 10000 });
		const applies = async () => (await be.sources()).filter(s => s.argv[0] === 'apply').length;
		for (let i = 1; i <= 2; i++) {
			const before = await applies();
			// The button is busy while the apply runs.
			await press(page, '#tovrask-apply');
			await page.waitForFunction(() => !document.querySelector('#tovrask-apply').disabled, { timeout: 30000 });
			assert.equal(await applies(), before + 1);
			assert.deepEqual(await page.$$eval('.alert-message h4', hs => hs.filter(h => h.textContent === 'Apply failed').length), 1, `after apply ${i}`);
			assert.equal(await text(page, '#maincontent > .alert-message pre'), 'error: xray -test: exit status 23');
		}
		await page.$$eval('#maincontent > .alert-message button', bs => bs.find(b => b.textContent === 'Dismiss').click());
		await page.waitForFunction(() => ![ ...document.querySelectorAll('.alert-message h4') ].some(h => h.textContent === 'Apply failed'), { timeout: 10000 });
		assert.deepEqual(page.problems, []);
	} finally {
		await page.close();
		await be.fault({});
	}
});

test('read-only login: write buttons disabled, secrets masked, and rpcd refuses it the writes', async () => {
	const ro = await launch(RO_SESSION);
	let page = await open(be, 'overview', '#tovrask-status tr', ro);
	for (const id of [ '#tovrask-apply', '#tovrask-rollback', '#tovrask-switch' ])
		assert.deepEqual(await page.$eval(id, b => [ b.disabled, b.title ]), [ true, 'Your login may only look: this needs write access.' ], id);
	// The session is read-only where it counts: rpcd refuses the command.
	const denied = await page.evaluate(() => L.require('fs').then(fs => fs.exec('/usr/bin/tovrask', [ 'apply', '--confirm', '60' ]))
		.then(() => 'ran', e => e.message));
	assert.equal(denied, 'Permission denied');
	const commit = await page.evaluate(() => L.require('rpc').then(rpc => rpc.declare({ object: 'uci', method: 'commit', params: [ 'config' ] })('xray')));
	assert.equal(commit, 6, 'no commit of the settings');
	await shot(page, 'state-overview-read-only');
	await page.close();

	await be.run([ '/usr/bin/tovrask', 'apply', '--confirm', '60' ]);
	try {
		page = await open(be, 'traffic', '#tovrask-countdown', ro);
		assert.equal(await page.$eval('#tovrask-keep', b => b.disabled), true, 'Keep needs write access');
		assert.equal(await page.$eval('#tovrask-rollback-now', b => b.disabled), true, 'Roll back needs write access');
		await page.close();
	} finally {
		await be.run([ '/usr/bin/tovrask', 'confirm' ]);
	}

	page = await open(be, 'subscriptions', '.tovrask-node-counts', ro);
	assert.deepEqual(await page.$$eval('.tovrask-sub-update', bs => bs.map(b => b.disabled)), [ true, true ]);
	await checkSecrets(page, 'subscription', 'url', subUrls, maskURL, urlSecret);
	await page.close();

	page = await open(be, 'nodes', '#cbi-xray-node td[data-name="_uri"]', ro);
	await checkSecrets(page, 'node', '_uri', nodeUris, maskLink, linkSecret);
	// Read-only: no saving, no adding.
	assert.equal(await page.$eval('.cbi-page-actions .cbi-button-save', b => b.disabled), true);
	assert.equal(await page.$eval('#tovrask-save-apply', b => b.disabled), true);
	assert.equal(await page.$eval('#tovrask-import', b => b.disabled), true);
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('an empty router says what to do first, and a stopped xray how to start it', async () => {
	const empty = await backend([ '--uci', path.join(HERE, 'fixtures/empty.uci') ]);
	const own = await launch();
	let page = await open(empty, 'overview', '#tovrask-status tr', own);
	await page.waitForSelector('#tovrask-next [data-step="nodes"]', { timeout: 15000 });
	assert.deepEqual(await page.$$eval('#tovrask-next [data-step]', n => n.map(s => s.dataset.step)), [ 'nodes', 'rules' ]);
	assert.match(await text(page, '#tovrask-next [data-step="nodes"]'), /No proxy node yet: add a share link under Nodes or a subscription under Subscriptions, then Apply\./);
	assert.match(await text(page, '#tovrask-next [data-step="rules"]'), /with the kill switch closed, everything the proxy intercepts is dropped/);
	assert.equal(await text(page, '#tovrask-status tr[data-key="counts"] td:last-child'),
		'1 inbound, 0 groups, 0 chains, 0 rules; DNS mode nftset; kill switch closed; API port 10853');

	await empty.core('stopped');
	await waitText(page, '#tovrask-status tr[data-key="xray_up"]', /start the service “xray” under System → Startup/, 15000);
	assert.equal(await text(page, '#tovrask-status tr[data-key="core"] td:last-child'), 'not running: its service is stopped');
	assert.equal(await text(page, '#tovrask-path'), 'The core is not running: LAN traffic is blocked (kill switch)');
	await shot(page, 'state-overview-empty-router');

	// The switch: off applies without a window and removes the table.
	assert.equal(await text(page, '#tovrask-path'), 'The core is not running: LAN traffic is blocked (kill switch)');
	assert.equal(await text(page, '#tovrask-switch'), 'Switch off…');
	await press(page, '#tovrask-switch');
	await page.waitForSelector('#tovrask-switch-confirm');
	await page.click('#tovrask-switch-confirm');
	await waitText(page, '#tovrask-status tr[data-key="enabled"]', /Switched off: an apply removes the interception/, 30000);
	assert.match((await empty.run([ 'uci', '-q', 'export', 'xray' ])).out, /option enabled '0'/);
	assert.equal((await empty.run([ 'nft', 'list', 'table', 'inet', 'kelmor' ])).rc, 1, 'the interception is gone');
	assert.equal(await text(page, '#tovrask-switch'), 'Switch on…');
	await page.close();

	// With no rule the program names the default outbound; with the kill
	// switch closed the router drops such traffic, and the page says so.
	page = await open(empty, 'rules', '#tovrask-explain-run', own);
	await page.type('#tovrask-explain-src', '192.168.1.20');
	await page.type('#tovrask-explain-dst', 'example.org');
	await press(page, '#tovrask-explain-run');
	await page.waitForSelector('.tovrask-explain-none');
	assert.equal(await text(page, '.tovrask-explain-none'), 'No rule matches. With the kill switch closed (Globals), the traffic is dropped.');
	await page.close();

	page = await open(empty, 'nodes', '#tovrask-nodes tr.placeholder .tovrask-empty', own);
	assert.equal(await text(page, '#tovrask-nodes tr.placeholder'), 'No nodes yet: add a share link, or a subscription under Subscriptions.');
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('the countdown follows the deadline of the status report, on any page', async () => {
	// Markers put in place by hand: the pages learn of them only through
	// `tovrask status`.
	const marker = text => be.run([ 'sh', '-c', 'mkdir -p /var/run/xray && printf "$0" >/var/run/xray/pending-apply', text ]);
	try {
		// One without a deadline: nothing to count down to.
		await marker('300\\n');
		const page = await open(be, 'globals', '#view .cbi-map');
		await sleep(4000);
		assert.equal(await page.$eval('#tovrask-confirm', n => n.textContent), '');
		const deadline = Math.floor(Date.now() / 1000) + 300;
		await marker(`300\\n${deadline}\\n`);
		await page.waitForSelector('#tovrask-countdown', { timeout: 10000 });
		assert.match(await page.$eval('#tovrask-countdown', n => n.textContent), /^[45] min \d\d s$/);
		const left = +(await page.$eval('#tovrask-countdown', n => n.dataset.seconds));
		assert.ok(left > 280 && left <= 300, `countdown near 300, at ${left}`);
		await be.run([ 'rm', '/var/run/xray/pending-apply' ]);
		await waitText(page, '#tovrask-confirm', /closed elsewhere/, 10000);
		assert.deepEqual(page.problems, []);
		await page.close();
	} finally {
		await be.run([ 'rm', '-f', '/var/run/xray/pending-apply' ]);
	}
});

// Routers with many cached nodes, each of its own (one after the other:
// each runs a nodes report over all of them). The times are figures for
// the log, never conditions: they depend on the machine.
test('nodes: 500 and 2,000 cached nodes: paged, sorted and filtered on the page\'s own rows; the page stays short', async () => {
	const heights = [];
	for (const n of [ 500, 2000 ]) {
		const big = await backend([ '--nodes', String(n) ]);
		const own = await launch();
		const page = await own.newPage();
		try {
			await page.setViewport(PHONE);
			page.problems = [];
			page.on('pageerror', e => page.problems.push(`page error: ${e.message}`));
			let arrived = null;
			page.on('response', r => {
				if (/"params":\["nodes"\]/.test(r.request().postData() || ''))
					arrived = Date.now();
			});
			await page.goto(`${big.base}/cgi-bin/luci/admin/services/tovrask/nodes`);
			await page.waitForSelector(READY.nodes, { timeout: 60000 });
			const rendered = Date.now();
			const total = n + configuredNodes.length + cache.nodes.length;
			assert.equal((await tableRows(page, 'tovrask-nodes')).length, 50, 'one page of rows');
			assert.equal(await text(page, '#tovrask-pager-text'), `Nodes 1–50 of ${total}`);
			assert.equal((await nodeRows(page)).length, 50);
			heights.push(await page.evaluate(() => document.documentElement.scrollHeight));

			const sortMs = await page.evaluate(() => {
				const th = [ ...document.querySelectorAll('#tovrask-nodes th') ].find(t => t.textContent === 'Latency');
				const t0 = performance.now();
				th.click();
				void document.body.offsetHeight;
				return performance.now() - t0;
			});
			const first = await nodeRows(page);
			assert.ok(inOrder(first), 'the first page is in order');
			await press(page, '#tovrask-page-next');
			const second = await nodeRows(page);
			assert.ok(inOrder([ first[first.length - 1], ...second ]), 'and goes on in order on the next');
			assert.equal(await text(page, '#tovrask-pager-text'), `Nodes 51–100 of ${total}`);

			// Down nodes hidden: the servers where nothing listens refuse
			// the probe; every tenth of the generated ones accepts it.
			await press(page, '#tovrask-hide-down');
			assert.equal(await page.$$eval('#tovrask-nodes tbody tr[data-alive="false"]', r => r.length), 0);
			const alive = +(await text(page, '#tovrask-pager-text')).match(/of (\d+)/)[1];
			assert.ok(alive >= n / 10 && alive < total, `${alive} shown of ${total}`);
			console.log(`# nodes page with ${total} nodes: rendered ${arrived ? rendered - arrived : '?'} ms after the report arrived; sorted by latency in ${sortMs.toFixed(1)} ms`);
			assert.deepEqual(page.problems, []);
		} finally {
			await page.close();
			await big.stop();
			backends.splice(backends.indexOf(big), 1);
		}
	}
	// Paged: as tall with 2,000 nodes as with 500.
	assert.ok(Math.abs(heights[1] - heights[0]) < 0.1 * heights[0] && heights[1] < 25000, `page heights ${heights}`);
});

test('overview: without confirmation the router rolls back by itself, and the page says so', async () => {
	await rollback;
});

test('the pages\' reports came from the built binary', async () => {
	const seen = {};
	for (const b of backends)
		for (const s of await b.sources())
			(seen[s.source] ??= new Set()).add(s.argv.filter(a => !/^\d|\./.test(a)).slice(0, 2).join(' '));
	console.log(`# answered by the binary: ${[ ...(seen.binary ?? []) ].sort().join(', ')}`);
	for (const command of [ 'apply --confirm', 'confirm', 'rollback', 'reconcile', 'status', 'nodes', 'node test', 'stats', 'explain', 'sub update' ])
		assert.ok(seen.binary?.has(command), `the pages ran the binary for: ${command}`);
});
