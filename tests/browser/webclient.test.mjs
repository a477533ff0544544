// The web client in a real browser: Debian's chromium with a fake microphone (a 440 Hz tone
// from a WAV file) against the real server, every request that leaves 127.0.0.1 refused, and
// a peer that speaks the desktop protocol: TCP frames and UDP voice.
// Usage: node webclient.test.mjs <path to Brimwell.Server>. Exit 0 pass, 1 fail, 77 skipped.
import dgram from 'node:dgram';
import { mkdtempSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { check, deadline, frame, run, setUp, startServer as start, u16, u32, u8, until, wireString as str } from './harness.mjs';

const { chromium, chromiumPath, serverBinary } = await setUp('webclient.test.mjs');

// ---- the server ----------------------------------------------------------------------------

function startServer(dir) {
  const config = {
    server: { tcpPort: 0, udpPort: 0, botApiPort: 0, logFile: '', dbPath: path.join(dir, 'server.db'),
              webPanel: { enabled: false, port: 0 }, webClient: { enabled: true, port: 0 } },
    virtualServers: [{ id: 1, name: 'Browser <b>Test</b>', serverKey: 'key', maxSlots: 32 }],
    globalApi: { publicIp: '127.0.0.1', listed: false },
  };
  return start(serverBinary, dir, config, (output) => {
    const ports = /Listening on TCP port (\d+), UDP port (\d+)/.exec(output);
    const web = /Web client listening on port (\d+)/.exec(output);
    return ports && web && { tcpPort: Number(ports[1]), udpPort: Number(ports[2]), webPort: Number(web[1]) };
  });
}

// ---- a desktop client: TCP frames and UDP voice --------------------------------------------

class Reader {
  constructor(b) { this.b = b; this.at = 0; }
  u8() { return this.b.readUInt8((this.at += 1) - 1); }
  u16() { return this.b.readUInt16LE((this.at += 2) - 2); }
  u32() { return this.b.readUInt32LE((this.at += 4) - 4); }
  str() { const n = this.u16(); const s = this.b.toString('utf8', this.at, this.at + n); this.at += n; return s; }
}

function readClientInfo(r) {
  const c = { id: r.u32(), vs: r.u16(), channel: r.u16(), nickname: r.str() };
  r.u8(); r.u8(); r.u32(); r.str(); r.str(); r.u8(); r.str(); r.u8(); r.str();
  return c;
}

class Peer {
  constructor(tcpPort, udpPort) {
    this.udpPort = udpPort;
    this.socket = net.connect(tcpPort, '127.0.0.1');
    this.buffer = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.clients = new Map();
    this.voice = [];
    this.udp = dgram.createSocket('udp4');
    this.udp.on('message', (d) => this.voice.push(d));
    this.socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      while (this.buffer.length >= 12 && this.buffer.length >= 12 + this.buffer.readUInt32LE(7)) {
        const f = { type: this.buffer.readUInt16LE(5), payload: this.buffer.subarray(12, 12 + this.buffer.readUInt32LE(7)) };
        this.buffer = this.buffer.subarray(12 + f.payload.length);
        this.track(f);
        this.frames.push(f);
        for (const w of [...this.waiters]) if (w.match(f)) { this.waiters.splice(this.waiters.indexOf(w), 1); w.resolve(f); }
      }
    });
  }

  track(f) {
    const r = new Reader(f.payload);
    if (f.type === 0x04) { const status = r.u16(); this.id = r.u32(); this.status = status; }
    if (f.type === 0x30) { const n = r.u32(); for (let i = 0; i < n; i++) { const c = readClientInfo(r); this.clients.set(c.id, c); } }
    if (f.type === 0x31 || f.type === 0x33 || f.type === 0x36) { const c = readClientInfo(r); this.clients.set(c.id, c); }
  }

  // The next frame (already received or still to come) of `type` that `test` accepts.
  wait(type, test = () => true, ms = 10000) {
    const match = (f) => f.type === type && test(new Reader(f.payload));
    const found = this.frames.find(match);
    if (found) { this.frames.splice(this.frames.indexOf(found), 1); return Promise.resolve(found); }
    return deadline(new Promise((resolve) => this.waiters.push({ match, resolve })), ms, 'frame ' + type.toString(16));
  }

  async login(nickname, password = '') {
    await new Promise((resolve, reject) => { this.socket.once('connect', resolve); this.socket.once('error', reject); });
    await new Promise((resolve) => this.udp.bind(0, '127.0.0.1', resolve));
    this.socket.write(frame(0x01));
    await this.wait(0x02);
    this.socket.write(frame(0x03, Buffer.concat([str(nickname), str(password), str('')])));
    await this.wait(0x04);
    check(this.status === 0, 'peer login ' + this.status);
    await this.wait(0x25);
  }

  send(type, payload) { this.socket.write(frame(type, payload)); }

  datagram(vs, channel, seq, format, payload) {
    return Buffer.concat([u32(this.id), u16(vs), u16(channel), u32(seq), u32(0), u16(format), u16(payload.length), payload]);
  }
  sendVoice(d) { this.udp.send(d, this.udpPort, '127.0.0.1'); }
  idOf(nickname) { for (const c of this.clients.values()) if (c.nickname === nickname) return c.id; return 0; }
  close() { this.socket.destroy(); this.udp.close(); }
}

// 20 ms of a 440 Hz tone as PCM (format 2).
function tone(seq) {
  const b = Buffer.alloc(1920);
  for (let i = 0; i < 960; i++) b.writeInt16LE(Math.round(12000 * Math.sin(2 * Math.PI * 440 * (seq * 960 + i) / 48000)), 2 * i);
  return b;
}

function pcmRms(payload) {
  let sum = 0;
  const n = payload.length >> 1;
  for (let i = 0; i < n; i++) { const x = payload.readInt16LE(2 * i) / 32768; sum += x * x; }
  return Math.sqrt(sum / Math.max(1, n));
}

// A WAV file with `seconds` of a 440 Hz tone: the fake microphone plays it in a loop.
function writeToneWav(file, seconds) {
  const samples = 48000 * seconds;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(16000 * Math.sin(2 * Math.PI * 440 * i / 48000)), 2 * i);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVE', 8); h.write('fmt ', 12);
  h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(48000, 24);
  h.writeUInt32LE(96000, 28); h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34); h.write('data', 36); h.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([h, data]));
}

// ---- the test ------------------------------------------------------------------------------

const hostileName = '<img src=x onerror=alert(1)>\u202Eevil';
const hostileChannel = 'Voice <script>alert(2)</script>';
const dir = mkdtempSync(path.join(tmpdir(), 'brimwell-webclient-'));
const wav = path.join(dir, 'tone.wav');
writeToneWav(wav, 2);
const server = startServer(dir);
let browser;
const peers = [];
await run(server, dir, async () => {
  const { tcpPort, udpPort, webPort } = await server.ready;
  const admin = new Peer(tcpPort, udpPort);
  peers.push(admin);
  await admin.login('admin', 'key');
  // Channels: a voice channel with a hostile name, one with a password.
  const create = (name, password) => Buffer.concat([u16(0), str(name), str('for the test'), str(password), u16(0), u8(1), u8(0), u8(0), u8(0)]);
  admin.send(0x21, create(hostileChannel, ''));
  admin.send(0x21, create('Locked', 'pw'));
  const peer = new Peer(tcpPort, udpPort);
  peers.push(peer);
  await peer.login(hostileName);

  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
           `--use-file-for-fake-audio-capture=${wav}`, '--autoplay-policy=no-user-gesture-required'],
  });
  const base = `http://127.0.0.1:${webPort}`;
  let refusedOutside = 0;
  const pageErrors = [];
  const dialogs = [];
  const openPage = async (codec) => {
    const context = await browser.newContext();
    await context.route('**/*', (route) => {
      if (new URL(route.request().url()).hostname === '127.0.0.1') return route.continue();
      refusedOutside += 1;
      return route.abort('internetdisconnected');
    });
    await context.addInitScript((c) => localStorage.setItem('brimwell.codec', c), codec);
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('console', (message) => { if (/Content.Security.Policy/i.test(message.text())) pageErrors.push(message.text()); });
    page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
    await page.goto(base + '/');
    return page;
  };
  const join = async (page, nickname) => {
    await page.fill('#nickname', nickname);
    await page.click('#login-button');
    await page.locator('#app-view').waitFor();
  };
  const memberRow = (page, name) => page.locator('.member', { hasText: name }).first();
  const channelButton = (page, name) => page.locator('.channel', { hasText: name }).first();

  console.log('login and the tree');
  const alice = await openPage('pcm');
  check((await alice.title()) === 'Brimwell', 'title');
  await join(alice, 'alice');
  await channelButton(alice, 'Lobby').waitFor();
  await channelButton(alice, hostileChannel).waitFor();
  check((await alice.locator('#server-name').textContent()) === 'Browser <b>Test</b>', 'server name as text');
  check((await alice.locator('#welcome').textContent()) === 'Welcome to Browser <b>Test</b>!', 'welcome as text');
  const hostileRow = memberRow(alice, 'evil');
  await hostileRow.waitFor();
  check((await hostileRow.locator('.name').textContent()) === hostileName, 'hostile nickname literal');
  check((await channelButton(alice, hostileChannel).locator('.name').textContent()) === hostileChannel, 'hostile channel literal');
  check((await alice.locator('img, #app-view script, i, b').count()) === 0, 'no element made from a server text');
  const aliceId = await until(() => peer.idOf('alice'), 5000, 'alice announced to the peer');

  console.log('password prompt');
  await channelButton(alice, 'Locked').click();
  await alice.locator('#password-dialog').waitFor();
  await alice.fill('#channel-password', 'wrong');
  await alice.click('#password-dialog button[value=ok]');
  await alice.locator('#toast', { hasText: 'Could not join Locked' }).waitFor();

  console.log('join a channel and chat both ways');
  await channelButton(alice, hostileChannel).click();
  await alice.locator('.channel.current', { hasText: hostileChannel }).waitFor();
  const channelId = Number(await alice.locator('.channel.current').getAttribute('data-channel'));
  peer.send(0x24, Buffer.concat([u16(channelId), str('')]));
  await peer.wait(0x25, (r) => r.u16() === 0);
  await alice.locator('.channel.current ~ .members .member', { hasText: 'evil' }).waitFor();
  await alice.fill('#chat-input', 'hello from the browser');
  await alice.press('#chat-input', 'Enter');
  await peer.wait(0x50, (r) => r.u32() === aliceId && r.u16() === channelId && r.str() === 'alice' && r.str() === 'hello from the browser');
  peer.send(0x50, str('hello <b>from</b> tcp'));
  const fromPeer = alice.locator('.message', { hasText: 'hello <b>from</b> tcp' });
  await fromPeer.waitFor();
  check((await fromPeer.locator('.from').textContent()) === hostileName, 'sender shown as text');

  console.log('direct messages');
  peer.send(0xB0, Buffer.concat([u32(aliceId), str('psst')]));
  await alice.locator('#dm-list .member', { hasText: 'evil' }).waitFor();
  await alice.locator('#dm-list .member', { hasText: 'evil' }).click();
  await alice.locator('.message', { hasText: 'psst' }).waitFor();
  await alice.fill('#chat-input', 'psst back');
  await alice.press('#chat-input', 'Enter');
  await peer.wait(0xB1, (r) => r.u32() === aliceId && r.str() === 'alice' && r.str() === 'psst back');
  await channelButton(alice, hostileChannel).click();

  console.log('voice from the browser (PCM) to the UDP peer');
  peer.sendVoice(peer.datagram(1, channelId, 0, 2, Buffer.alloc(0))); // announces the peer's endpoint
  await alice.click('#mic-button');
  await alice.locator('#mic-button[aria-pressed=true]').waitFor();
  const loud = await until(() => peer.voice.find((d) => d.readUInt32LE(0) === aliceId && d.readUInt16LE(16) === 2 &&
                                                   d.readUInt16LE(6) === channelId && pcmRms(d.subarray(20)) > 0.05),
                           10000, 'a loud PCM datagram of the browser');
  check(loud.readUInt16LE(18) === 1920 && loud.length === 1940, 'a 20 ms frame');
  await alice.click('#mic-button');
  await alice.locator('#mic-button[aria-pressed=false]').waitFor();

  console.log('voice from the UDP peer (PCM) plays in the page');
  const level = () => alice.evaluate(() => window.brimwellDebug.outputLevel());
  check((await level()) < 0.01, 'silent before the peer speaks');
  let seq = 1;
  const speaker = setInterval(() => { peer.sendVoice(peer.datagram(1, channelId, seq, 2, tone(seq))); seq++; }, 20);
  try {
    await until(async () => (await level()) > 0.05, 10000, 'the peer heard in the page');
    await alice.locator('.member.speaking', { hasText: 'evil' }).waitFor();
  } finally {
    clearInterval(speaker);
  }
  await until(async () => (await level()) < 0.01, 5000, 'silence once the peer stops');

  console.log('Opus from a second browser to the first');
  const bob = await openPage('auto');
  await join(bob, 'bob');
  await channelButton(bob, hostileChannel).click();
  await bob.locator('.channel.current', { hasText: hostileChannel }).waitFor();
  const bobId = await until(() => peer.idOf('bob'), 5000, 'bob announced');
  await bob.click('#mic-button');
  await until(() => peer.voice.find((d) => d.readUInt32LE(0) === bobId && d.readUInt16LE(16) === 1), 10000, 'an Opus datagram of bob');
  await until(async () => (await level()) > 0.05, 10000, "bob's Opus heard in alice's page");
  await bob.click('#mic-button');

  console.log('kicked');
  admin.send(0x60, Buffer.concat([u32(aliceId), str('spam')]));
  await alice.locator('#ended-view').waitFor();
  check((await alice.locator('#ended-title').textContent()) === 'You were kicked', 'kick title');
  check((await alice.locator('#ended-text').textContent()) === 'Kicked: spam', 'kick reason');

  check(refusedOutside === 0, 'the page asked for nothing outside the server: ' + refusedOutside);
  check(dialogs.length === 0, 'no dialog opened: ' + dialogs.join(', '));
  check(pageErrors.length === 0, 'no script errors or CSP reports: ' + pageErrors.join(' | '));
}, async () => {
  for (const p of peers) p.close();
  if (browser) await browser.close();
});
