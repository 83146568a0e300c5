'use strict';
'require view';
'require form';
'require uci';
'require tovrask as tv';

return view.extend(tv.formView(_('tovrask: Globals'),
	_('Switches that apply to the whole proxy, and the LAN networks it intercepts.'), m => {
		let s = m.section(form.TypedSection, 'globals', _('Globals'));
		s.anonymous = true;
		// One section holds the globals; it can be added when there is none.
		s.addremove = uci.sections('xray', 'globals').length === 0;
		// What most routers change, and what only an unusual router needs.
		s.tab('basic', _('Basic settings'));
		s.tab('advanced', _('Advanced settings'), _('Marks, tables and switches that only an unusual router needs changed.'));

		let o = s.taboption('basic', form.Flag, 'enabled', _('Enabled'), _('Off: an apply removes the interception; xray itself is left running.'));
		o.default = '1';
		o.rmempty = false;
		o = s.taboption('advanced', form.ListValue, 'loglevel', _('Log level'), _('How much xray itself logs.'));
		[ 'debug', 'info', 'warning', 'error', 'none' ].forEach(v => o.value(v));
		o.default = 'warning';
		o = s.taboption('basic', form.ListValue, 'kill_switch', _('Kill switch'),
			_('Closed: traffic whose proxy is down, and traffic that no rule matches, is dropped rather than sent directly. Rules may set their own.'));
		o.value('closed', _('closed'));
		o.value('open', _('open'));
		o.default = 'closed';
		o = s.taboption('basic', form.ListValue, 'dns_mode', _('DNS mode'),
			_('Fake IP: xray answers DNS queries with addresses from a private pool and maps them back to names; nftables sets (the default): real addresses.'));
		o.value('nftset', _('nftables sets'));
		o.value('fakeip', _('fake IP'));
		o.default = 'nftset';
		o = s.taboption('basic', form.Flag, 'ipv6', _('IPv6'), _('Intercept IPv6 traffic too.'));
		o.default = '1';
		o.rmempty = false;
		o = s.taboption('advanced', form.Value, 'fwmark_base', _('Firewall mark'),
			_('Mark of the packets diverted to xray, and of its policy routing rule; decimal or 0x hexadecimal, not 0. Default 0x2000 (8192).'));
		o.placeholder = '0x2000';
		o.validate = tv.validMark;
		o = s.taboption('advanced', form.Value, 'table_base', _('Routing table'),
			_('Number of the routing table that delivers diverted packets to xray; not 0, 253, 254 or 255 (the kernel\'s own). Default 8192.'));
		o.placeholder = '8192';
		o.validate = tv.validTable;
		o = s.taboption('basic', form.Value, 'confirm_timeout', _('Confirmation window'),
			_('Seconds, 10 to 3600, that every apply of these pages waits for Keep these settings before the router returns to the previous settings by itself. Empty: 60.'));
		o.datatype = 'and(uinteger,range(10,3600))';
		o.placeholder = '60';
		o = s.taboption('basic', form.Value, 'sub_update_interval', _('Subscription updates'),
			_('How often the router fetches the subscriptions: minutes (30m), hours (6h, or a bare number) or days (1d); 0 or off: never. Default 6h.'));
		o.placeholder = '6h';
		o.validate = (id, v) => (v === '' || /^(off|\d+[mhd]?)$/.test(v)) ? true : _('Expecting a number with m, h or d, or off');

		s = tv.gridSection(m, 'inbound', _('Inbounds'), _('One transparent-proxy listener per LAN network.'));
		o = tv.nameOption(s);
		o.datatype = 'and(minlength(1),maxlength(32))';
		o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.default = '1';
		o.editable = true;
		o = s.option(form.Value, 'network', _('Network'), _('The LAN network (interface) whose traffic is intercepted.'));
		o.datatype = 'uciname';
		o = s.option(form.Value, 'tproxy_port', _('Port'), _('Port on which xray receives the intercepted traffic. Default 12345.'));
		o.datatype = 'port';
		o.placeholder = '12345';
		o.editable = true;
		o = s.option(form.Flag, 'tcp', _('TCP'));
		o.default = '1';
		o.rmempty = false;
		o = s.option(form.Flag, 'udp', _('UDP'));
		o.default = '1';
		o.rmempty = false;
		o = s.option(form.Flag, 'sniff', _('Sniffing'), _('xray reads the host name from the first bytes of a connection, so that domain rules apply.'));
		o.default = '1';
		o.rmempty = false;
	}));
