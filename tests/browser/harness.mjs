// What the browser tests share: the command line and the skips, checks with deadlines, the
// server as a child process whose ports come from its output, the client protocol's frames,
// and the end of a run (peers and browser closed, the server's clean exit required).
import { spawn } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const SKIP = 77;

// The server binary from the command line, chromium and playwright-core; exits 1 on a bad
// command line and 77 (skipped) when the browser or its driver is missing.
export async function setUp(script) {
  const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
  const serverBinary = process.argv[2];
  if (!serverBinary || !existsSync(serverBinary)) {
    console.error(`usage: node ${script} <Brimwell.Server>`);
    process.exit(1);
  }
  if (!existsSync(chromiumPath)) {
    console.error(`SKIPPED: ${chromiumPath} not installed (scripts/install-deps.sh installs it)`);
    process.exit(SKIP);
  }
  try {
    const { chromium } = await import('playwright-core');
    return { chromium, chromiumPath, serverBinary };
  } catch {
    console.error('SKIPPED: playwright-core missing; run `npm ci` in tests/browser (scripts/install-deps.sh does)');
    process.exit(SKIP);
  }
}

export function check(condition, message) {
  if (!condition) throw new Error('check failed: ' + message);
}

export function deadline(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out: ' + what)), ms); });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Polls `condition` (sync or async) until it gives something truthy, and returns that.
export async function until(condition, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await new Promise((resolve) => setTimeout(resolve, 20)); // poll interval, not a synchronisation
  }
}

// Starts the server on `config` (written into `dir`); `ready` is resolved with what `parse`
// finds in the server's output once it finds something.
export function startServer(serverBinary, dir, config, parse) {
  const configPath = path.join(dir, 'server.json');
  writeFileSync(configPath, JSON.stringify(config, null, 4));
  const child = spawn(serverBinary, [configPath], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error('server exited with ' + code + '\n' + output)));
    child.stdout.on('data', (chunk) => {
      output += chunk.toString();
      const found = parse(output);
      if (found) resolve(found);
    });
  });
  return { child, ready: deadline(ready, 30000, 'server start') };
}

// Runs the test's `body`, says PASS or FAIL, then `close`s what the test opened and stops the
// server by SIGTERM, which must exit 0; exits with 0 when all went well, else 1.
export async function run(server, dir, body, close) {
  let failed = false;
  try {
    await body();
    console.log('PASS');
  } catch (error) {
    failed = true;
    console.error('FAIL:', error.stack || error.message);
  }
  await close().catch(() => {});
  const exited = new Promise((resolve) => server.child.on('exit', (code) => resolve(code)));
  if (server.child.exitCode === null) server.child.kill('SIGTERM');
  const code = server.child.exitCode ?? (await deadline(exited, 20000, 'server exit').catch(() => 'timeout'));
  if (code !== 0) {
    console.error('server exit code:', code);
    failed = true;
  }
  rmSync(dir, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}

// ---- the client protocol -------------------------------------------------------------------

export function frame(type, payload = Buffer.alloc(0)) {
  const header = Buffer.alloc(12);
  header.writeUInt32LE(0x42575343, 0);
  header.writeUInt8(1, 4);
  header.writeUInt16LE(type, 5);
  header.writeUInt32LE(payload.length, 7);
  return Buffer.concat([header, payload]);
}

export const u8 = (v) => Buffer.from([v]);
export const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16LE(v); return b; };
export const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
export const wireString = (text) => { const b = Buffer.from(text, 'utf8'); return Buffer.concat([u16(b.length), b]); };
