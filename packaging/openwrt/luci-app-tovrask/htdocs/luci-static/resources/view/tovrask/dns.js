'use strict';
'require view';
'require form';
'require uci';
'require tovrask as tv';

return view.extend(tv.formView(_('tovrask: DNS'),
	_('Resolvers, and rules that send domains to them. DNS rules keep the order of this list.'), m => {
		let s = m.section(form.GridSection, 'resolver', _('Resolvers'));
		s.addremove = true;
		s.nodescriptions = true;
		let o = s.option(form.Value, 'name', _('Name'), _('Empty: the section name.'));
		o.modalonly = true;
		o = s.option(form.ListValue, 'type', _('Type'));
		o.value('plain', _('plain DNS'));
		o.value('doh', _('DNS over HTTPS'));
		o.value('dot', _('DNS over TLS'));
		o.value('local', _('the router\'s resolver'));
		o.value('fakeip', _('fake IP'));
		o.default = 'plain';
		o = s.option(form.Value, 'address', _('Address'), _('Server address, or the address pool of a fake-IP resolver.'));

		s = tv.gridSection(m, 'dns_rule', _('DNS rules'));
		s.sortable = true;
		o = s.option(form.DynamicList, 'match_domain', _('Domains'));
		o = s.option(form.DynamicList, 'match_src', _('Clients'));
		o = s.option(form.Value, 'resolver', _('Resolver'));
		o.value('block', _('block'));
		uci.sections('xray', 'resolver').forEach(r => o.value(r.name || r['.name']));
	}));
