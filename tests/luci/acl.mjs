// What the pages run and read, read from their source, compared with what
// the rpcd ACL grants.
//
// Pages run commands only through the helpers of resources/tovrask.js:
// tv.tovrask([...]) and tv.report([...]) run /usr/bin/tovrask, tv.startJob([...])
// runs the background job helper; each call site passes a literal list. An
// element that is not a literal (a node name typed by the user) stands for
// "any text" and must meet a "*" of the ACL. rpcd checks a command as its
// path and arguments joined by spaces, matched against the ACL's patterns
// with fnmatch, where "*" matches any text, spaces and slashes included.
import fs from 'node:fs';
import path from 'node:path';
import * as espree from 'espree';

export const APP = path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../../packaging/openwrt/luci-app-tovrask');
export const RESOURCES = path.join(APP, 'htdocs/luci-static/resources');
export const ACL_FILE = path.join(APP, 'root/usr/share/rpcd/acl.d/luci-app-tovrask.json');
export const MENU_FILE = path.join(APP, 'root/usr/share/luci/menu.d/luci-app-tovrask.json');

const ANY = '\u0001';
const HELPERS = { tovrask: '/usr/bin/tovrask', report: '/usr/bin/tovrask', startJob: '/usr/libexec/tovrask-luci-job start' };
// Commands that change the router: write access only.
const MUTATING = [ /^\/usr\/bin\/tovrask (apply|confirm|rollback)( |$)/, /^\/usr\/libexec\/tovrask-luci-job start sub-update( |$)/ ];
// ubus methods that change the router: write access only.
const MUTATING_UBUS = [ 'uci.commit' ];

export function jsFiles(dir = RESOURCES) {
	return fs.readdirSync(dir, { withFileTypes: true }).flatMap(e => {
		const p = path.join(dir, e.name);
		return e.isDirectory() ? jsFiles(p) : e.name.endsWith('.js') ? [ p ] : [];
	});
}

function walk(node, visit) {
	if (!node || typeof node.type !== 'string')
		return;
	visit(node);
	for (const key of Object.keys(node)) {
		const v = node[key];
		if (Array.isArray(v))
			v.forEach(c => walk(c, visit));
		else if (v && typeof v.type === 'string')
			walk(v, visit);
	}
}

// The text of a string expression; parts that are not literal become ANY.
function text(node, consts) {
	switch (node.type) {
	case 'Literal':
		return typeof node.value === 'string' ? node.value : String(node.value);
	case 'TemplateLiteral':
		return node.quasis.map((q, i) => q.value.cooked + (i < node.expressions.length ? text(node.expressions[i], consts) : '')).join('');
	case 'BinaryExpression':
		return node.operator === '+' ? text(node.left, consts) + text(node.right, consts) : ANY;
	case 'Identifier':
		return consts[node.name] ?? ANY;
	default:
		return ANY;
	}
}

// The object and method of an rpc.declare({ object, method }) call, or null.
function declared(n, consts) {
	const arg = n.arguments[0];
	if (!arg || arg.type !== 'ObjectExpression')
		return null;
	const prop = key => arg.properties.find(p => p.type === 'Property' && !p.computed && (p.key.name ?? p.key.value) === key);
	const object = prop('object'), method = prop('method');
	return object && method ? { object: text(object.value, consts), method: text(method.value, consts) } : null;
}

// Every command, file read and ubus method of the sources: {execs, reads,
// ubus, problems}, each entry {what, where} (ubus: "object.method").
export function collect(files = jsFiles()) {
	const execs = [], reads = [], ubus = [], problems = [];
	for (const file of files) {
		const src = fs.readFileSync(file, 'utf8');
		const ast = espree.parse(src, { ecmaVersion: 2022, loc: true, ecmaFeatures: { globalReturn: true } });
		const consts = {};
		walk(ast, n => {
			if (n.type === 'VariableDeclarator' && n.id.type === 'Identifier' && n.init && n.init.type === 'Literal' && typeof n.init.value === 'string')
				consts[n.id.name] = n.init.value;
		});
		const isWrapperModule = path.basename(file) === 'tovrask.js';
		walk(ast, n => {
			if (n.type !== 'CallExpression' || n.callee.type !== 'MemberExpression' || n.callee.computed)
				return;
			const where = `${path.relative(APP, file)}:${n.loc.start.line}`;
			const method = n.callee.property.name, obj = n.callee.object;
			const arg = n.arguments[0];
			// Inside tovrask.js the helpers forward their caller's list, and
			// run their own literal ones.
			const forwards = isWrapperModule && obj.type === 'ThisExpression' && !(arg && arg.type === 'ArrayExpression');
			if (method in HELPERS && !forwards) {
				if (!arg || arg.type !== 'ArrayExpression') {
					problems.push(`${where}: ${method}() needs a literal argument list`);
					return;
				}
				execs.push({ what: [ HELPERS[method], ...arg.elements.map(e => text(e, consts)) ].join(' '), where });
			}
			else if (obj.type === 'Identifier' && obj.name === 'rpc' && method === 'declare') {
				const d = declared(n, consts);
				if (!d || d.object === ANY || d.method === ANY)
					problems.push(`${where}: rpc.declare() needs a literal object and method`);
				else if (d.object === 'file' && !isWrapperModule)
					problems.push(`${where}: rpc.declare() of the file object outside the helpers of tovrask.js`);
				else if (d.object !== 'file')
					ubus.push({ what: `${d.object}.${d.method}`, where });
			}
			else if (obj.type === 'Identifier' && obj.name === 'fs') {
				if (method === 'read' || method === 'read_direct')
					reads.push({ what: text(arg, consts), where });
				else if (method === 'exec' || method === 'exec_direct') {
					// Only the helpers of tovrask.js may call it, with their own program.
					const prog = arg && text(arg, consts);
					if (!isWrapperModule || !Object.values(HELPERS).some(h => h.split(' ')[0] === prog))
						problems.push(`${where}: fs.${method}() outside the helpers of tovrask.js`);
				}
				else if (method === 'write' || method === 'remove')
					problems.push(`${where}: fs.${method}() is not expected from these pages`);
			}
		});
	}
	// The helpers run the file object's exec and read for every page.
	if (execs.length)
		ubus.push({ what: 'file.exec', where: 'tovrask.js' });
	if (reads.length)
		ubus.push({ what: 'file.read', where: 'tovrask.js' });
	return { execs, reads, ubus, problems };
}

// fnmatch as rpcd uses it (no FNM_PATHNAME): "*" any text, "?" one character.
export function globRe(pattern) {
	let re = '';
	for (let i = 0; i < pattern.length; i++) {
		const c = pattern[i];
		if (c === '*')
			re += '[^]*';
		else if (c === '?')
			re += '[^]';
		else if (c === '[') {
			const end = pattern.indexOf(']', i + 2);
			if (end < 0)
				re += '\\[';
			else {
				let cls = pattern.slice(i + 1, end).replace(/\\/g, '\\\\');
				if (cls[0] === '!')
					cls = '^' + cls.slice(1);
				re += `[${cls}]`;
				i = end;
			}
		}
		else
			re += c.replace(/[.+^${}()|\\\]]/g, '\\$&');
	}
	return new RegExp(`^${re}$`);
}

// A command of the sources is granted by a pattern when every text it can
// stand for matches: ANY may only meet a "*". Checking the command with ANY
// as it is and with ANY widened to spaces and slashes does that.
function granted(pattern, what) {
	const re = globRe(pattern);
	return [ what, what.replaceAll(ANY, 'a b/c'), what.replaceAll(ANY, '') ].every(w => re.test(w));
}

function grants(acl, access, perm) {
	const out = [];
	for (const group of Object.values(acl))
		for (const [ pattern, perms ] of Object.entries(group?.[access]?.file ?? {}))
			if (perms.includes(perm))
				out.push(pattern);
	return out;
}

// The comparison: a list of problems, empty when the ACL grants exactly what
// the pages use, each command at the right access level.
export function check(acl, used) {
	const problems = [ ...used.problems ];
	const readExec = grants(acl, 'read', 'exec'), writeExec = grants(acl, 'write', 'exec');
	const readFiles = [ ...grants(acl, 'read', 'read'), ...grants(acl, 'write', 'read') ];

	for (const { what, where } of used.execs) {
		const shown = what.replaceAll(ANY, '<any>');
		const mutating = MUTATING.some(re => re.test(what));
		const inRead = readExec.some(p => granted(p, what)), inWrite = writeExec.some(p => granted(p, what));
		if (!inRead && !inWrite)
			problems.push(`${where}: "${shown}" is not granted`);
		else if (mutating && inRead)
			problems.push(`${where}: "${shown}" changes the router but is granted to read access`);
		else if (mutating && !inWrite)
			problems.push(`${where}: "${shown}" changes the router but is not granted to write access`);
		else if (!mutating && !inRead)
			problems.push(`${where}: "${shown}" only reads but is not granted to read access`);
	}
	// A pattern must be the very form of a command the pages run, with "*"
	// where the user types: "tovrask *" would run anything.
	const forms = new Set(used.execs.map(e => e.what.replaceAll(ANY, '*')));
	for (const p of [ ...readExec, ...writeExec ])
		if (!forms.has(p))
			problems.push(`ACL grants "${p}", which is not the form of a command the pages run`);
	for (const { what, where } of used.reads)
		if (!readFiles.some(p => granted(p, what)))
			problems.push(`${where}: reading "${what.replaceAll(ANY, '<any>')}" is not granted`);
	for (const p of readFiles)
		if (!used.reads.some(r => granted(p, r.what)))
			problems.push(`ACL grants reading "${p}", which no page reads`);
	// ubus: each method the pages call is granted, at the right level, and
	// nothing else is.
	const methods = access => new Set(Object.values(acl).flatMap(g => Object.entries(g?.[access]?.ubus ?? {})
		.flatMap(([ object, list ]) => list.map(m => `${object}.${m}`))));
	const readUbus = methods('read'), writeUbus = methods('write');
	const usedUbus = new Set((used.ubus ?? []).map(u => u.what));
	for (const { what, where } of used.ubus ?? []) {
		const mutating = MUTATING_UBUS.includes(what);
		if (mutating && readUbus.has(what))
			problems.push(`${where}: ubus ${what} changes the router but is granted to read access`);
		else if (mutating && !writeUbus.has(what))
			problems.push(`${where}: ubus ${what} is not granted to write access`);
		else if (!mutating && !readUbus.has(what))
			problems.push(`${where}: ubus ${what} only reads but is not granted to read access`);
	}
	for (const m of new Set([ ...readUbus, ...writeUbus ]))
		if (!usedUbus.has(m))
			problems.push(`ACL grants ubus ${m}, which no page calls`);
	for (const access of [ 'read', 'write' ]) {
		const uci = Object.values(acl).flatMap(g => g?.[access]?.uci ?? []);
		if (uci.length !== 1 || uci[0] !== 'xray')
			problems.push(`ACL ${access} access must cover exactly the UCI package xray, not ${JSON.stringify(uci)}`);
	}
	return problems;
}
