'use strict';
// The published surface: lib/index.d.ts type-checks a small program, and a tarball made by
// `npm pack` installs into an empty folder, builds from source, and loads with require and import.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

test('index.d.ts describes the API well enough to type-check a user program', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-types-'));
  try {
    // Resolve 'torvane' to this package the way a user's project would.
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(root, path.join(dir, 'node_modules', 'torvane'));
    fs.copyFileSync(path.join(root, 'tests', 'types', 'usage.ts'), path.join(dir, 'usage.ts'));
    const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
    execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'node16',
      '--moduleResolution', 'node16', '--types', 'node', '--typeRoots',
      path.join(root, 'node_modules', '@types'), 'usage.ts'], { cwd: dir, stdio: 'pipe' });
  } catch (error) {
    assert.fail(`tsc failed:\n${error.stdout}${error.stderr}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('npm pack gives a tarball that installs offline, builds, and loads via require and import',
  { timeout: 600_000 }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-pack-'));
    try {
      // The installed package must find its own build, not the one this checkout's tests use.
      const env = { ...process.env };
      delete env.TORVANE_BUILD_DIR;
      // An empty npm cache: the install may rely on nothing but the two tarballs.
      env.npm_config_cache = path.join(dir, 'npm-cache');
      const npm = (args, cwd) =>
        execFileSync('npm', args, { cwd, env, stdio: 'pipe', encoding: 'utf8' });
      const pack = (from) => {
        const printed = npm(['pack', '--silent', '--pack-destination', dir, from], root);
        return path.join(dir, printed.trim().split('\n').pop());
      };
      // The dependency goes in as a tarball too: an offline install of a registry name needs the
      // registry's metadata in the npm cache, which `npm ci` does not put there.
      const headers = pack(path.join(root, 'node_modules', 'node-api-headers'));
      const tarball = pack('.');
      const app = path.join(dir, 'app');
      fs.mkdirSync(app);
      fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","private":true}');
      npm(['install', '--offline', '--no-audit', '--no-fund', headers, tarball], app);

      const cjs = `const t = require('torvane');
        const c = new t.WebTransportClient('https://127.0.0.1:1/');
        if (!/^52:54(:[0-9a-f]{2}){4}$/.test(c.macAddress())) throw new Error('bad mac');
        c.shutdown(); console.log(t.ConnectionStatus.Connected);`;
      const esm = `import { WebTransportClient, ConnectionStatus } from 'torvane';
        const c = new WebTransportClient('https://127.0.0.1:1/');
        c.shutdown(); console.log(typeof c.recvAll, ConnectionStatus.Connecting);`;
      const run = (args) =>
        execFileSync(process.execPath, args, { cwd: app, env, encoding: 'utf8' }).trim();
      assert.strictEqual(run(['-e', cjs]), '2');
      assert.strictEqual(run(['--input-type=module', '-e', esm]), 'function 1');
      const relay = path.join(app, 'node_modules', '.bin', 'torvane-relay');
      assert.ok(fs.existsSync(relay), 'the torvane-relay command is installed');
      const tap = path.join(app, 'node_modules', '.bin', 'torvane-tap');
      assert.ok(fs.existsSync(tap), 'the torvane-tap command is installed');
      // It runs the package's own build of torvane-tap, which prints its usage without root.
      const help = execFileSync(tap, ['--help'], { cwd: app, env, encoding: 'utf8' });
      assert.match(help, /torvane-tap/);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
