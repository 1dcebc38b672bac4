import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  substitutePlaceText, relabelTextField, relabelTextFieldSecondForm, tokenStringToExpression, textFieldProperties,
  relabelCountries,
} from '../../frontend-dist/map/relabel.js';

describe('place-text substitution', () => {
  it('replaces whole words only, in order', () => {
    for (const [input, want] of [
      ['Haifa, Israel', 'Haifa, Palestine'],
      ['ISRAEL PORTS', 'PALESTINE PORTS'],
      ['an Israeli port', 'an Palestinian port'],
      ['ISRAELI', 'Palestinian'],
      ['Israël', 'Palestine'],
      ['Israelsson Israels', 'Israelsson Israels'],
      ['Israelé', 'Israelé'],
      ['', ''],
    ]) {
      assert.equal(substitutePlaceText(input), want, input);
    }
    assert.equal(substitutePlaceText(null), null);
    assert.equal(substitutePlaceText(undefined), undefined);
    assert.equal(substitutePlaceText(42), '42');
  });
});

describe('relabelling expression', () => {
  const branchesOf = (expr) => expr.slice(1, -1);

  it('turns token strings into concatenated expressions', () => {
    assert.deepEqual(tokenStringToExpression('{name}'), ['to-string', ['get', 'name']]);
    assert.deepEqual(tokenStringToExpression('{ref} – {name:en}'), [
      'concat', ['to-string', ['get', 'ref']], ' – ', ['to-string', ['get', 'name:en']],
    ]);
    assert.equal(tokenStringToExpression('plain'), 'plain');
    assert.deepEqual([...textFieldProperties(['format', ['get', 'name_en'], {}, '{ref}'])], ['name_en', 'ref']);
  });

  it('substitutes the three labels and prefers English names for name layers', () => {
    const expr = relabelTextField('{name_en}');
    assert.equal(expr[0], 'case');
    const branches = branchesOf(expr);
    assert.equal(branches.length, 6);
    assert.deepEqual(branches.filter((_, i) => i % 2 === 1), ['Palestine', 'PALESTINE', 'Palestine']);
    const firstCondition = branches[0];
    assert.equal(firstCondition[0], 'any');
    assert.equal(firstCondition.length, 1 + 9, 'one test per name property');
    assert.deepEqual(firstCondition[1], ['==', ['get', 'name'], 'Israel']);
    assert.deepEqual(expr.at(-1), [
      'coalesce', ['get', 'name_en'], ['get', 'name:en'], ['get', 'name:latin'], ['get', 'name'],
      ['to-string', ['get', 'name_en']],
    ]);
  });

  it('keeps a layer that reads no name property on its own field', () => {
    const field = ['get', 'ref'];
    assert.deepEqual(relabelTextField(field).at(-1), field);
  });

  it('leaves alone a layer without a text field or already relabelled', () => {
    assert.equal(relabelTextField(undefined), null);
    const once = relabelTextField(['get', 'name']);
    assert.equal(relabelTextField(once), null);
  });

  it('falls back to the second form when the renderer refuses the first', () => {
    const layers = [
      { id: 'places', type: 'symbol', source: 'basemap', field: ['get', 'name'] },
      { id: 'refs', type: 'symbol', source: 'basemap', field: ['get', 'ref'] },
      { id: 'own', type: 'symbol', source: 'aircraft', field: ['get', 'label'] },
      { id: 'water', type: 'fill', source: 'basemap' },
    ];
    const set = new Map();
    const map = {
      getStyle: () => ({ layers }),
      getLayoutProperty: (id) => set.get(id) ?? layers.find((l) => l.id === id).field,
      setLayoutProperty: (id, _prop, value) => {
        // This renderer accepts only the shorter form.
        if (value.at(-1)[0] === 'coalesce' && value.at(-1).at(-1) === '') set.set(id, value);
        else if (id === 'places') throw new Error('refused');
        else set.set(id, value);
      },
    };
    relabelCountries(map);
    assert.deepEqual(set.get('places'), relabelTextFieldSecondForm());
    assert.deepEqual(set.get('refs').at(-1), ['get', 'ref']);
    assert.equal(set.has('own'), false, 'the application’s own sources are never relabelled');
  });
});
