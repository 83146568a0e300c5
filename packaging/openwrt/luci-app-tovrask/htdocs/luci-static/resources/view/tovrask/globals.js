'use strict';
'require view';
'require form';
'require uci';

return view.extend({
	load() {
		return uci.load('xray');
	},

	render() {
		const m = new form.Map('xray', _('tovrask: Globals'),
			_('Switches that apply to the whole proxy, and the LAN networks it intercepts.'));

		let s = m.section(form.TypedSection, 'globals', _('Globals'));
		s.anonymous = true;
		// One section holds the globals; it can be added when there is none.
		s.addremove = uci.sections('xray', 'globals').length === 0;

		let o = s.option(form.Flag, 'enabled', _('Enabled'), _('Off: an apply removes the interception.'));
		o.default = '1';
		o.rmempty = false;
		o = s.option(form.ListValue, 'loglevel', _('Log level'));
		[ 'debug', 'info', 'warning', 'error', 'none' ].forEach(v => o.value(v));
		o.default = 'warning';
		o = s.option(form.ListValue, 'kill_switch', _('Kill switch'),
			_('Closed: traffic whose proxy is down is dropped rather than sent directly.'));
		o.value('closed', _('closed'));
		o.value('open', _('open'));
		o.default = 'closed';
		o = s.option(form.ListValue, 'dns_mode', _('DNS mode'));
		o.value('nftset', _('nftables sets'));
		o.value('fakeip', _('fake IP'));
		o.default = 'nftset';
		o = s.option(form.Flag, 'ipv6', _('IPv6'));
		o.default = '1';
		o.rmempty = false;
		o = s.option(form.Value, 'fwmark_base', _('Firewall mark'));
		o.placeholder = '0x2000';
		o.validate = (id, v) => (v === '' || /^(0[xX][0-9a-fA-F]{1,8}|\d{1,10})$/.test(v) && +v <= 0xffffffff) ? true : _('Expecting a number from 0 to 4294967295, decimal or 0x hexadecimal');
		o = s.option(form.Value, 'table_base', _('Routing table'));
		o.placeholder = '8192';
		o.validate = (id, v) => (v === '' || /^(0[xX][0-9a-fA-F]{1,8}|\d{1,10})$/.test(v) && +v <= 0xffffffff) ? true : _('Expecting a number from 0 to 4294967295, decimal or 0x hexadecimal');
		o = s.option(form.Value, 'confirm_timeout', _('Confirmation window'));
		o.datatype = 'uinteger';
		o.placeholder = '0';
		o = s.option(form.Value, 'resolver_fallback', _('Fallback resolver'));

		s = m.section(form.GridSection, 'inbound', _('Inbounds'), _('One transparent-proxy listener per LAN network.'));
		s.anonymous = true;
		s.addremove = true;
		s.nodescriptions = true;
		o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;
		o.datatype = 'and(minlength(1),maxlength(32))';
		o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.default = '1';
		o.editable = true;
		o = s.option(form.Value, 'network', _('Network'));
		o.datatype = 'uciname';
		o = s.option(form.Value, 'tproxy_port', _('Port'));
		o.datatype = 'port';
		o.placeholder = '12345';
		o.editable = true;
		o = s.option(form.Flag, 'tcp', _('TCP'));
		o.default = '1';
		o.rmempty = false;
		o = s.option(form.Flag, 'udp', _('UDP'));
		o.default = '1';
		o.rmempty = false;
		o = s.option(form.Flag, 'sniff', _('Sniffing'));
		o.default = '1';
		o.rmempty = false;

		return m.render();
	}
});
