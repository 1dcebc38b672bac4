// The benchmark tools' command line: `arg('name', fallback)` reads the value after `--name`, and
// `flag('name')` whether `--name` is given; `releaseBuild` is the release build folder, or the one
// `--build` names.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const argv = process.argv.slice(2);
export const arg = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
export const flag = (name) => argv.includes(`--${name}`);
export const releaseBuild = () => resolve(arg('build', join(dirname(fileURLToPath(import.meta.url)), '../build/release')));
