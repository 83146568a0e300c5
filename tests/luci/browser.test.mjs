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

// The read-only login of backend.py.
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
		// Makes the router's tovrask COMMAND fail or hang (fixtures/tovrask).
		fault: faults => post('/test/run', { argv: [ 'python3', '-c',
			'import sys; open("/tmp/luci-faults.json", "w").write(sys.argv[1])', JSON.stringify(faults) ] }),
		async sources() {
			return (await fetch(`${base}/test/sources`)).json();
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
	await page.click('#tovrask-apply');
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

test('every page renders without errors and fits 1280 px and phone width; screenshots of both', async () => {
	fs.mkdirSync(ARTEFACTS, { recursive: true });
	for (const view of VIEWS)
		for (const viewport of [ { width: 1280, height: 900 }, { width: 390, height: 844, isMobile: true, hasTouch: true } ]) {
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

test('nodes: the router\'s nodes; filter, latency colours and sort, tests', async () => {
	const page = await open(be, 'nodes', READY.nodes);
	const report = JSON.parse((await be.run([ '/usr/bin/tovrask', 'nodes' ])).out);

	const rows = await tableRows(page, 'tovrask-nodes');
	assert.deepEqual(rows.map(r => r[0]), [ ...configuredNodes, ...cache.nodes.map(n => n.name) ]);
	for (const [ i, n ] of report.entries()) {
		assert.equal(rows[i][1], n.group || 'configured', `${n.name}: subscription`);
		assert.equal(rows[i][2], n.proto || '-', `${n.name}: protocol`);
		assert.equal(rows[i][3], n.alive ? 'alive' : 'down', `${n.name}: alive`);
		assert.equal(rows[i][5], n.selected ? 'yes' : '', `${n.name}: selected`);
		assert.equal(rows[i][6], `↑ ${bytes(n.uplink)} ↓ ${bytes(n.downlink)}`, `${n.name}: traffic`);
		assert.equal(rows[i][7], n.stale ? 'stale' : '', `${n.name}: stale`);
	}
	assert.ok(rows.some(r => /GiB/.test(r[6])), 'a count of 1 GiB reads 1.00 GiB');
	// A subscription names its nodes: markup in a name is text on the page.
	assert.ok(cache.nodes.some(n => n.name.includes('<img')), 'the fixture has a node name with markup');
	assert.deepEqual(await page.$$eval('#tovrask-nodes img', n => n.length), 0);
	assert.equal(await page.evaluate(() => window.__xss), undefined);

	// Latency: each probe measures anew, so the page's numbers and this
	// report's differ; both put the slow server (a lost first SYN, about
	// 1 s) apart from the others.
	const latency = await page.$$eval('#tovrask-nodes tr.tr:not(.table-titles) td:nth-child(5)', tds => tds.map(td => ({
		value: +td.dataset.value, text: td.textContent, speed: td.querySelector('[data-speed]')?.dataset.speed ?? null,
		cls: td.querySelector('.label')?.className ?? null })));
	for (const [ i, n ] of report.entries()) {
		const l = latency[i];
		if (!n.alive || n.latency_ms === 0) {
			assert.deepEqual([ l.text, l.speed ], [ '-', null ], `${n.name}: no latency`);
			continue;
		}
		const ms = parseInt(l.text, 10);
		assert.equal(l.value, ms, `${n.name}: sorts by its latency`);
		const speed = ms < 150 ? 'fast' : ms < 500 ? 'medium' : 'slow';
		assert.deepEqual([ l.speed, l.cls ], [ speed, { fast: 'label success', medium: 'label', slow: 'label warning' }[speed] ], `${n.name}: ${ms} ms`);
	}
	const speeds = Object.fromEntries(rows.map((r, i) => [ r[0], latency[i].speed ]));
	assert.equal(speeds['NL #2'], 'slow');
	assert.equal(speeds['home-vps'], 'fast');

	await page.type('#tovrask-filter', 'provider-a');
	assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), cache.nodes.map(n => n.name));
	await page.$eval('#tovrask-filter', n => { n.value = ''; });
	await page.type('#tovrask-filter', 'VPS');
	assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), [ 'home-vps' ]);
	await page.$eval('#tovrask-filter', n => { n.value = ''; n.dispatchEvent(new Event('input')); });

	// Sorting by latency: ascending by the measure, nodes without one last.
	const shownLatency = () => page.$$eval('#tovrask-nodes tr.tr:not(.table-titles) td:nth-child(5)', tds => tds.map(td => td.textContent));
	await page.$$eval('#tovrask-nodes th', ths => ths.find(th => th.textContent === 'Latency').click());
	await page.waitForFunction(() => {
		const v = [ ...document.querySelectorAll('#tovrask-nodes tr.tr:not(.table-titles) td:nth-child(5)') ].map(td => +td.dataset.value);
		return v.every((x, i) => i === 0 || v[i - 1] <= x);
	}, { timeout: 5000 });
	const sorted = await shownLatency();
	assert.ok(sorted.indexOf('-') > 0 && sorted.slice(sorted.indexOf('-')).every(t => t === '-'), `down nodes last: ${sorted}`);
	assert.match(sorted[sorted.indexOf('-') - 1], /^1\d{3} ms$/, 'the slow node right before them');

	// One node: a direct request. The page shows what the command answered.
	const one = JSON.parse((await be.run([ '/usr/bin/tovrask', 'node', 'test', 'home-vps' ])).out);
	const shown = r => r.alive ? 'N ms' : (r.error || 'down');
	await page.click('button[data-node="home-vps"]');
	await page.waitForFunction(want => {
		const b = document.querySelector('button[data-node="home-vps"]');
		return b.closest('tr').querySelector('.tovrask-test-result').textContent.replace(/^\d+ ms$/, 'N ms') === want;
	}, { timeout: 10000 }, one.map(shown).join(''));

	// All nodes: a background job, picked up by polling.
	const all = JSON.parse((await be.run([ '/usr/bin/tovrask', 'node', 'test' ])).out);
	await page.click('#tovrask-test-all');
	const want = configuredNodes.concat(cache.nodes.map(n => n.name)).sort()
		.map(name => [ name, all.filter(r => r.name === name).map(shown).join('') ]);
	await page.waitForFunction(want => JSON.stringify([ ...document.querySelectorAll('#tovrask-nodes tr.tr:not(.table-titles)') ]
		.map(tr => [ tr.querySelector('td').textContent, tr.querySelector('.tovrask-test-result').textContent.replace(/^\d+ ms$/, 'N ms') ])
		.sort((a, b) => a[0] < b[0] ? -1 : 1)) === want, { timeout: 20000 }, JSON.stringify(want));
	assert.ok(want.some(([ , w ]) => !/ ms$/.test(w)), 'the fixture router has a node that fails its test');
	assert.deepEqual(page.problems, []);
	await page.close();
});

// What the grids show of secrets: masked, in full only on request.
async function checkSecrets(page, type, option, values, masked, secret) {
	const cells = await page.$$eval(`#cbi-xray-${type} td[data-name="${option}"]`, tds => tds.map(td => td.querySelector('.tovrask-secret').textContent));
	assert.deepEqual(cells, values.map(masked), `${type} ${option}: masked`);
	for (const [ i, v ] of values.entries())
		assert.ok(!cells[i].includes(secret(v)), `${type} ${option}: ${cells[i]} hides ${secret(v)}`);
	const reveal = await page.$$(`#cbi-xray-${type} td[data-name="${option}"] .tovrask-reveal`);
	await reveal[0].click();
	assert.equal(await page.$eval(`#cbi-xray-${type} td[data-name="${option}"] .tovrask-secret`, n => n.textContent), values[0], 'revealed');
	await reveal[0].click();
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

test('secrets: share links and subscription URLs masked, with a reveal; a password field to edit', async () => {
	let page = await open(be, 'nodes', '#cbi-xray-node td[data-name="uri"]');
	await checkSecrets(page, 'node', 'uri', nodeUris, maskLink, linkSecret);
	await page.click('#cbi-xray-node .cbi-button-edit');
	await page.waitForSelector('.modal input.cbi-input-password');
	await page.waitForFunction(() => document.querySelector('.modal input.cbi-input-password').type === 'password');
	assert.equal(await page.$eval('.modal input.cbi-input-password', n => n.value), nodeUris[0]);
	await page.close();

	page = await open(be, 'subscriptions', '#cbi-xray-subscription td[data-name="url"]');
	await checkSecrets(page, 'subscription', 'url', subUrls, maskURL, urlSecret);
	assert.ok(!(await text(page, '#cbi-xray-subscription')).includes('PLACEHOLDER'), 'no token in the table');
	assert.deepEqual(page.problems, []);
	await page.close();
});

// Before the overview's Apply: an apply loads the table anew, with its
// counters at zero and its client sets empty, as on a router.
test('traffic: bars, readable units and names, since when; a failed or hung report is said so', async () => {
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
	await check('tovrask-traffic-nodes', stats.nodes, n => n.name || n.tag, 'total');
	await check('tovrask-traffic-clients', stats.clients.concat(stats.clients6), c => c.ip, 'bytes');
	// Counters carry the rule's name as it stands in the settings.
	await check('tovrask-traffic-rules', stats.rules, r => ({ kids_tablet: 'kids-tablet' })[r.name] ?? r.name, 'bytes');
	await check('tovrask-traffic-inbounds', stats.inbounds, r => r.name, 'bytes');
	assert.deepEqual(stats.rules.map(r => r.name), [ 'kids_tablet' ]);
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
	assert.equal((await tableRows(page, 'tovrask-traffic-nodes')).length, stats.nodes.length);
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

test('rules: listed in the order they take effect, fitting the width; Explain says what was asked', async () => {
	const page = await open(be, 'rules', '#tovrask-explain-run');
	const rules = await gridRows(page, 'rule');
	assert.deepEqual(rules.map(r => [ r.order, r.name ]), [ [ '10', 'kids-tablet' ], [ '20', 'streaming' ], [ '30', 'banking' ], [ '1000', 'default' ] ]);
	assert.deepEqual(rules.map(r => r._action), [ 'egress drop kill switch: as global (closed)', '→ group:manual kill switch: as global (closed)',
		'→ chain:double-hop kill switch: closed', '→ group:auto kill switch: as global (closed)' ]);
	assert.equal(rules[0]._match, 'from 192.168.1.50 to domain:games.example.com');
	assert.equal(rules[3]._match, 'all traffic');

	// Each with the rule that fixtures/router.uci gives it.
	const cases = [
		[ '192.168.1.50', 'games.example.com', '', 'kids-tablet', null ],
		[ '192.168.1.20', 'bank.example.com', 'tcp', 'banking', null ],
		[ '192.168.1.20', 'example.org', '', 'default', null ],
		[ 'kids-tablet', 'games.example.com', 'udp', 'default', /“kids-tablet” is not an IP address/ ]
	];
	for (const [ src, dst, proto, rule, note ] of cases) {
		const argv = [ '/usr/bin/tovrask', 'explain', src, dst, ...(proto ? [ '--proto', proto ] : []) ];
		const want = JSON.parse((await be.run(argv)).out);
		await page.$eval('#tovrask-explain-src', (n, v) => { n.value = v; }, src);
		await page.$eval('#tovrask-explain-dst', (n, v) => { n.value = v; }, dst);
		await page.select('#tovrask-explain-proto', proto);
		await page.$eval('#tovrask-explain-result', n => n.replaceChildren());
		await page.click('#tovrask-explain-run');
		await page.waitForSelector('#tovrask-explain-result .tovrask-explain-rule', { timeout: 10000 });
		const got = Object.fromEntries(await page.$$eval('#tovrask-explain-result td[class*="tovrask-explain-"]',
			tds => tds.map(td => [ td.className.match(/tovrask-explain-(\w+)/)[1], td.textContent ])));
		const kill = { default: 'as global (closed)', closed: 'closed', open: 'open' }[want.kill];
		assert.deepEqual(got, { rule: want.matched_rule, target: want.target || 'direct', egress: want.egress || 'none',
			kill, proto: proto || 'any' }, `${src} -> ${dst}`);
		assert.equal(got.rule, rule, `${src} -> ${dst}`);
		assert.equal(await text(page, '.tovrask-explain-asked'), `From ${src} to ${dst}, protocol ${proto || 'any'}:`);
		const notes = await texts(page, '.tovrask-explain-note');
		assert.deepEqual(notes.map(n => note ? note.test(n) : n), note ? [ true ] : [], `${src}: ${notes}`);
	}
	await shot(page, 'state-rules-explain');
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('subscriptions: usage from the cache; Update now in the table\'s words, and what it takes to use the nodes', async () => {
	const page = await open(be, 'subscriptions', '.tovrask-node-counts');
	const counts = await page.$$eval('.tovrask-node-counts', n => n.map(s => [ +s.dataset.current, +s.dataset.stale ]));
	const stale = cache.nodes.filter(n => n.stale).length;
	assert.deepEqual(counts, [ [ cache.nodes.length - stale, stale ], [ 0, 0 ] ]);
	const u = cache.userinfo;
	const used = (u.upload + u.download) / 2 ** 30, total = u.total / 2 ** 30;
	const bar = await page.$eval('.tovrask-usage .cbi-progressbar', n => [ n.title, parseInt(n.firstChild.style.width, 10) ]);
	assert.deepEqual(bar, [ `${used.toFixed(2)} GiB / ${total.toFixed(2)} GiB`, Math.round(100 * used / total) ]);
	const day = new Date(u.expire * 1000).toISOString().slice(0, 10);
	assert.deepEqual(await texts(page, '.tovrask-expire'), [ `${u.expire * 1000 > Date.now() ? 'expires' : 'expired'} ${day}` ]);
	assert.equal((await texts(page, '.tovrask-age')).length, 1);

	// The disabled subscription offers no update.
	const rows = await gridRows(page, 'subscription');
	assert.deepEqual(rows.map(r => r._update), [ 'Update now', 'disabled' ]);
	assert.deepEqual(await page.$$eval('td[data-name="_update"] button', b => b.map(n => n.dataset.sub)), [ 'provider-a' ]);

	// Update now: the job runs the real command; the notice counts the
	// nodes as the table does, and says when they take effect.
	await page.click('button.tovrask-sub-update[data-sub="provider-a"]');
	await page.waitForSelector('.alert-message .tovrask-sub-done, .alert-message .tovrask-sub-error', { timeout: 40000 });
	const job = await be.run([ 'cat', '/var/run/tovrask-luci/sub-update.rc', '/var/run/tovrask-luci/sub-update.err' ]);
	assert.equal(job.out.split('\n')[0], '0', `the update succeeded: ${job.out}`);
	const saved = JSON.parse((await be.run([ 'cat', '/etc/xray/subs/provider-a.json' ])).out);
	const now = [ saved.nodes.filter(n => !n.stale).length, saved.nodes.filter(n => n.stale).length ];
	await waitText(page, '[data-sub-cell="nodes"][data-sub="provider-a"]', new RegExp(`^${now[0]} current, ${now[1]} stale$`));
	assert.deepEqual(await texts(page, '.tovrask-sub-done li'), [ `provider-a: ${now[0]} current, ${now[1]} stale` ]);
	assert.match(await text(page, '.tovrask-sub-done'), /The nodes take effect at the next Apply\./);
	assert.equal(await page.$eval('#tovrask-sub-apply', b => b.disabled), false, 'Apply now is offered');
	await shot(page, 'state-subscriptions-updated');
	assert.equal(await page.$('.tovrask-sub-error'), null);
	assert.deepEqual(page.problems, []);
	await page.close();
});

// Save stages a change in the session; the Overview says so and holds its
// Apply back; another session does not see it; LuCI's Save & Apply commits
// it and runs the reconcile of the init script's reload.
test('one way to apply: staged changes hold the Overview\'s Apply back until LuCI applies them', async () => {
	const ro = await launch(RO_SESSION);
	const exportBefore = (await be.run([ 'uci', '-q', 'export', 'xray' ])).out;
	let page = await open(be, 'globals', 'input[id="widget.cbid.xray.main.confirm_timeout"]');
	assert.match(await text(page, '[data-name="confirm_timeout"] .cbi-value-description'), /Seconds, 10 to 3600, that the Overview's Apply waits/);
	await page.type('input[id="widget.cbid.xray.main.confirm_timeout"]', '45');
	await page.click('.cbi-page-actions .cbi-button-save');
	// LuCI also writes the defaults of switches not yet set (ipv6 here).
	await waitText(page, '#indicators [data-indicator="uci-changes"]', /^Unsaved Changes: \d+$/);
	const staged = +(await text(page, '#indicators [data-indicator="uci-changes"]')).split(': ')[1];
	assert.equal((await be.run([ 'uci', '-q', 'export', 'xray' ])).out, exportBefore, 'Save commits nothing');
	await page.close();

	page = await open(be, 'overview', '#tovrask-status tr');
	await waitText(page, '#tovrask-staged', new RegExp(`This session has ${staged} changes? to the proxy settings that are saved but not applied`));
	assert.equal(await page.$eval('#tovrask-apply', b => b.disabled), true, 'Apply is held back');
	assert.match(await page.$eval('#tovrask-apply', b => b.title), /unsaved changes first/);
	await shot(page, 'state-overview-staged');

	const other = await open(be, 'overview', '#tovrask-status tr', ro);
	await sleep(1000);
	assert.equal(await text(other, '#tovrask-staged'), '', 'another session does not see them');
	await other.close();

	await page.click('#tovrask-review');
	await waitText(page, '.modal .uci-change-list', /uci set xray\.main\.confirm_timeout='45'/);
	const navigated = page.waitForNavigation({ timeout: 30000 });
	await page.click('.modal .cbi-dropdown.cbi-button-positive > ul > li[display]');
	await navigated;
	await page.waitForSelector('#tovrask-status tr');
	assert.match((await be.run([ 'uci', '-q', 'export', 'xray' ])).out, /option confirm_timeout '45'/);
	assert.equal(await text(page, '#tovrask-staged'), '');
	assert.equal(await page.$eval('#tovrask-apply', b => b.disabled), false);
	assert.match(await text(page, '#tovrask-apply-help'), /waits 45 seconds/);
	const reconciled = async () => (await be.sources()).some(s => s.argv[0] === 'reconcile' && s.rc === 0);
	for (let i = 0; i < 50 && !await reconciled(); i++)
		await sleep(200);
	assert.ok(await reconciled(), 'the reload trigger ran tovrask reconcile');
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('overview: Apply with the configured window; every page counts down; Roll back asks and says what happened', async () => {
	let page = await open(be, 'overview', '#tovrask-status tr');
	const status = JSON.parse((await be.run([ '/usr/bin/tovrask', 'status' ])).out);
	const badges = await page.$$eval('#tovrask-status tr[data-key] span[data-ok]',
		spans => Object.fromEntries(spans.map(s => [ s.closest('tr').dataset.key, s.dataset.ok === '1' ])));
	for (const key of [ 'enabled', 'xray_up', 'api_up', 'nft_loaded', 'run_json', 'last_good' ])
		assert.equal(badges[key], status[key], key);
	assert.equal(badges.drift, !status.drift, 'drift');
	assert.equal(await text(page, '#tovrask-status tr[data-key="counts"] td:last-child'),
		'1 inbound, 2 groups, 1 chain, 4 rules; DNS mode nftset; kill switch closed; API port 10853');
	// Nothing was recorded by an apply from the page yet.
	assert.equal(status.last_good, false);
	assert.deepEqual(await page.$eval('#tovrask-rollback', b => [ b.disabled, b.title ]), [ true, 'Nothing is recorded to roll back to yet.' ]);
	assert.match(await text(page, '#tovrask-status tr[data-key="last_good"]'), /an Apply records the settings it replaces/);

	await page.click('#tovrask-apply');
	await page.waitForSelector('#tovrask-countdown', { timeout: 20000 });
	const left = +(await page.$eval('#tovrask-countdown', n => n.textContent));
	assert.ok(left > 30 && left <= 45, `countdown starts near 45, at ${left}`);
	assert.equal((await be.run([ 'cat', '/var/run/xray/pending-apply' ])).out.split('\n')[0], '45');
	await page.waitForFunction(() => document.querySelector('#tovrask-apply').disabled, { timeout: 5000 });
	await page.close();

	// The other pages show the countdown too, and keep the settings.
	page = await open(be, 'nodes', '#tovrask-countdown', browser, { width: 390, height: 844, isMobile: true, hasTouch: true });
	await shot(page, 'state-nodes-countdown-390');
	assert.equal(await page.$eval('#tovrask-keep', b => b.disabled), false);
	await page.close();
	page = await open(be, 'rules', '#tovrask-countdown');
	// A save renders the form anew; the countdown stays.
	await page.click('.cbi-page-actions .cbi-button-save');
	await sleep(1500);
	assert.ok(await page.$('#tovrask-countdown'), 'the countdown outlives a save');
	await page.click('#tovrask-keep');
	await page.waitForFunction(() => !document.querySelector('#tovrask-countdown') &&
		document.querySelector('#tovrask-confirm').textContent === '', { timeout: 10000 });
	assert.equal((await be.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 1, 'confirm removed the marker');
	await sleep(4000);
	assert.equal(await page.$eval('#tovrask-confirm', n => n.textContent), '', 'the banner stays clear through the polls');
	assert.deepEqual(page.problems, []);
	await page.close();

	// Roll back asks first; Cancel leaves the router alone.
	page = await open(be, 'overview', '#tovrask-status tr');
	await page.waitForFunction(() => !document.querySelector('#tovrask-rollback').disabled, { timeout: 10000 });
	const rollbacks = async () => (await be.sources()).filter(s => s.argv[0] === 'rollback').length;
	await page.click('#tovrask-rollback');
	await waitText(page, '.modal', /Return now to the settings that were active before the last Apply\?/);
	await shot(page, 'state-overview-rollback-prompt');
	await page.$$eval('.modal button', bs => bs.find(b => b.textContent === 'Cancel').click());
	await sleep(1000);
	assert.equal(await rollbacks(), 0);
	await page.click('#tovrask-rollback');
	await page.waitForSelector('#tovrask-rollback-confirm');
	await page.click('#tovrask-rollback-confirm');
	await waitText(page, '#maincontent', /The settings from before the last Apply are active again\./, 20000);
	assert.equal(await rollbacks(), 1);
	assert.equal((await be.run([ 'cmp', '/etc/xray/run.json', '/etc/xray/last-good.json' ])).rc, 0, 'run.json is the recorded one');
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('read-only login: write buttons disabled, secrets masked, and rpcd refuses it the writes', async () => {
	const ro = await launch(RO_SESSION);
	let page = await open(be, 'overview', '#tovrask-status tr', ro);
	for (const id of [ '#tovrask-apply', '#tovrask-rollback' ])
		assert.deepEqual(await page.$eval(id, b => [ b.disabled, b.title ]), [ true, 'Your login may only look: this needs write access.' ], id);
	// The session is read-only where it counts: rpcd refuses the command.
	const denied = await page.evaluate(() => L.require('fs').then(fs => fs.exec('/usr/bin/tovrask', [ 'apply', '--confirm', '60' ]))
		.then(() => 'ran', e => e.message));
	assert.equal(denied, 'Permission denied');
	await shot(page, 'state-overview-read-only');
	await page.close();

	await be.run([ '/usr/bin/tovrask', 'apply', '--confirm', '60' ]);
	try {
		page = await open(be, 'traffic', '#tovrask-countdown', ro);
		assert.equal(await page.$eval('#tovrask-keep', b => b.disabled), true, 'Keep needs write access');
		await page.close();
	} finally {
		await be.run([ '/usr/bin/tovrask', 'confirm' ]);
	}

	page = await open(be, 'subscriptions', '.tovrask-node-counts', ro);
	assert.deepEqual(await page.$$eval('.tovrask-sub-update', bs => bs.map(b => b.disabled)), [ true, true ]);
	await checkSecrets(page, 'subscription', 'url', subUrls, maskURL, urlSecret);
	await page.close();

	page = await open(be, 'nodes', '#cbi-xray-node td[data-name="uri"]', ro);
	await checkSecrets(page, 'node', 'uri', nodeUris, maskLink, linkSecret);
	// LuCI's own read-only form: no saving.
	assert.equal(await page.$eval('.cbi-page-actions .cbi-button-save', b => b.disabled), true);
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

	await empty.run([ 'pkill', '-x', 'xray' ]);
	await waitText(page, '#tovrask-status tr[data-key="xray_up"]', /start the service “xray” under System → Startup/, 15000);
	await shot(page, 'state-overview-empty-router');
	await page.close();

	// With no rule the program names the default outbound; with the kill
	// switch closed the router drops such traffic, and the page says so.
	page = await open(empty, 'rules', '#tovrask-explain-run', own);
	await page.type('#tovrask-explain-src', '192.168.1.20');
	await page.type('#tovrask-explain-dst', 'example.org');
	await page.click('#tovrask-explain-run');
	await page.waitForSelector('.tovrask-explain-none');
	assert.equal(await text(page, '.tovrask-explain-none'), 'No rule matches. With the kill switch closed (Globals), the traffic is dropped.');
	await page.close();

	page = await open(empty, 'nodes', '#tovrask-nodes tr.placeholder .tovrask-empty', own);
	assert.equal(await text(page, '#tovrask-nodes tr.placeholder'), 'No nodes yet: add a share link below, or a subscription under Subscriptions.');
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
		const left = +(await page.$eval('#tovrask-countdown', n => n.textContent));
		assert.ok(left > 280 && left <= 300, `countdown near 300, at ${left}`);
		await be.run([ 'rm', '/var/run/xray/pending-apply' ]);
		await waitText(page, '#tovrask-confirm', /closed elsewhere/, 10000);
		assert.deepEqual(page.problems, []);
		await page.close();
	} finally {
		await be.run([ 'rm', '-f', '/var/run/xray/pending-apply' ]);
	}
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
