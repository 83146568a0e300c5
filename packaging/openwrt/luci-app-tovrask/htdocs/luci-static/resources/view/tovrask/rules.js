'use strict';
'require view';
'require form';
'require rpc';
'require uci';
'require ui';
'require validation';
'require tovrask as tv';

// The router's DHCP leases: the hosts a rule's sources may name.
const callLeases = rpc.declare({ object: 'luci-rpc', method: 'getDHCPLeases', expect: { '': {} }, nobatch: true });

function isIP(v) {
	return !!(validation.parseIPv4(v) || validation.parseIPv6(v));
}

// The global kill switch as the program reads it: open only when "open";
// a later globals section without the option keeps the earlier value.
function globalKill() {
	let v = 'closed';
	uci.sections('xray', 'globals').forEach(g => {
		if ((g.kill_switch || '').trim() !== '')
			v = g.kill_switch;
	});
	return v.trim().toLowerCase() === 'open' ? 'open' : 'closed';
}

function killLabel(v) {
	const k = (v || '').trim().toLowerCase();
	if (k === 'open')
		return _('open');
	if (k === 'closed')
		return _('closed');
	return globalKill() === 'open' ? _('as global (open)') : _('as global (closed)');
}

const list = v => Array.isArray(v) ? v : (v != null && v !== '' ? [ v ] : []);

// Where a rule sends its traffic, in words: its egress decides when it names
// one that exists, else its target. {text, blocked}.
function decision(target, egressName) {
	const egress = (egressName || '').trim();
	const e = egress !== '' && uci.sections('xray', 'egress').find(s => s.name === egress);
	if (e) {
		const type = (e.type || 'direct').trim().toLowerCase();
		if (type === 'block')
			return { text: _('blocked by the egress “%s”').format(egress), blocked: true };
		if (type === 'interface' || type === 'tunnel')
			return { text: _('out through the egress “%s” (device %s)').format(egress, e.interface || '?'), blocked: false };
		if (type === 'proxy')
			return { text: _('through the egress “%s” to %s').format(egress, (e.target || '').trim() || 'direct'), blocked: false };
		return { text: _('out directly through the egress “%s”').format(egress), blocked: false };
	}
	const t = (target || '').trim() || 'direct';
	if (t === 'block')
		return { text: _('blocked (target block)'), blocked: true };
	if (t === 'direct')
		return { text: _('out directly (target direct)'), blocked: false };
	return { text: _('through %s').format(t), blocked: false };
}

// Orders that follow the rows after one was dragged: the longest run of
// rows already in increasing order keeps its numbers, the others take
// numbers between their neighbours (steps of 10 at either end); where no
// whole number fits, every row is numbered anew in steps of 10.
function followRows(orders) {
	const n = orders.length, len = orders.map(() => 1), before = orders.map(() => -1);
	for (let i = 0; i < n; i++)
		for (let j = 0; j < i; j++)
			if (orders[j] < orders[i] && len[j] + 1 > len[i]) {
				len[i] = len[j] + 1;
				before[i] = j;
			}
	const keep = orders.map(() => false);
	for (let i = len.indexOf(Math.max(0, ...len)); i >= 0; i = before[i])
		keep[i] = true;
	const out = orders.slice();
	for (let i = 0; i < n;) {
		if (keep[i]) {
			i++;
			continue;
		}
		let j = i;
		while (j < n && !keep[j])
			j++;
		const lo = i > 0 ? out[i - 1] : null, hi = j < n ? out[j] : null, count = j - i;
		for (let k = 0; k < count; k++) {
			if (lo == null)
				out[i + k] = (hi == null ? 10 * (count + 1) : hi) - 10 * (count - k);
			else if (hi == null)
				out[i + k] = lo + 10 * (k + 1);
			else if (hi - lo > count)
				out[i + k] = lo + Math.floor((hi - lo) * (k + 1) / (count + 1));
			else
				return orders.map((o, m) => 10 * (m + 1));
		}
		i = j;
	}
	return out;
}

return view.extend(Object.assign(tv.editing(), {
	load() {
		return uci.load('xray');
	},

	// What a rule matches, in words.
	matchText(sid) {
		const r = uci.get('xray', sid) || {};
		const parts = [];
		const add = (label, values) => {
			if (values.length)
				parts.push(E('div', {}, [ label, ' ', E('code', {}, [ values.join(', ') ]) ]));
		};
		add(_('from'), list(r.src));
		add(_('to'), list(r.dst_domain).concat(list(r.dst_ip)));
		add(_('to ruleset'), list(r.dst_ruleset));
		add(_('port'), list(r.dst_port));
		add(_('protocol'), list(r.proto));
		return parts.length ? E('div', {}, parts) : E('em', {}, _('all traffic'));
	},

	// Where it sends the traffic; the kill switch only where the rule sets
	// its own (the page's description gives the global one); what the
	// doctor finds of the rule.
	actionText(sid) {
		const r = uci.get('xray', sid) || {};
		const d = decision(r.target, r.egress);
		const kill = (r.kill || '').trim().toLowerCase();
		return E('div', {}, [
			E('div', { 'class': d.blocked ? 'tovrask-blocked' : '' }, [ d.text ]),
			kill === 'open' || kill === 'closed' ? E('div', { 'class': 'tovrask-kill' }, _('kill switch: %s').format(killLabel(kill))) : '',
			this.checkCell(r.name || '')
		]);
	},

	handleExplain() {
		const src = this.srcNode.value.trim(), dst = this.dstNode.value.trim(), proto = this.protoNode.value;
		const mac = this.macNode.value.trim(), iface = this.ifaceNode.value.trim();
		const out = this.explainOut;
		if (src === '' || dst === '') {
			out.replaceChildren(E('em', {}, _('Give a source and a destination.')));
			return;
		}
		// Each value reaches the program as one argument; none may pass for
		// one of its options.
		const bad = [ [ src, _('source') ], [ dst, _('destination') ] ].filter(([ v ]) => v.charAt(0) === '-').map(([ , what ]) => what);
		if (mac !== '' && !/^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$/.test(mac))
			bad.push(_('MAC address'));
		if (iface !== '' && !/^[A-Za-z0-9_.@][A-Za-z0-9_.@-]{0,14}$/.test(iface))
			bad.push(_('interface'));
		if (bad.length) {
			out.replaceChildren(E('em', { 'class': 'tovrask-explain-invalid' }, [ _('Not usable as given: %s.').format(bad.join(', ')) ]));
			return;
		}
		// What was asked, and what the program can make of it: sources are
		// compared as addresses with networks, and as exact text otherwise
		// (a MAC address or iface:NAME tells the device).
		const device = [ mac !== '' ? _('device %s').format(mac) : '', iface !== '' ? _('interface %s').format(iface) : '' ].filter(t => t).join(', ');
		const asked = E('p', { 'class': 'tovrask-explain-asked' }, [ _('From %s to %s, protocol %s:')
			.format(src + (device ? ' (%s)'.format(device) : ''), dst, proto === '' ? _('any') : proto) ]);
		const notes = [];
		if (!isIP(src) && !/^([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}$/.test(src) && !/^iface:/.test(src))
			notes.push(_('“%s” is not an IP address: networks are not compared with it, so only a rule that lists exactly this text among its sources can match.').format(src));
		if (!isIP(dst) && !/^[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*\.?$/.test(dst))
			notes.push(_('“%s” is neither an IP address nor a host name: it is compared as a host name.').format(dst));
		const warn = notes.map(n => E('div', { 'class': 'alert-message warning tovrask-explain-note' }, [ n ]));
		const extra = [].concat(proto !== '' ? [ '--proto', proto ] : [], mac !== '' ? [ '--mac', mac ] : [], iface !== '' ? [ '--iface', iface ] : []);
		const run = extra.length ? tv.report([ 'explain', src, dst, ...extra ]) : tv.report([ 'explain', src, dst ]);
		return run.then(r => {
			// Rules that need the device's MAC address or interface, passed
			// over for want of it: the program's own words.
			const passed = String(r.note || '').split('; ').filter(n => /passed over/.test(n))
				.map(n => E('div', { 'class': 'alert-message notice tovrask-explain-passed' }, [ n ]));
			if (r.matched_rule == null) {
				// The program answers "block" when the global kill switch is closed.
				out.replaceChildren(asked, ...warn, E('p', { 'class': 'tovrask-explain-none' }, [
					_('No rule matches.'), ' ',
					...(r.target === 'block'
						? [ _('With the kill switch closed (Globals), the traffic is'), ' ', E('strong', { 'class': 'tovrask-explain-target' }, _('dropped')), '.' ]
						: [ _('The traffic goes out'), ' ', E('strong', { 'class': 'tovrask-explain-target' }, [ r.target ]), '.' ])
				]), ...passed);
				return;
			}
			out.replaceChildren(asked, ...warn, E('table', { 'class': 'table' }, [
				[ _('Rule'), r.matched_rule, 'rule' ],
				[ _('Goes'), decision(r.target, r.egress).text, 'decision' ],
				[ _('Kill switch'), killLabel(r.kill), 'kill' ],
				[ _('Protocol'), proto === '' ? _('any') : proto, 'proto' ]
			].map(([ label, value, key ]) => E('tr', { 'class': 'tr' }, [
				E('td', { 'class': 'td left', 'width': '33%' }, label),
				E('td', { 'class': 'td left tovrask-explain-' + key }, [ value ])
			]))), ...passed);
		}, e => out.replaceChildren(asked, tv.failure(e)));
	},

	renderExplain() {
		this.srcNode = E('input', { 'class': 'cbi-input-text', 'id': 'tovrask-explain-src', 'placeholder': _('source address, e.g. 192.168.1.20') });
		this.dstNode = E('input', { 'class': 'cbi-input-text', 'id': 'tovrask-explain-dst', 'placeholder': _('destination address or host name') });
		this.protoNode = E('select', { 'class': 'cbi-input-select', 'id': 'tovrask-explain-proto' }, [
			E('option', { 'value': '' }, _('any protocol')),
			E('option', { 'value': 'tcp' }, 'tcp'),
			E('option', { 'value': 'udp' }, 'udp')
		]);
		this.macNode = E('input', { 'class': 'cbi-input-text', 'id': 'tovrask-explain-mac', 'placeholder': _('its MAC address (optional)') });
		this.ifaceNode = E('input', { 'class': 'cbi-input-text', 'id': 'tovrask-explain-iface', 'placeholder': _('its interface, e.g. br-lan (optional)') });
		this.explainOut = E('div', { 'id': 'tovrask-explain-result' });
		return E('div', { 'class': 'cbi-section' }, [
			E('h3', {}, _('Explain')),
			E('div', { 'class': 'cbi-section-descr' }, _('Which rule, target and egress a connection would take, by the applied settings. Rules for devices (MAC addresses, iface:, zone:) need the device\'s MAC address or interface.')),
			E('div', { 'class': 'tovrask-explain-form tovrask-tools' }, [
				this.srcNode, '→', this.dstNode, this.protoNode, this.macNode, this.ifaceNode,
				E('button', { 'class': 'btn cbi-button-action', 'id': 'tovrask-explain-run',
					'click': ui.createHandlerFn(this, 'handleExplain') }, _('Explain'))
			]),
			this.explainOut
		]);
	},

	// The DHCP clients as choices of the sources: their addresses and MAC
	// addresses. They come when the router answers; the edit dialog, drawn
	// when it opens, offers what has come by then.
	hosts(o) {
		callLeases().then(res => {
			const add = (value, host) => { if (value) o.value(value, host ? '%s (%s)'.format(value, host) : value); };
			(Array.isArray(res.dhcp_leases) ? res.dhcp_leases : []).forEach(l => {
				add(l.ipaddr, l.hostname);
				add((l.macaddr || '').toUpperCase(), l.hostname);
			});
			(Array.isArray(res.dhcp6_leases) ? res.dhcp6_leases : []).forEach(l =>
				(l.ip6addrs || (l.ip6addr ? [ l.ip6addr ] : [])).forEach(a => add(String(a).replace(/\/\d+$/, ''), l.hostname)));
		}, () => {});
	},

	followRows: followRows,

	// The doctor's findings by rule name (null: not asked yet).
	findings: null,

	checkCell(name) {
		return E('div', { 'data-check-cell': name }, this.checkText(name));
	},

	checkText(name) {
		if (this.findings instanceof Error)
			return E('em', {}, _('not known'));
		if (!this.findings)
			return E('em', { 'class': 'spinning' }, _('checking…'));
		const mine = this.findings[name] || [];
		if (!mine.length)
			return '';
		const worst = mine.some(f => f.level === 'error') ? 'error' : mine.some(f => f.level === 'warning') ? 'warning' : 'info';
		return E('div', { 'class': 'tovrask-rule-finding' }, [
			tv.levelLabel(worst), ' ',
			E('small', {}, [ mine.map(f => f.message).join('; ') ])
		]);
	},

	// `check --json` once per visit: each rule with a finding is marked.
	loadFindings() {
		tv.check().then(list => {
			this.findings = {};
			list.forEach(f => {
				const where = tv.findingWhere(f.where);
				if (where && where[0] === 'rule')
					(this.findings[where[1]] = this.findings[where[1]] || []).push(f);
			});
		}, e => { this.findings = e; }).then(() => {
			document.querySelectorAll('[data-check-cell]').forEach(cell => cell.replaceChildren(this.checkText(cell.dataset.checkCell)));
		});
	},

	// After a row was dragged: the rules take effect by Order, so the orders
	// follow the rows (saved with the form, like any edit).
	renumber() {
		const rows = [ ...document.querySelectorAll('#cbi-xray-rule tr.cbi-section-table-row[data-sid]') ];
		const orders = rows.map(r => tv.uciInt(uci.get('xray', r.dataset.sid, 'order')));
		followRows(orders).forEach((order, i) => {
			if (order === orders[i])
				return;
			uci.set('xray', rows[i].dataset.sid, 'order', String(order));
			const cell = rows[i].querySelector('td[data-name="order"]');
			if (cell)
				cell.textContent = String(order);
		});
	},

	render() {
		this.banner = tv.confirmBanner();
		const m = new form.Map('xray', _('tovrask: Rules'),
			_('Rules are listed in the order they are tried: by Order, lowest first, and in the order of creation when equal. The first enabled rule that matches decides; traffic that none matches is %s. The kill switch of every rule is the global one, %s, unless the rule sets its own.')
				.format(globalKill() === 'open' ? _('sent out directly') : _('dropped, as the kill switch is closed (Globals)'), killLabel('default')));

		let s = tv.gridSection(m, 'rule', _('Rules'));
		// Rows may be dragged into another order.
		s.sortable = true;
		const view = this;
		[ 'handleDrop', 'handleTouchEnd' ].forEach(fn => {
			const moved = s[fn];
			s[fn] = function() {
				const r = moved.apply(this, arguments);
				view.renumber();
				return r;
			};
		});
		// The order in which they take effect: stable by Order.
		s.cfgsections = function() {
			return form.GridSection.prototype.cfgsections.call(this)
				.map((sid, i) => [ tv.uciInt(uci.get('xray', sid, 'order')), i, sid ])
				.sort((a, b) => a[0] - b[0] || a[1] - b[1]).map(e => e[2]);
		};

		let o = s.option(form.Value, 'order', _('Order'));
		o.datatype = 'integer';
		o.default = '0';
		o.rmempty = false;
		o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.default = '1';
		o.editable = true;
		s.option(form.Value, 'name', _('Name'));

		o = s.option(form.DummyValue, '_match', _('Match'));
		o.modalonly = false;
		o.textvalue = sid => this.matchText(sid);
		o = s.option(form.DummyValue, '_action', _('Action'));
		o.modalonly = false;
		o.textvalue = sid => this.actionText(sid);

		o = s.option(form.DynamicList, 'src', _('Sources'),
			_('Addresses, networks, MAC addresses, iface:NETWORK or zone:ZONE; the router\'s DHCP clients are offered.'));
		o.modalonly = true;
		this.hosts(o);
		o = s.option(form.DynamicList, 'dst_domain', _('Domains'), _('Plain (matches any part of the name), domain:NAME (and its subdomains), full:NAME, geosite:LIST'));
		o.modalonly = true;
		o = s.option(form.DynamicList, 'dst_ip', _('Destination networks'), _('Address/prefix, e.g. 10.0.0.0/8'));
		o.datatype = 'cidr';
		o.modalonly = true;
		o = s.option(form.Value, 'dst_port', _('Ports'));
		o.validate = tv.validPorts;
		o.modalonly = true;
		o = s.option(form.MultiValue, 'dst_ruleset', _('Rulesets'));
		tv.nameChoices(o, [ 'ruleset' ]);
		o.modalonly = true;
		o = s.option(form.ListValue, 'proto', _('Protocol'));
		o.value('', _('any'));
		o.value('tcp', 'tcp');
		o.value('udp', 'udp');
		o.modalonly = true;
		o = tv.targetOption(s, 'target', _('Target'), _('Empty: direct.'));
		o.modalonly = true;
		o = s.option(form.ListValue, 'egress', _('Egress'), _('When set, it decides the exit instead of the target.'));
		o.value('', _('none'));
		tv.nameChoices(o, [ 'egress' ]);
		o.modalonly = true;
		o = s.option(form.ListValue, 'kill', _('Kill switch'), _('Closed: when the target\'s proxy is down, its traffic is dropped rather than sent directly.'));
		o.value('default', killLabel('default'));
		o.value('open', _('open'));
		o.value('closed', _('closed'));
		o.default = 'default';
		o.modalonly = true;

		s = tv.gridSection(m, 'ruleset', _('Rulesets'));
		tv.nameOption(s);
		o = s.option(form.ListValue, 'type', _('Type'));
		o.value('domain', _('domains'));
		o.value('ipcidr', _('IP networks'));
		o.default = 'domain';
		o = s.option(form.ListValue, 'source', _('Source'));
		o.value('inline', _('entries below'));
		o.value('file', _('list file and entries'));
		o.default = 'inline';
		o = s.option(form.Value, 'path', _('List file'), _('A file on the router, one entry per line.'));
		o.depends('source', 'file');
		s.option(form.DynamicList, 'entry', _('Entries'));

		this.loadFindings();
		return m.render().then(node => E('div', {}, [ tv.withBanner(node, this.banner), this.renderExplain() ]));
	}
}));
