'use strict';
// Runs when the package is installed from the registry or a tarball: builds the add-on and the
// relay from source with the machine's compilers and libraries (nothing is downloaded). In a git
// checkout it does nothing: developers build with `npm run build` or `npm test`.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
if (fs.existsSync(path.join(root, '.git'))) process.exit(0);

const build = path.join(root, 'build');
const run = (args) => execFileSync('cmake', args, { cwd: root, stdio: 'inherit' });
try {
  run(['-S', '.', '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DTORVANE_TESTS=OFF']);
  run(['--build', build, '-j', String(Math.max(1, require('node:os').availableParallelism()))]);
} catch (error) {
  console.error(
    'torvane: building the native add-on failed. It needs cmake, g++ and the Debian packages ' +
      'listed in scripts/bootstrap (run it as root, or install them with apt-get).',
  );
  process.exit(1);
}
