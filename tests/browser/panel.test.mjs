// The web panel in a real browser: Debian's chromium driven by playwright-core against the
// real server, with every request that leaves 127.0.0.1 (the Tailwind CDN) refused.
// Usage: node panel.test.mjs <path to Brimwell.Server>. Exit 0 pass, 1 fail, 77 skipped.
import { mkdtempSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { check, deadline, finish, frame, setUp, startServer as start, wireString } from './harness.mjs';

const { chromium, chromiumPath, serverBinary } = await setUp('panel.test.mjs');

// ---- the server ----------------------------------------------------------------------------

function startServer(dir) {
  const config = {
    server: { tcpPort: 0, udpPort: 0, botApiPort: 0, logFile: '', dbPath: path.join(dir, 'server.db'),
              webPanel: { enabled: true, port: 0 }, webClient: { enabled: false } },
    globalApi: { publicIp: '127.0.0.1', listed: false },
  };
  return start(serverBinary, dir, config, (output) => {
    const password = /Passwort : (\S+)/.exec(output);
    const panel = /Web panel gestartet: http:\/\/0\.0\.0\.0:(\d+)\//.exec(output);
    const tcp = /Listening on TCP port (\d+)/.exec(output);
    return password && panel && tcp && { password: password[1], panelPort: Number(panel[1]), tcpPort: Number(tcp[1]) };
  });
}

// ---- a wire-protocol client ----------------------------------------------------------------

// Logs in with `nickname` and resolves once the entry channel is joined; `closed` settles
// when the server ends the connection.
function chatClient(port, nickname) {
  const socket = net.connect(port, '127.0.0.1');
  let buffer = Buffer.alloc(0);
  const closed = new Promise((resolve) => socket.on('close', resolve));
  const loggedIn = new Promise((resolve, reject) => {
    socket.on('error', reject);
    socket.on('connect', () => socket.write(frame(0x01)));
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      while (buffer.length >= 12 && buffer.length >= 12 + buffer.readUInt32LE(7)) {
        const type = buffer.readUInt16LE(5);
        const payload = buffer.subarray(12, 12 + buffer.readUInt32LE(7));
        buffer = buffer.subarray(12 + payload.length);
        if (type === 0x02) socket.write(frame(0x03, Buffer.concat([wireString(nickname), wireString(''), wireString('')])));
        if (type === 0x04 && payload.readUInt16LE(0) !== 0) reject(new Error('login refused for ' + nickname));
        if (type === 0x25) resolve();
      }
    });
  });
  return { socket, closed, loggedIn: deadline(loggedIn, 10000, 'login of ' + nickname) };
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// ---- the test ------------------------------------------------------------------------------

const hostile = '<img src=x onerror=alert(1)>';
const dir = mkdtempSync(path.join(tmpdir(), 'brimwell-browser-'));
const server = startServer(dir);
let browser;
const clients = [];
let failed = false;
try {
  const { password, panelPort, tcpPort } = await server.ready;
  const victim = chatClient(tcpPort, 'victim');
  const attacker = chatClient(tcpPort, hostile);
  clients.push(victim, attacker);
  await Promise.all([victim.loggedIn, attacker.loggedIn]);

  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  const context = await browser.newContext();
  let refusedOutside = 0;
  await context.route('**/*', (route) => {
    if (new URL(route.request().url()).hostname === '127.0.0.1') return route.continue();
    refusedOutside += 1;
    return route.abort('internetdisconnected');
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.type() + ': ' + dialog.message());
    dialog.dismiss().catch(() => {});
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const base = `http://127.0.0.1:${panelPort}`;
  const toast = page.locator('#toast');
  const waitToast = async (pattern) => {
    await page.waitForFunction((source) => {
      const box = document.getElementById('toast');
      return !box.hidden && new RegExp(source).test(box.textContent);
    }, pattern.source);
    return toast.textContent();
  };
  const tab = async (name) => {
    await page.click(`#tabs a[data-tab=${name}]`);
    await page.locator(`#tab-${name}`).waitFor();
  };
  const row = (name, text) => page.locator(`#tab-${name} tbody tr`, { hasText: text });

  console.log('login page');
  await page.goto(base + '/');
  check((await page.title()) === 'Brimwell Panel', 'title');
  await page.fill('#password', 'wrong password');
  await page.click('button[type=submit]');
  await page.locator('#error', { hasText: 'Invalid password' }).waitFor();
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(base + '/panel'), page.click('button[type=submit]')]);
  check(refusedOutside > 0, 'the CDN was asked for and refused');

  console.log('dashboard');
  await page.locator('#tab-dashboard').waitFor();
  const counter = (label) => page.locator(`[data-counter="${label}"] .value`).textContent();
  check((await counter('Online Users')) === '2', 'two users online');
  check((await counter('Channels')) === '1', 'one channel');
  check((await counter('Privilege Keys')) === '1', 'the start-up key');
  check((await counter('Active Bot Tokens')) === '0', 'no bot tokens');
  check(await page.locator('#tab-dashboard td', { hasText: 'Default Server' }).count() === 1, 'virtual server listed');

  console.log('online users, hostile nickname, kick');
  await tab('users');
  const hostileCell = page.locator('#tab-users td').filter({ hasText: hostile });
  check((await hostileCell.count()) === 1, 'hostile nickname shown as text');
  check((await hostileCell.textContent()) === hostile, 'hostile nickname literal');
  check((await page.locator('#tab-users img').count()) === 0, 'no image element made from a nickname');
  await row('users', 'victim').locator('button', { hasText: 'Kick' }).click();
  check((await page.inputValue('#kick-reason')) === 'Kicked by admin', 'kick reason pre-filled');
  await page.click('#kick-dialog button[value=ok]');
  await waitToast(/^User kicked$/);
  await deadline(victim.closed, 10000, 'victim disconnected');
  await page.locator('#tab-users').waitFor();
  await page.waitForFunction(() => !document.querySelector('#tab-users')?.textContent.includes('victim'));

  console.log('channels');
  await tab('channels');
  check((await row('channels', 'Lobby').locator('td').nth(3).textContent()) === '\u221E', 'unlimited channel shows infinity');

  console.log('privilege keys');
  await tab('privkeys');
  await page.click('text=Create Key');
  await page.selectOption('#privkey-type', 'mod');
  await page.fill('#privkey-description', 'from the browser');
  await page.click('#privkey-dialog button[value=ok]');
  const key = /New key: ([0-9a-f]{32})/.exec(await waitToast(/^New key: [0-9a-f]{32}$/))[1];
  await row('privkeys', key).locator('text=Active').waitFor();
  await row('privkeys', key).locator('button', { hasText: 'Revoke' }).click();
  await row('privkeys', key).locator('text=Used').waitFor();

  console.log('bot tokens');
  await tab('bottokens');
  await page.click('text=Create Token');
  await page.fill('#bottoken-description', 'ci');
  await page.click('#bottoken-dialog button[value=ok]');
  const token = /(sghk_[0-9a-f]{32})/.exec(await waitToast(/^New token for Panel Bot: sghk_[0-9a-f]{32}$/))[1];
  await row('bottokens', token).locator('text=Active').waitFor();
  await row('bottokens', token).locator('button', { hasText: 'Revoke' }).click();
  await waitToast(/^Token revoked$/);
  await page.waitForFunction((t) => !document.querySelector('#tab-bottokens')?.textContent.includes(t), token);

  console.log('virtual servers');
  await tab('vservers');
  const port = await freePort();
  await page.click('text=Create Server');
  await page.fill('#vs-name', 'Browser VS');
  await page.fill('#vs-port', String(port));
  await page.fill('#vs-db', path.join(dir, 'vs2.db'));
  await page.click('#vserver-dialog button[value=ok]');
  await waitToast(new RegExp(`^Server 2 created on port ${port}$`));
  const vsRow = () => row('vservers', 'Browser VS');
  await vsRow().locator('text=Online').waitFor();
  await vsRow().locator('button', { hasText: 'Stop' }).click();
  await page.click('#confirm-dialog button[value=ok]');
  await vsRow().locator('text=Offline').waitFor();
  await vsRow().locator('button', { hasText: 'Start' }).click();
  await vsRow().locator('text=Online').waitFor();
  await vsRow().locator('button', { hasText: 'Delete' }).click();
  await page.click('#confirm-dialog button[value=ok]');
  await waitToast(/^Server deleted$/);
  await page.waitForFunction(() => !document.querySelector('#tab-vservers')?.textContent.includes('Browser VS'));

  console.log('logout');
  await Promise.all([page.waitForURL(base + '/'), page.click('#logout')]);
  await page.locator('text=Sign In').waitFor();
  await page.goto(base + '/panel');
  await page.waitForURL(base + '/');
  await page.locator('text=Sign In').waitFor();

  check(dialogs.length === 0, 'no dialog opened: ' + dialogs.join(', '));
  check(pageErrors.length === 0, 'no script errors: ' + pageErrors.join(', '));
  console.log('PASS');
} catch (error) {
  failed = true;
  console.error('FAIL:', error.stack || error.message);
} finally {
  failed = await finish(server, dir, failed, async () => {
    for (const c of clients) c.socket.destroy();
    if (browser) await browser.close();
  });
}
process.exit(failed ? 1 : 0);
