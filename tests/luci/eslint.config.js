// ESLint over the LuCI views. A view is not a plain script: LuCI wraps its
// text in a function whose parameters are the classes named by its
// 'require NAME [as ALIAS]' lines, so a top-level return is allowed and
// those names are defined. no-undef cannot know that; the local rule
// "luci/require" checks every free name against the browser, LuCI's own
// globals and the file's require lines instead.
import js from '@eslint/js';
import globals from 'globals';

const luciGlobals = { L: 'readonly', E: 'readonly', _: 'readonly', N_: 'readonly' };
const known = new Set([ ...Object.keys(globals.browser), ...Object.keys(globals.es2021), ...Object.keys(luciGlobals) ]);

const requireRule = {
	meta: { type: 'problem', messages: { missing: "'{{name}}' is neither a global nor named by a 'require' line" } },
	create(context) {
		return {
			'Program:exit'(node) {
				const declared = new Set();
				for (const st of node.body) {
					if (st.type !== 'ExpressionStatement' || st.expression.type !== 'Literal' || typeof st.expression.value !== 'string')
						break;
					const m = st.expression.value.match(/^require\s+(?:[\w.]+\s+as\s+)?([\w.]+)$/);
					if (m)
						declared.add(m[1].split('.').pop());
				}
				const scope = context.sourceCode.getScope(node);
				for (const ref of scope.through) {
					const name = ref.identifier.name;
					if (!declared.has(name) && !known.has(name))
						context.report({ node: ref.identifier, messageId: 'missing', data: { name } });
				}
			}
		};
	}
};

export default [
	js.configs.recommended,
	{
		files: [ '**/*.js' ],
		languageOptions: {
			ecmaVersion: 2021,
			sourceType: 'script',
			parserOptions: { ecmaFeatures: { globalReturn: true } },
			globals: { ...globals.browser, ...luciGlobals }
		},
		plugins: { luci: { rules: { require: requireRule } } },
		rules: {
			'no-undef': 'off',
			'luci/require': 'error',
			'no-unused-vars': [ 'error', { args: 'none' } ],
			'eqeqeq': [ 'error', 'always', { null: 'ignore' } ],
			'no-var': 'error',
			'prefer-const': 'error'
		}
	}
];
