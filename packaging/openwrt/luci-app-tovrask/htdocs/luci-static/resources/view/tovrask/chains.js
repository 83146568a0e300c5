'use strict';
'require view';
'require form';
'require tovrask as tv';

return view.extend(tv.formView(_('tovrask: Chains'),
	_('Proxy chains: traffic passes the hops in order, each a node or a group.'), m => {
		const s = tv.gridSection(m, 'chain');
		tv.nameOption(s);
		tv.hopOption(s, 'hop', _('Hops'));
	}));
