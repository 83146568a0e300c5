// The pages in a real browser: headless Chromium loads each view through
// LuCI's own client runtime (LUCI_WWW, kept outside the project) from the
// stand-in web server of backend.py, whose commands run in a sandboxed
// router. Without LUCI_WWW the file exits with status 77, which ctest
// counts as skipped.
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

const { default: puppeteer } = await import('puppeteer-core');

const FLAGS = [ '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
	'--disable-background-networking', '--disable-component-update', '--disable-sync' ];
const readJSON = file => JSON.parse(fs.readFileSync(path.join(HERE, file), 'utf8'));

// ---- the stand-in router and the browser ----

async function startBackend() {
	const proc = spawn('python3', [ path.join(HERE, 'backend.py'), '--port', '0' ],
		{ stdio: [ 'ignore', 'pipe', 'inherit' ], env: process.env });
	const line = await new Promise((resolve, reject) => {
		const rl = readline.createInterface({ input: proc.stdout });
		rl.once('line', resolve);
		proc.once('exit', code => reject(new Error(`backend.py exited with status ${code}`)));
	});
	const port = +line.replace('listening ', '');
	const base = `http://127.0.0.1:${port}`;
	return {
		base,
		async run(argv) {
			const res = await fetch(`${base}/test/run`, { method: 'POST', body: JSON.stringify({ argv }) });
			return res.json();
		},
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
// of its own, so that its page stays in front.
const browsers = [];
async function launch() {
	const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrask-chromium-'));
	const b = await puppeteer.launch({ executablePath: CHROMIUM, args: [ ...FLAGS, `--user-data-dir=${profile}` ] });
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

async function backend() {
	const b = await startBackend();
	backends.push(b);
	return b;
}

// Opens a view; page errors and failed requests are collected in page.problems.
async function open(be, view, ready, inBrowser = browser) {
	const page = await inBrowser.newPage();
	page.problems = [];
	page.on('pageerror', e => page.problems.push(`page error: ${e.message}`));
	page.on('response', r => {
		if (r.status() >= 400 && !r.url().endsWith('/favicon.ico'))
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

const texts = (page, sel) => page.$$eval(sel, nodes => nodes.map(n => n.textContent.trim()));

// The body rows of a ui.Table, as lists of cell texts.
const tableRows = (page, id) => page.$$eval(`#${id} tr.tr:not(.table-titles):not(.placeholder)`,
	rows => rows.map(r => [ ...r.querySelectorAll('td') ].map(td => td.textContent.trim())));

// ---- the router the pages show ----

const routerUci = fs.readFileSync(path.join(HERE, 'fixtures/router.uci'), 'utf8');
const configuredNodes = [ ...routerUci.matchAll(/^config node[^]*?option name '([^']*)'/gm) ].map(m => m[1]);
const cache = readJSON('fixtures/subs/provider-a.json');

const be = await backend();

// A router of its own, where the real rollback timer of the apply runs out.
// It starts now and runs beside the other tests; the test below waits for it.
async function rollbackScenario() {
	const own = await backend();
	const page = await open(own, 'overview', '#tovrask-status tr', await launch());
	await page.click('#tovrask-apply');
	await page.waitForSelector('#tovrask-countdown', { timeout: 20000 });
	assert.equal((await own.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 0);
	await page.waitForFunction(() => /rolled back to the previous settings/.test(document.querySelector('#tovrask-confirm').textContent),
		{ timeout: 90000, polling: 500 });
	assert.equal((await own.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 1, 'the timer removed the marker');
	assert.equal(await page.$('#tovrask-countdown'), null);
	assert.deepEqual(page.problems, []);
	await page.close();
}
const rollback = rollbackScenario();
rollback.catch(() => {});

test('every page renders without errors', async () => {
	const views = fs.readdirSync(path.join(HERE, '../../packaging/openwrt/luci-app-tovrask/htdocs/luci-static/resources/view/tovrask'))
		.map(f => f.replace(/\.js$/, ''));
	for (const view of views) {
		const page = await open(be, view, '#view h2');
		await new Promise(r => setTimeout(r, 300));
		assert.deepEqual(page.problems, [], view);
		await page.close();
	}
});

test('nodes: the table holds the router\'s nodes; filter, sort and tests work', async () => {
	const page = await open(be, 'nodes', '#tovrask-nodes tr.tr:not(.table-titles):not(.placeholder)');
	const report = JSON.parse((await be.run([ '/usr/bin/tovrask', 'nodes' ])).out);

	const rows = await tableRows(page, 'tovrask-nodes');
	assert.deepEqual(rows.map(r => r[0]), [ ...configuredNodes, ...cache.nodes.map(n => n.name) ]);
	for (const [ i, n ] of report.entries()) {
		assert.equal(rows[i][1], n.group || 'configured', `${n.name}: subscription`);
		assert.equal(rows[i][2], n.proto || '-', `${n.name}: protocol`);
		assert.equal(rows[i][3], n.alive ? 'alive' : 'down', `${n.name}: alive`);
		// A latency is measured anew by each probe: the page's and this
		// report's numbers differ, a dead node has none.
		assert.match(rows[i][4], n.alive ? /^(\d+ ms|-)$/ : /^-$/, `${n.name}: latency`);
		assert.equal(rows[i][5], n.selected ? 'yes' : '', `${n.name}: selected`);
		assert.equal(rows[i][8], n.stale ? 'stale' : '', `${n.name}: stale`);
	}
	assert.deepEqual(rows.filter(r => r[8] === 'stale').map(r => r[0]), cache.nodes.filter(n => n.stale).map(n => n.name));

	await page.type('#tovrask-filter', 'provider-a');
	assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), cache.nodes.map(n => n.name));
	await page.$eval('#tovrask-filter', n => { n.value = ''; });
	await page.type('#tovrask-filter', 'VPS');
	assert.deepEqual((await tableRows(page, 'tovrask-nodes')).map(r => r[0]), [ 'home-vps' ]);
	await page.$eval('#tovrask-filter', n => { n.value = ''; n.dispatchEvent(new Event('input')); });

	// Sorting by latency: a click on the caption sorts ascending by the number.
	const latencies = () => page.$$eval('#tovrask-nodes tr.tr:not(.table-titles) td:nth-child(5)',
		tds => tds.map(td => +td.getAttribute('data-value')));
	const byLatency = (await latencies()).sort((a, b) => a - b);
	assert.ok(byLatency.some((v, i) => i > 0 && v !== byLatency[0]), 'the latencies differ, so the order shows');
	await page.$$eval('#tovrask-nodes th', ths => ths.find(th => th.textContent === 'Latency').click());
	await page.waitForFunction(want => {
		const cells = [ ...document.querySelectorAll('#tovrask-nodes tr.tr:not(.table-titles) td:nth-child(5)') ];
		return JSON.stringify(cells.map(td => +(td.getAttribute('data-value')))) === want;
	}, { timeout: 5000 }, JSON.stringify(byLatency));

	// One node: a direct request. The page shows what the command answered.
	const one = JSON.parse((await be.run([ '/usr/bin/tovrask', 'node', 'test', 'home-vps' ])).out);
	// A live node's latency is its own probe's, so only its form is compared.
	const shown = r => r.alive ? 'N ms' : (r.error || 'down');
	await page.click('button[data-node="home-vps"]');
	await page.waitForFunction(want => {
		const b = document.querySelector('button[data-node="home-vps"]');
		return b.closest('tr').querySelector('.tovrask-test-result').textContent.replace(/^\d+ ms$/, 'N ms') === want;
	}, { timeout: 10000 }, one.map(shown).join(''));

	// All nodes: a background job, picked up by polling.
	const all = JSON.parse((await be.run([ '/usr/bin/tovrask', 'node', 'test' ])).out);
	await page.click('#tovrask-test-all');
	// Name and result of every row, in name order (the table is sorted by latency now).
	const want = configuredNodes.concat(cache.nodes.map(n => n.name)).sort()
		.map(name => [ name, all.filter(r => r.name === name).map(shown).join('') ]);
	await page.waitForFunction(want => JSON.stringify([ ...document.querySelectorAll('#tovrask-nodes tr.tr:not(.table-titles)') ]
		.map(tr => [ tr.querySelector('td').textContent, tr.querySelector('.tovrask-test-result').textContent.replace(/^\d+ ms$/, 'N ms') ])
		.sort((a, b) => a[0] < b[0] ? -1 : 1)) === want, { timeout: 20000 }, JSON.stringify(want));
	assert.ok(want.some(([ , w ]) => !/ ms$/.test(w)), 'the fixture router has a node that fails its test');
	assert.deepEqual(page.problems, []);
	await page.close();
});

// Before the overview's Apply: an apply loads the table anew, with its
// counters at zero and its client sets empty, as on a router.
test('traffic: tables with bars per node, client, rule and inbound', async () => {
	const page = await open(be, 'traffic', '#tovrask-traffic-nodes .tovrask-sized');
	const stats = JSON.parse((await be.run([ '/usr/bin/tovrask', 'stats' ])).out);
	const check = async (id, list, label, key) => {
		const rows = await page.$$eval(`#${id} tr.tr:not(.table-titles):not(.placeholder)`, trs => trs.map(tr => ({
			label: tr.querySelector('td').textContent,
			bytes: +tr.querySelector('.tovrask-sized').dataset.bytes,
			width: parseInt(tr.querySelector('.cbi-progressbar > div').style.width, 10)
		})));
		const max = Math.max(...list.map(e => e[key]));
		assert.deepEqual(rows, list.map(e => ({ label: label(e), bytes: e[key], width: Math.round(100 * e[key] / max) })), id);
	};
	await check('tovrask-traffic-nodes', stats.nodes, n => n.name || n.tag, 'total');
	await check('tovrask-traffic-clients', stats.clients.concat(stats.clients6), c => c.ip, 'bytes');
	await check('tovrask-traffic-rules', stats.rules, r => r.name, 'bytes');
	await check('tovrask-traffic-inbounds', stats.inbounds, r => r.name, 'bytes');
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('overview: Apply shows a countdown, Keep these settings ends it', async () => {
	const page = await open(be, 'overview', '#tovrask-status tr');
	const status = JSON.parse((await be.run([ '/usr/bin/tovrask', 'status' ])).out);
	const badges = await page.$$eval('#tovrask-status tr[data-key] span[data-ok]',
		spans => Object.fromEntries(spans.map(s => [ s.closest('tr').dataset.key, s.dataset.ok === '1' ])));
	for (const key of [ 'enabled', 'xray_up', 'api_up', 'nft_loaded', 'run_json', 'last_good' ])
		assert.equal(badges[key], status[key], key);
	assert.equal(badges.drift, !status.drift, 'drift');

	await page.click('#tovrask-apply');
	await page.waitForSelector('#tovrask-countdown', { timeout: 20000 });
	const left = +(await page.$eval('#tovrask-countdown', n => n.textContent));
	assert.ok(left > 45 && left <= 60, `countdown starts near 60, at ${left}`);
	assert.equal((await be.run([ 'cat', '/var/run/xray/pending-apply' ])).out.split('\n')[0], '60');
	await page.waitForFunction(l => +document.querySelector('#tovrask-countdown').textContent < l, { timeout: 5000 }, left);

	await page.click('#tovrask-keep');
	await page.waitForFunction(() => !document.querySelector('#tovrask-countdown') &&
		document.querySelector('#tovrask-confirm').textContent === '', { timeout: 10000 });
	assert.equal((await be.run([ 'test', '-e', '/var/run/xray/pending-apply' ])).rc, 1, 'confirm removed the marker');
	// The banner stays clear through the next status polls, which do come.
	const polls = async () => (await be.sources()).filter(s => s.argv.join(' ') === 'status').length;
	const before = await polls();
	await new Promise(r => setTimeout(r, 4000));
	assert.equal(await page.$eval('#tovrask-confirm', n => n.textContent), '');
	assert.ok(await polls() > before, 'the status is asked again every few seconds');

	// Roll back: the router returns to the settings before the apply.
	await page.click('#tovrask-rollback');
	await page.waitForFunction(() => /previous settings are restored/.test(document.body.textContent), { timeout: 20000 });
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('rules: the Explain box names the rule, target and egress', async () => {
	const page = await open(be, 'rules', '#tovrask-explain-run');
	// Each with the rule that fixtures/router.uci gives it.
	const cases = [
		[ '192.168.1.50', 'games.example.com', '', 'kids-tablet' ],
		[ '192.168.1.20', 'bank.example.com', 'tcp', 'banking' ],
		[ '192.168.1.20', 'example.org', '', 'default' ]
	];
	for (const [ src, dst, proto, rule ] of cases) {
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
		assert.deepEqual(got, { rule: want.matched_rule, target: want.target || '-', egress: want.egress || '-',
			kill: want.kill, proto: want.proto }, `${src} -> ${dst}`);
		assert.equal(got.rule, rule, `${src} -> ${dst}`);
	}
	assert.deepEqual(page.problems, []);
	await page.close();
});

test('globals: a bad port is shown as an error and stops the save', async () => {
	const page = await open(be, 'globals', '.cbi-section-table');
	const input = '[data-name="tproxy_port"] input';
	await page.waitForSelector(input);
	assert.equal(await page.$eval(input, n => n.value), '12345');
	for (const [ value, bad ] of [ [ '70000', true ], [ 'abc', true ], [ '8080', false ] ]) {
		await page.$eval(input, n => { n.value = ''; });
		await page.type(input, value);
		const state = await page.$eval(input, n => ({
			invalid: n.classList.contains('cbi-input-invalid'),
			error: n.getAttribute('data-tooltip-style') === 'error' ? n.getAttribute('data-tooltip') : null
		}));
		assert.deepEqual(state, bad ? { invalid: true, error: 'Expecting: valid port value' } : { invalid: false, error: null },
			`port ${value}`);
	}
	// Saving with a bad port stops at validation: the router's configuration
	// stays as it was, and the page says why.
	await page.$eval(input, n => { n.value = ''; });
	await page.type(input, '70000');
	const before = (await be.run([ 'uci', '-q', 'export', 'xray' ])).out;
	await page.click('.cbi-page-actions .cbi-button-save');
	await page.waitForFunction(() => /contains an invalid input value/.test(document.querySelector('#modal_overlay .modal')?.textContent),
		{ timeout: 5000 });
	assert.equal((await be.run([ 'uci', '-q', 'export', 'xray' ])).out, before);
	await page.close();
});

test('subscriptions: usage from the cache file, update in the background', async () => {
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

	// Update now: the job runs the real command; the page shows its outcome.
	await page.click('.tovrask-sub-update:not(#tovrask-update-all)');
	await page.waitForFunction(() => document.querySelector('.alert-message .tovrask-sub-error, .alert-message pre'),
		{ timeout: 40000 });
	const job = await be.run([ 'sh', '-c', 'cat /var/run/tovrask-luci/sub-update.rc /var/run/tovrask-luci/sub-update.err /var/run/tovrask-luci/sub-update.out' ]);
	const [ rc, ...rest ] = job.out.split('\n');
	const shown = await page.$eval('.alert-message pre', n => n.textContent);
	assert.equal(shown, rest.join('\n').trim(), 'the notice shows the job\'s output');
	const notice = await page.$eval('.alert-message pre', n => n.closest('.alert-message').className);
	assert.equal(/danger/.test(notice), rc !== '0');
	await page.close();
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
	assert.ok(seen.binary?.has('apply --confirm'), 'apply ran the binary');
	assert.ok(seen.binary?.has('confirm'), 'confirm ran the binary');
	assert.ok(seen.binary?.has('rollback'), 'rollback ran the binary');
	for (const report of [ 'status', 'nodes', 'node test', 'stats', 'explain', 'sub update' ])
		assert.ok(seen.binary?.has(report), `the pages asked the binary for: ${report}`);
});
