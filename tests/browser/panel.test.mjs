// The web panel in a real browser: Debian's chromium driven by playwright-core against the
// real server, with every request that leaves 127.0.0.1 refused and the panel's CSP in force.
// Usage: node panel.test.mjs <path to Brimwell.Server>. Exit 0 pass, 1 fail, 77 skipped.
// With BRIMWELL_SCREENSHOTS=<dir> it also saves the dashboard, dark and light, in that folder.
import { mkdtempSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { check, deadline, frame, run, setUp, startServer as start, wireString } from './harness.mjs';

const { chromium, chromiumPath, serverBinary } = await setUp('panel.test.mjs');

// ---- the server ----------------------------------------------------------------------------

function startServer(dir) {
  const config = {
    server: { tcpPort: 0, udpPort: 0, botApiPort: 0, logFile: '', dbPath: path.join(dir, 'server.db'),
              webPanel: { enabled: true, port: 0, historyIntervalSeconds: 1 }, webClient: { enabled: false } },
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
// when the server ends the connection. `chat(text)` posts to the channel.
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
  const chat = (text) => socket.write(frame(0x50, wireString(text)));
  return { socket, closed, chat, loggedIn: deadline(loggedIn, 10000, 'login of ' + nickname) };
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// ---- what the page drew ----------------------------------------------------------------------

// The points of chart `id` as the page drew them: times, and per series the values and the
// polyline's coordinates; null before the first draw.
function chartState(page, id) {
  return page.evaluate((chartId) => {
    const svg = document.querySelector(`[data-chart="${chartId}"] svg`);
    if (!svg || !svg.dataset.times) return null;
    return {
      times: svg.dataset.times.split(',').map(Number),
      series: [...svg.querySelectorAll('polyline')].map((line) => ({
        key: line.dataset.series,
        values: line.dataset.values.split(',').map(Number),
        points: line.getAttribute('points').split(' ').map((p) => p.split(',').map(Number)),
      })),
      readout: svg.parentElement.querySelector('.readout').textContent,
    };
  }, id);
}

// `to` is one straight line of `from` (rising with it for sign 1, falling for -1), within the
// 0.1 px the page rounds to.
function checkLinear(from, to, sign, what) {
  const lo = from.indexOf(Math.min(...from)), hi = from.indexOf(Math.max(...from));
  if (from[lo] === from[hi]) {
    check(to.every((v) => Math.abs(v - to[0]) <= 0.1), what + ': one level for one value');
    return;
  }
  const slope = (to[hi] - to[lo]) / (from[hi] - from[lo]);
  check(Math.sign(slope) === sign, what + ': direction');
  from.forEach((v, k) => check(Math.abs(to[lo] + slope * (v - from[lo]) - to[k]) <= 0.2, `${what}: point ${k} off the line`));
}

// How the charts scale a sample: clients as they are, voice per second, the rest per minute.
function perSample(key, interval) {
  if (key === 'clients') return 1;
  return (key.startsWith('voice') ? 1 : 60) / interval;
}

// Every drawn point is one sample of /api/history, at its place on both axes.
function checkChart(state, history, what) {
  check(state && state.times.length >= 2, what + ': drawn');
  for (const s of state.series) {
    check(s.values.length === state.times.length && s.points.length === state.times.length, `${what}/${s.key}: one point per sample`);
    state.times.forEach((t, i) => {
      const at = history.time.indexOf(t);
      check(at >= 0, `${what}: drawn time ${t} is a sample`);
      const want = history[s.key][at] * perSample(s.key, history.interval);
      check(Math.abs(s.values[i] - want) < 1e-9, `${what}/${s.key} at ${t}: ${s.values[i]} drawn, ${want} answered`);
    });
    checkLinear(state.times, s.points.map((p) => p[0]), 1, `${what}/${s.key} x`);
    checkLinear(s.values, s.points.map((p) => p[1]), -1, `${what}/${s.key} y`);
  }
}

// ---- the test ------------------------------------------------------------------------------

// A nickname that would read as another word (a right-to-left override before it) and would
// run code if it were ever taken for HTML.
const hostileTail = 'gnp.exe<img src=x onerror=alert(1)>';
const hostile = '\u202E' + hostileTail;
const screenshots = process.env.BRIMWELL_SCREENSHOTS;
const dir = mkdtempSync(path.join(tmpdir(), 'brimwell-browser-'));
const server = startServer(dir);
let browser;
const clients = [];
await run(server, dir, async () => {
  const { password, panelPort, tcpPort } = await server.ready;
  const victim = chatClient(tcpPort, 'victim');
  const attacker = chatClient(tcpPort, hostile);
  clients.push(victim, attacker);
  await Promise.all([victim.loggedIn, attacker.loggedIn]);

  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  let refusedOutside = 0;
  await context.route('**/*', (route) => {
    if (new URL(route.request().url()).hostname === '127.0.0.1') return route.continue();
    refusedOutside += 1;
    return route.abort('internetdisconnected');
  });
  // What the policy blocks, as the page itself hears of it.
  await context.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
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
  const consoleCsp = [];
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) consoleCsp.push(message.text());
  });
  const checkNoViolation = async (where) => {
    const seen = await page.evaluate(() => window.cspViolations);
    check(seen.length === 0 && consoleCsp.length === 0, `${where}: CSP violations ${seen.concat(consoleCsp).join(', ')}`);
  };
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
  const shoot = async (name) => {
    if (screenshots) await page.screenshot({ path: path.join(screenshots, name + '.png'), fullPage: true });
  };

  console.log('login page');
  const loginAnswer = await page.goto(base + '/');
  check(/^default-src 'self';/.test(loginAnswer.headers()['content-security-policy'] || ''), 'the page comes with its CSP');
  check((await page.title()) === 'Brimwell Panel', 'title');
  await page.fill('#password', 'wrong password');
  await page.click('button[type=submit]');
  await page.locator('#error', { hasText: 'Invalid password' }).waitFor();
  await checkNoViolation('login page');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(base + '/panel'), page.click('button[type=submit]')]);

  console.log('dashboard');
  await page.locator('#tab-dashboard').waitFor();
  const counter = (label) => page.locator(`[data-counter="${label}"] .value`).textContent();
  check((await counter('Online Users')) === '2', 'two users online');
  check((await counter('Channels')) === '1', 'one channel');
  check((await counter('Privilege Keys')) === '1', 'the start-up key');
  check((await counter('Active Bot Tokens')) === '0', 'no bot tokens');
  check(await page.locator('#tab-dashboard td', { hasText: 'Default Server' }).count() === 1, 'virtual server listed');

  console.log('charts: the points of /api/history, redrawn as samples come');
  const latest = () => page.evaluate(() => fetch('/api/history?vserver=1&minutes=60').then((r) => r.json()).then((r) => r.data));
  await page.waitForFunction(() => (document.querySelector('[data-chart="clients"] svg')?.dataset.times || '').split(',').length >= 3);
  for (const id of ['clients', 'voice', 'chat', 'logins']) checkChart(await chartState(page, id), await latest(), id);
  const drawnChat = (state) => state.series.find((s) => s.key === 'chatMessages').values.reduce((sum, v) => sum + v, 0) / 60;
  check(drawnChat(await chartState(page, 'chat')) === 0, 'no chat before the burst');
  for (let i = 0; i < 12; i++) victim.chat('burst ' + i);
  await page.waitForFunction(() => {
    const line = document.querySelector('[data-chart="chat"] polyline[data-series="chatMessages"]');
    return line && line.dataset.values.split(',').reduce((sum, v) => sum + Number(v), 0) / 60 === 12;
  });
  const afterBurst = await latest();
  checkChart(await chartState(page, 'chat'), afterBurst, 'chat after the burst');
  check(afterBurst.chatMessages.reduce((sum, v) => sum + v, 0) === 12, 'the history counted the burst');

  console.log('charts: values on hover and from the keyboard');
  const clientsChart = page.locator('[data-chart="clients"]');
  const plot = await clientsChart.locator('svg').boundingBox();
  await page.mouse.move(plot.x + plot.width - 13, plot.y + plot.height / 2);
  await page.waitForFunction(() => /^\d\d:\d\d:\d\d(?: [AP]M)?: Clients 2$/.test(document.querySelector('[data-chart="clients"] .readout').textContent));
  await page.mouse.move(0, 0);
  await page.waitForFunction(() => document.querySelector('[data-chart="clients"] .readout').textContent.startsWith('Latest, '));
  await clientsChart.locator('svg').focus();
  await page.keyboard.press('Home');
  await page.waitForFunction(() => /^\d\d:\d\d:\d\d(?: [AP]M)?: Clients \d$/.test(document.querySelector('[data-chart="clients"] [aria-live]').textContent));
  const summary = await clientsChart.locator('.sr-only').first().textContent();
  check(/^Clients online, last hour: Clients now 2, highest 2, lowest \d\.$/.test(summary), 'summary for screen readers: ' + summary);

  console.log('charts: a day of samples');
  const day = { interval: 10, vserver: 1, time: [], clients: [], chatMessages: [], voiceRelayed: [], voiceDropped: [],
                logins: [], failedLogins: [], botEvents: [] };
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < 8640; i++) {
    day.time.push(now - (8639 - i) * 10);
    day.clients.push((i * 7) % 50);
    day.chatMessages.push(i % 3);
    for (const key of ['voiceRelayed', 'voiceDropped', 'logins', 'failedLogins', 'botEvents']) day[key].push(i % 5);
  }
  const isHistory = (url) => url.pathname === '/api/history';
  await page.route(isHistory, (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, data: day }) }));
  await Promise.all([page.waitForRequest(/\/api\/history\?vserver=1&minutes=1440$/), page.click('button[data-minutes="1440"]')]);
  check((await page.getAttribute('button[data-minutes="1440"]', 'aria-pressed')) === 'true', '24 h pressed');
  await page.waitForFunction(() => (document.querySelector('[data-chart="clients"] svg')?.dataset.times || '').split(',').length > 300);
  const dayChart = await chartState(page, 'clients');
  const dayChat = await chartState(page, 'chat');
  // Groups of 24 samples on absolute time: 360 of them, and maybe a part group at either end.
  check(dayChart.times.length >= 360 && dayChart.times.length <= 361, 'about 360 points for a day: ' + dayChart.times.length);
  // Each point stands for the samples since the one before: their peak, or their rate.
  let from = -Infinity;
  dayChart.times.forEach((t, i) => {
    const covered = day.time.map((time, k) => k).filter((k) => day.time[k] > from && day.time[k] <= t);
    check(covered.length > 0 && covered.length <= 24, 'a point covers at most 24 samples');
    check(dayChart.series[0].values[i] === Math.max(...covered.map((k) => day.clients[k])), `peak at ${t}`);
    const chat = covered.reduce((sum, k) => sum + day.chatMessages[k], 0) * 60 / (covered.length * 10);
    check(Math.abs(dayChat.series[0].values[i] - chat) < 1e-9, `chat rate at ${t}`);
    from = t;
  });
  checkLinear(dayChart.times, dayChart.series[0].points.map((p) => p[0]), 1, 'day x');
  await shoot('dashboard-day');
  checkLinear(dayChart.series[0].values, dayChart.series[0].points.map((p) => p[1]), -1, 'day y');
  await page.unroute(isHistory);
  await Promise.all([page.waitForRequest(/minutes=60$/), page.click('button[data-minutes="60"]')]);
  await page.waitForFunction(() => document.querySelector('[data-chart="clients"] svg').dataset.times.split(',').length < 300);

  console.log('charts: dark and light');
  const colours = () => page.evaluate(() => ({
    page: getComputedStyle(document.body).backgroundColor,
    line: getComputedStyle(document.querySelector('[data-chart="clients"] polyline')).stroke,
    label: getComputedStyle(document.querySelector('[data-chart="clients"] text')).fill,
  }));
  await page.emulateMedia({ colorScheme: 'dark' });
  const dark = await colours();
  await shoot('dashboard-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  const light = await colours();
  await shoot('dashboard-light');
  check(dark.page !== light.page && dark.line !== light.line && dark.label !== light.label, 'each scheme has its colours');
  await checkNoViolation('dashboard');

  console.log('online users: a hostile nickname shows as what it is');
  await tab('users');
  const hostileRow = row('users', hostileTail);
  check((await hostileRow.count()) === 1, 'hostile nickname listed');
  const shown = await hostileRow.locator('td').nth(1).evaluate((td) => {
    const name = td.querySelector('bdi');
    const marker = name.querySelector('.ctl');
    const rest = [...name.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
    const range = document.createRange();
    const charLeft = (i) => {
      range.setStart(rest, i);
      range.setEnd(rest, i + 1);
      return range.getBoundingClientRect().left;
    };
    return { text: td.textContent, isolation: getComputedStyle(name).unicodeBidi, label: marker.textContent, title: marker.title,
             markerWidth: marker.getBoundingClientRect().width, markerRight: marker.getBoundingClientRect().right,
             first: charLeft(0), last: charLeft(rest.length - 1) };
  });
  check(shown.text === 'RLO' + hostileTail, 'the nickname as text, its override named: ' + shown.text);
  check(shown.isolation === 'isolate', 'isolated for direction');
  check(shown.label === 'RLO' && shown.title === 'U+202E' && shown.markerWidth > 0, 'the override shows as a box');
  check(shown.markerRight <= shown.first + 1 && shown.first < shown.last, 'what follows the override reads left to right');
  check((await page.locator('#tab-users img').count()) === 0, 'no image element made from a nickname');
  await shoot('users-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shoot('users-dark');
  await hostileRow.locator('button', { hasText: 'Kick' }).click();
  const question = await page.evaluate(() => {
    const target = document.getElementById('kick-target');
    const name = target.querySelector('bdi');
    const range = document.createRange();
    range.selectNodeContents(name.nextSibling);
    return { text: target.textContent, nameRight: name.getBoundingClientRect().right, restLeft: range.getBoundingClientRect().left };
  });
  check(/^Kick RLOgnp\.exe<img src=x onerror=alert\(1\)> \(ID \d+\)\?$/.test(question.text), 'kick question: ' + question.text);
  check(question.restLeft >= question.nameRight - 1, 'the id follows the nickname');
  await page.click('#kick-dialog button[value=cancel]');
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
  check(/every privilege key makes whoever redeems it an owner/i.test(await page.locator('#privkey-grants').textContent()),
    'the key form says what a key grants');
  check(await page.locator('#privkey-grants').isVisible(), 'and shows it');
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

  await checkNoViolation('after logout');
  // The policy is in force, and a breach would have been heard: an injected inline script
  // does not run and is reported.
  await page.evaluate(() => document.body.append(Object.assign(document.createElement('script'), { textContent: 'window.injected = 1' })));
  await page.waitForFunction(() => window.cspViolations.length === 1);
  check((await page.evaluate(() => window.injected)) === undefined, 'an inline script does not run');
  check(refusedOutside === 0, `nothing asked of another host (${refusedOutside} requests)`);
  check(dialogs.length === 0, 'no dialog opened: ' + dialogs.join(', '));
  check(pageErrors.length === 0, 'no script errors: ' + pageErrors.join(', '));
}, async () => {
  for (const c of clients) c.socket.destroy();
  if (browser) await browser.close();
});
