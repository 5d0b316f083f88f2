// Plural rules, positional printf and numbers in the browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { compilePlural, sprintf, applyLocale, ngettext, _, num, q, qRead } from '../../twin/web/i18n.js';

test('the packs\' plural rules give their forms', () => {
  const cases = [
    ['n != 1', [[0, 1], [1, 0], [2, 1]]],
    ['n > 1', [[0, 0], [1, 0], [2, 1]]],
    ['0', [[0, 0], [1, 0], [5, 0]]],
    ['n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2',
      [[1, 0], [11, 2], [21, 0], [2, 1], [12, 2], [24, 1], [5, 2], [0, 2], [111, 2]]],
    ['n==1 ? 0 : (n==0 || (n%100 > 0 && n%100 < 20)) ? 1 : 2', [[1, 0], [0, 1], [19, 1], [20, 2], [101, 1]]],
  ];
  for (const [rule, pairs] of cases) {
    const f = compilePlural(rule);
    for (const [n, form] of pairs) assert.equal(f(n), form, rule + ' for ' + n);
  }
  for (const bad of ['n +', '(n', 'n ? 1', 'x', 'n; alert(1)']) assert.throws(() => compilePlural(bad), bad);
});

test('the locale message brings texts and the plural rule; a rule that does not read takes the first form', () => {
  applyLocale({ lang: 'xx', plural: 'n > 1', messages: { Home: 'Maison', 'button\u0004Stop': 'Arrêt', '%d line': ['%d ligne', '%d lignes'] } });
  assert.equal(_('Home'), 'Maison');
  assert.equal(_('Stop', 'button'), 'Arrêt');
  assert.equal(_('Stop'), 'Stop');
  assert.equal(ngettext('%d line', '%d lines', 1), '%d ligne');
  assert.equal(ngettext('%d line', '%d lines', 0), '%d ligne');
  assert.equal(ngettext('%d line', '%d lines', 2), '%d lignes');
  applyLocale({ lang: 'yy', plural: 'n ?', messages: { '%d line': ['a', 'b'] } });
  assert.equal(ngettext('%d line', '%d lines', 5), 'a');
  applyLocale({ lang: 'en', plural: 'n != 1', messages: {} });
});

test('printf with positional arguments', () => {
  assert.equal(sprintf('%2$s %1$s', 'a', 'b'), 'b a');
  assert.equal(sprintf(':: Workpiece exported: %s (%.2f MB)', 'kr5-workpiece-program.stl', 1.2345), ':: Workpiece exported: kr5-workpiece-program.stl (1.23 MB)');
  assert.equal(sprintf('%d%% %5.1f|%-3s|%03d', 50, 2.25, 'x', 7), '50%   2.3|x  |007');
});

test('numbers and quantities: "-0.000" has no sign; typed values come back in base units', () => {
  assert.equal(num(-0.0001, 3), '0.000');
  assert.equal(num(-0, 3), '0.000');
  assert.equal(num(-0.0006, 3), '-0.001');
  assert.equal(q('len', -0.0002), '0.000 mm');
  applyLocale({ lang: 'de', plural: 'n != 1', messages: {}, region: { dec: ',', grp: '.' },
    units: { q: { len: { sym: 'in', f: 1 / 25.4, o: 0, d: 1 } } } });
  assert.equal(q('len', 25.4), '1,0000 in');
  assert.ok(Math.abs(qRead('len', '2,5') - 63.5) < 1e-9);
  applyLocale({ lang: 'en', plural: 'n != 1', messages: {} });
});
