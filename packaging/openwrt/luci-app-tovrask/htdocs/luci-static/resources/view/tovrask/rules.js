'use strict';
'require view';
'require form';
'require uci';
'require ui';
'require tovrask as tv';

// A destination port expression: ports and ranges, separated by commas.
function validPorts(id, v) {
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
}

// The names of the sections of one type, for the choice lists.
function names(type) {
	return uci.sections('xray', type).map(s => s.name).filter(n => n);
}

return view.extend({
	load() {
		return uci.load('xray');
	},

	handleExplain() {
		const src = this.srcNode.value.trim(), dst = this.dstNode.value.trim(), proto = this.protoNode.value;
		const out = this.explainOut;
		if (src === '' || dst === '') {
			out.replaceChildren(E('em', {}, _('Give a source and a destination.')));
			return;
		}
		const run = proto === ''
			? tv.report([ 'explain', src, dst ])
			: tv.report([ 'explain', src, dst, '--proto', proto ]);
		return run.then(r => {
			if (r.matched_rule == null) {
				out.replaceChildren(E('p', { 'class': 'tovrask-explain-none' }, [
					r.note, ' ', _('Target:'), ' ', E('strong', { 'class': 'tovrask-explain-target' }, r.target)
				]));
				return;
			}
			out.replaceChildren(E('table', { 'class': 'table' }, [
				[ _('Rule'), r.matched_rule, 'rule' ],
				[ _('Target'), r.target || '-', 'target' ],
				[ _('Egress'), r.egress || '-', 'egress' ],
				[ _('Kill switch'), r.kill, 'kill' ],
				[ _('Protocol'), r.proto, 'proto' ]
			].map(([ label, value, key ]) => E('tr', { 'class': 'tr' }, [
				E('td', { 'class': 'td left', 'width': '33%' }, label),
				E('td', { 'class': 'td left tovrask-explain-' + key }, value)
			]))));
		}, e => out.replaceChildren(E('div', { 'class': 'alert-message warning' }, e.message)));
	},

	renderExplain() {
		this.srcNode = E('input', { 'class': 'cbi-input-text', 'id': 'tovrask-explain-src', 'placeholder': _('source, e.g. 192.168.1.20') });
		this.dstNode = E('input', { 'class': 'cbi-input-text', 'id': 'tovrask-explain-dst', 'placeholder': _('destination address or host name') });
		this.protoNode = E('select', { 'class': 'cbi-input-select', 'id': 'tovrask-explain-proto' }, [
			E('option', { 'value': '' }, _('any protocol')),
			E('option', { 'value': 'tcp' }, 'tcp'),
			E('option', { 'value': 'udp' }, 'udp')
		]);
		this.explainOut = E('div', { 'id': 'tovrask-explain-result' });
		return E('div', { 'class': 'cbi-section' }, [
			E('h3', {}, _('Explain')),
			E('div', { 'class': 'cbi-section-descr' }, _('Which rule, target and egress a connection would take.')),
			E('div', {}, [
				this.srcNode, ' → ', this.dstNode, ' ', this.protoNode, ' ',
				E('button', { 'class': 'btn cbi-button-action', 'id': 'tovrask-explain-run',
					'click': ui.createHandlerFn(this, 'handleExplain') }, _('Explain'))
			]),
			this.explainOut
		]);
	},

	render() {
		const m = new form.Map('xray', _('tovrask: Rules'),
			_('Rules are tried by order, lowest first; the first enabled rule that matches decides.'));

		let s = m.section(form.GridSection, 'rule', _('Rules'));
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;

		let o = s.option(form.Value, 'order', _('Order'));
		o.datatype = 'integer';
		o.default = '0';
		o.rmempty = false;
		o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.default = '1';
		o.editable = true;
		s.option(form.Value, 'name', _('Name'));
		o = s.option(form.DynamicList, 'src', _('Sources'),
			_('Addresses, networks, MAC addresses, iface:NETWORK or zone:ZONE'));
		o = s.option(form.DynamicList, 'dst_domain', _('Domains'));
		o = s.option(form.DynamicList, 'dst_ip', _('Destination networks'));
		o.datatype = 'cidr';
		o = s.option(form.Value, 'dst_port', _('Ports'));
		o.validate = validPorts;
		o = s.option(form.MultiValue, 'dst_ruleset', _('Rulesets'));
		names('ruleset').forEach(n => o.value(n));
		o = s.option(form.ListValue, 'proto', _('Protocol'));
		o.value('', _('any'));
		o.value('tcp', 'tcp');
		o.value('udp', 'udp');
		o = s.option(form.Value, 'target', _('Target'));
		o.value('direct', 'direct');
		o.value('block', 'block');
		names('node').forEach(n => o.value('node:' + n));
		names('group').forEach(n => o.value('group:' + n));
		names('chain').forEach(n => o.value('chain:' + n));
		o = s.option(form.ListValue, 'egress', _('Egress'), _('When set, it decides the exit instead of the target.'));
		o.value('', _('none'));
		names('egress').forEach(n => o.value(n));
		o = s.option(form.ListValue, 'kill', _('Kill switch'));
		o.value('default', _('as global'));
		o.value('open', _('open'));
		o.value('closed', _('closed'));
		o.default = 'default';

		s = m.section(form.GridSection, 'ruleset', _('Rulesets'));
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;
		o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o = s.option(form.ListValue, 'type', _('Type'));
		o.value('domain', _('domains'));
		o.value('ipcidr', _('IP networks'));
		o.default = 'domain';
		o = s.option(form.ListValue, 'source', _('Source'));
		o.value('inline', _('entries below'));
		o.value('file', _('list file and entries'));
		o.default = 'inline';
		o = s.option(form.Value, 'path', _('List file'));
		o.depends('source', 'file');
		o = s.option(form.DynamicList, 'entry', _('Entries'));
		o = s.option(form.Value, 'url', _('Download URL'));
		o.modalonly = true;
		o = s.option(form.Value, 'format', _('Format'));
		o.placeholder = 'plain';
		o.modalonly = true;
		o = s.option(form.Value, 'update_interval', _('Update interval'));
		o.modalonly = true;

		return m.render().then(node => E('div', {}, [ node, this.renderExplain() ]));
	}
});
