// Shared by the playback browser tests: the stand-in's AIS key in a data folder.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The user's saved AIS key, as the API Keys settings write it, so the stand-in's ships stream.
export function writeStandInKeys(data) {
  mkdirSync(join(data, 'com.vantorix.app'), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(data, 'com.vantorix.app', 'api-keys.json'),
    JSON.stringify({ activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', aisStreamKey: 'stand-in-key' }] }),
    { mode: 0o600 },
  );
}
