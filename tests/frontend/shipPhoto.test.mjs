import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shipPhotoArgs, shipPhotoNote } from '../../frontend-dist/domains/ships/shipDetails.js';

describe('ship photo row', () => {
  it('asks with what identifies the ship, or not at all', () => {
    assert.equal(shipPhotoArgs({}), null);
    assert.equal(shipPhotoArgs({ imo: 0, mmsi: -5, name: ' ab ', shipTypeCat: 'unknown' }), null);
    assert.deepEqual(shipPhotoArgs({ imo: 9074729, mmsi: 257000001, name: '  Blue Heron ', shipTypeCat: 'cargo' }), {
      imo: 9074729, mmsi: 257000001, name: 'Blue Heron', typeCat: 'cargo',
    });
    assert.equal(shipPhotoArgs({ mmsi: 257000001, name: '1234' }).name, null, 'a name needs a letter');
    assert.equal(shipPhotoArgs({ mmsi: 257000001, name: 'Åsa' }).name, null, 'and four characters');
    assert.equal(shipPhotoArgs({ mmsi: 257000001, name: 'Åsen' }).name, 'Åsen');
    assert.equal(shipPhotoArgs({ mmsi: 257000001, type: 52 }).typeCat, 'tug');
  });

  it('marks photos that may not show this ship', () => {
    assert.equal(shipPhotoNote({ representative: false, photo_source: 'Wikidata · Wikimedia Commons' }), null);
    assert.equal(shipPhotoNote(null), null);
    assert.match(shipPhotoNote({ representative: true, photo_source: 'Representative tug · Wikimedia Commons (name match)' }), /vessel type/);
    assert.match(shipPhotoNote({ representative: true, photo_source: 'Wikimedia Commons (name match)' }), /matched by ship name/);
  });
});
