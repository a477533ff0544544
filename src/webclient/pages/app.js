// The Brimwell web client: the client protocol over one WebSocket (whole frames per message),
// voice datagrams on the same socket, and the page around them. Everything the server sends is
// put into the page as text, never as markup.
'use strict';

(() => {
  // ---- the wire ------------------------------------------------------------------------------

  const MAGIC = 0x42575343;
  const T = {
    Hello: 0x01, HelloReply: 0x02, Auth: 0x03, AuthResult: 0x04, ChannelList: 0x20, ChannelJoin: 0x24,
    ChannelJoinResult: 0x25, ChannelReorder: 0x27, ClientList: 0x30, ClientEntered: 0x31, ClientLeftChannel: 0x32,
    ClientJoined: 0x33, ClientLeft: 0x34, ClientUpdated: 0x36, VoiceFlags: 0x40, ClientStatus: 0x44,
    ProfileText: 0x45, Chat: 0x50, ChatDeleted: 0x51, KeyRedeem: 0x70, KeyResult: 0x71, DmSend: 0xB0, Dm: 0xB1,
    MessageCount: 0xB7, AccountRegister: 0xC0, AccountRegisterResult: 0xC1, AccountLogin: 0xC2,
    AccountLoginResult: 0xC3, RegistrationStatus: 0xC4, Pong: 0xF1, Error: 0xFF,
  };
  // A Pong changes nothing on the server; sent now and then, it keeps proxies from closing a
  // quiet connection.
  const KEEPALIVE_MS = 25000;
  const VOICE_HEADER = 20;
  const FORMAT_OPUS = 1;
  const FORMAT_PCM = 2;
  const SERVER_MUTED = 0x10;
  const MAX_CHAT_BYTES = 4096;
  const ROLES = ['guest', 'member', 'moderator', 'admin', 'owner'];
  const utf8 = new TextEncoder();
  const text = new TextDecoder('utf-8'); // not fatal: a broken name shows replacement marks

  class Writer {
    constructor(type) { this.type = type; this.parts = []; this.size = 0; }
    bytes(b) { this.parts.push(b); this.size += b.length; return this; }
    int(value, width) {
      const b = new Uint8Array(width);
      for (let i = 0; i < width; i++) b[i] = Number((BigInt(value) >> BigInt(8 * i)) & 0xFFn);
      return this.bytes(b);
    }
    u8(v) { return this.int(v, 1); }
    u16(v) { return this.int(v, 2); }
    u32(v) { return this.int(v, 4); }
    str(s) {
      const b = utf8.encode(s);
      if (b.length > 0xFFFF) throw new Error('text too long');
      return this.u16(b.length).bytes(b);
    }
    build() {
      const out = new Uint8Array(12 + this.size);
      const v = new DataView(out.buffer);
      v.setUint32(0, MAGIC, true);
      v.setUint8(4, 1);
      v.setUint16(5, this.type, true);
      v.setUint32(7, this.size, true);
      let at = 12;
      for (const p of this.parts) { out.set(p, at); at += p.length; }
      return out;
    }
  }

  class Reader {
    constructor(bytes) { this.b = bytes; this.v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength); this.at = 0; }
    need(n) { if (this.at + n > this.b.length) throw new Error('short payload'); const at = this.at; this.at += n; return at; }
    more() { return this.at < this.b.length; }
    u8() { return this.v.getUint8(this.need(1)); }
    u16() { return this.v.getUint16(this.need(2), true); }
    u32() { return this.v.getUint32(this.need(4), true); }
    u64() { return this.v.getBigUint64(this.need(8), true).toString(); }
    bool() { return this.u8() !== 0; }
    str() { const n = this.u16(); const at = this.need(n); return text.decode(this.b.subarray(at, at + n)); }
  }

  function readClient(r) {
    return {
      id: r.u32(), vs: r.u16(), channel: r.u16(), nickname: r.str(), role: r.u8(), voiceFlags: r.u8(), ping: r.u32(),
      extra1: r.str(), extra2: r.str(), status: r.u8(), profile: r.str(), isBot: r.bool(), botDescription: r.str(),
    };
  }

  function readChannels(r) {
    const list = [];
    const count = r.u16();
    for (let i = 0; i < count; i++) {
      const length = r.u16();
      const end = r.at + length;
      const c = {
        id: r.u16(), parent: r.u16(), name: r.str(), description: r.str(), hasPassword: r.bool(), maxUsers: r.u16(),
        userCount: r.u32(), sortOrder: r.u8(), permanent: r.bool(), requiredRole: r.u8(), type: r.u8(),
        logMode: r.bool(), icon: r.str(), banner: r.str(), color: r.str(), messageCount: r.u32(),
      };
      r.at = end; // an entry may carry fields this page does not know yet
      list.push(c);
    }
    return list;
  }

  // ---- state ---------------------------------------------------------------------------------

  const store = {
    get(key, fallback) { try { return localStorage.getItem('brimwell.' + key) ?? fallback; } catch { return fallback; } },
    set(key, value) { try { localStorage.setItem('brimwell.' + key, value); } catch { /* private mode */ } },
  };

  // Made once and kept: the server ties roles, accounts and privilege keys to it.
  function identity() {
    let id = store.get('identity', '');
    if (!/^[0-9a-f]{64}$/.test(id)) {
      const bytes = crypto.getRandomValues(new Uint8Array(32));
      id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      store.set('identity', id);
    }
    return id;
  }

  const state = {
    ws: null, loggedIn: false, me: 0, vs: 0, serverName: '', role: 0, registered: false,
    channels: new Map(), clients: new Map(), current: 0,
    view: { kind: 'channel' }, histories: new Map(), dms: new Map(), welcome: '',
    pendingPassword: null, closedByUs: false,
  };

  const $ = (id) => document.getElementById(id);

  // An element with attributes and children; strings become text nodes, never markup.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === false || v === null || v === undefined) continue;
      if (k === 'class') node.className = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
    return node;
  }
  // Text from the server, isolated so a right-to-left override cannot reorder what follows.
  const iso = (s, cls) => el('bdi', { dir: 'auto', class: cls }, String(s));
  function icon(name) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', '#i-' + name);
    svg.append(use);
    svg.setAttribute('aria-hidden', 'true');
    return svg;
  }

  let toastTimer = 0;
  function toast(message) {
    const box = $('toast');
    box.textContent = message;
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { box.hidden = true; }, 4500);
  }

  // ---- connection ----------------------------------------------------------------------------

  function send(writer) {
    if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(writer.build());
  }

  function connect() {
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    state.ws = ws;
    state.closedByUs = false;
    ws.onopen = () => send(new Writer(T.Hello));
    const keepalive = setInterval(() => send(new Writer(T.Pong)), KEEPALIVE_MS);
    ws.onmessage = (event) => {
      if (ws !== state.ws || !(event.data instanceof ArrayBuffer)) return;
      const bytes = new Uint8Array(event.data);
      if (bytes.length >= 4 && new DataView(event.data).getUint32(0, true) === MAGIC) receiveFrames(bytes);
      else voice.receive(bytes);
    };
    ws.onclose = (event) => {
      clearInterval(keepalive);
      if (ws === state.ws) closed(event);
    };
  }

  function receiveFrames(bytes) {
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let at = 0;
    while (at + 12 <= bytes.length && v.getUint32(at, true) === MAGIC) {
      const type = v.getUint16(at + 5, true);
      const length = v.getUint32(at + 7, true);
      if (at + 12 + length > bytes.length) break;
      try {
        handle(type, new Reader(bytes.subarray(at + 12, at + 12 + length)));
      } catch (error) {
        console.warn('frame', type.toString(16), error);
      }
      at += 12 + length;
    }
  }

  function login(event) {
    event?.preventDefault();
    const nickname = $('nickname').value.trim();
    if (!nickname) return;
    store.set('nickname', nickname);
    $('login-error').hidden = true;
    $('login-button').disabled = true;
    voice.prepare(); // inside the click: browsers start audio only on a gesture
    if (state.ws && state.ws.readyState === WebSocket.OPEN && state.helloDone) sendAuth();
    else connect();
  }

  function sendAuth() {
    send(new Writer(T.Auth).str($('nickname').value.trim()).str($('server-password').value).str(identity()));
  }

  function loginFailed(message, askPassword) {
    $('login-button').disabled = false;
    $('login-error').textContent = message;
    $('login-error').hidden = false;
    if (askPassword) {
      $('password-row').hidden = false;
      $('server-password').focus();
    }
  }

  function closed(event) {
    const reason = event.reason || '';
    const wasIn = state.loggedIn;
    state.ws = null;
    state.helloDone = false;
    voice.stopMic();
    if (!wasIn) {
      // A refusal at the door (banned, full) is worth saying; a login timeout just reconnects next time.
      if (reason && reason !== 'Login timeout') loginFailed(reason, false);
      else $('login-button').disabled = false;
      return;
    }
    resetSession();
    let title = 'Disconnected';
    if (/^Kicked/.test(reason)) title = 'You were kicked';
    else if (/^Banned|banned/.test(reason)) title = 'You are banned';
    $('ended-title').textContent = title;
    $('ended-text').textContent = reason || (state.closedByUs ? 'You left.' : 'The connection to the server was lost.');
    show('ended');
  }

  function resetSession() {
    state.loggedIn = false;
    state.channels.clear();
    state.clients.clear();
    state.current = 0;
    state.view = { kind: 'channel' };
    state.histories.clear();
    state.dms.clear();
    state.welcome = '';
  }

  function show(which) {
    $('login-view').hidden = which !== 'login';
    $('app-view').hidden = which !== 'app';
    $('ended-view').hidden = which !== 'ended';
  }

  // ---- what the server sends -----------------------------------------------------------------

  function handle(type, r) {
    switch (type) {
      case T.HelloReply: {
        r.u8();
        state.vs = r.u16();
        state.serverName = r.str();
        state.helloDone = true;
        sendAuth();
        break;
      }
      case T.AuthResult: {
        const status = r.u16();
        const id = r.u32();
        const role = r.u8();
        if (status === 0) {
          state.loggedIn = true;
          state.me = id;
          state.role = role;
          $('login-button').disabled = false;
          $('server-name').textContent = state.serverName;
          show('app');
          render();
          $('chat-input').focus();
        } else if (status === 1) {
          loginFailed($('password-row').hidden ? 'This server needs a password.' : 'Wrong server password.', true);
        } else if (status === 8) {
          loginFailed('A nickname is 1 to 64 bytes long.', false);
        } else if (status === 9) {
          loginFailed('That nickname is taken. Try another.', false);
        } else {
          loginFailed('Login refused (' + status + ').', false);
        }
        break;
      }
      case T.RegistrationStatus:
        state.registered = r.u8() !== 0;
        $('registered').textContent = state.registered ? 'Registered on this server.' : '';
        break;
      case T.ChannelList: {
        const list = readChannels(r);
        state.channels = new Map(list.map((c) => [c.id, c]));
        scheduleRender();
        break;
      }
      case T.ChannelReorder: {
        const count = r.u16();
        for (let i = 0; i < count; i++) {
          const c = state.channels.get(r.u16());
          if (c) c.sortOrder = i;
        }
        scheduleRender();
        break;
      }
      case T.ClientList: {
        const count = r.u32();
        state.clients.clear();
        for (let i = 0; i < count; i++) { const c = readClient(r); state.clients.set(c.id, c); }
        scheduleRender();
        break;
      }
      case T.ClientJoined:
      case T.ClientUpdated: {
        const c = readClient(r);
        state.clients.set(c.id, c);
        if (c.id === state.me) {
          state.role = c.role;
          voice.update();
        }
        scheduleRender();
        break;
      }
      case T.ClientEntered: {
        const c = readClient(r);
        state.clients.set(c.id, c);
        if (c.id === state.me) {
          state.current = c.channel;
          systemLine(c.channel, 'You joined ' + channelName(c.channel) + '.');
        } else if (c.channel === state.current && c.nickname) {
          systemLine(c.channel, c.nickname + ' joined.');
        }
        voice.update();
        scheduleRender();
        break;
      }
      case T.ClientLeftChannel: {
        const id = r.u32();
        const channel = r.u16();
        const c = state.clients.get(id);
        if (c && c.channel === channel) c.channel = 0;
        if (id !== state.me && channel === state.current && c?.nickname) systemLine(channel, c.nickname + ' left.');
        scheduleRender();
        break;
      }
      case T.ClientLeft:
        state.clients.delete(r.u32());
        scheduleRender();
        break;
      case T.VoiceFlags:
      case T.ClientStatus: {
        const c = state.clients.get(r.u32());
        const value = r.u8();
        if (c) {
          if (type === T.VoiceFlags) c.voiceFlags = value; else c.status = value;
          scheduleRender();
        }
        break;
      }
      case T.ProfileText: {
        const c = state.clients.get(r.u32());
        if (c) c.profile = r.str();
        break;
      }
      case T.ChannelJoinResult: {
        const status = r.u16();
        const channel = r.u16();
        if (status === 0) {
          state.current = channel;
          state.view = { kind: 'channel' };
          voice.update();
          scheduleRender(true);
        } else {
          const c = state.channels.get(channel);
          toast('Could not join ' + (c ? c.name : 'that channel') + (c && c.hasPassword ? ' (wrong password?)' : '') + '.');
        }
        break;
      }
      case T.Chat: {
        const sender = r.u32();
        const channel = r.u16();
        const name = r.str();
        const body = r.str();
        const id = r.more() ? r.u64() : null;
        if (sender === 0 && id === null) {
          state.welcome = body;
          renderWelcome();
          break;
        }
        addMessage(historyOf(channel), { id, sender, name, text: body, mine: sender === state.me, time: new Date() },
                   state.view.kind === 'channel' && channel === state.current);
        break;
      }
      case T.ChatDeleted: {
        const id = r.u64();
        for (const history of state.histories.values()) {
          const m = history.find((x) => x.id === id);
          if (m) { m.deleted = true; if (state.view.kind === 'channel') renderMessages(); }
        }
        break;
      }
      case T.Dm: {
        const sender = r.u32();
        const name = r.str();
        const body = r.str();
        const thread = dmThread(sender, name);
        const viewing = state.view.kind === 'dm' && state.view.peer === sender;
        if (!viewing) {
          thread.unread++;
          toast(name + ': ' + body);
        }
        addMessage(thread.messages, { sender, name, text: body, mine: false, time: new Date() }, viewing);
        renderDms();
        break;
      }
      case T.KeyResult: {
        const ok = r.u8() === 1;
        $('settings-result').textContent = r.str();
        if (ok) $('privilege-key').value = '';
        break;
      }
      case T.AccountRegisterResult: r.u16(); $('settings-result').textContent = r.str(); break;
      case T.AccountLoginResult: { r.u16(); r.str(); $('settings-result').textContent = r.str(); break; }
      case T.Error: { r.u16(); toast(r.str()); break; }
      default: break; // settings, counts, dashboards: not shown here
    }
  }

  function historyOf(channel) {
    if (!state.histories.has(channel)) state.histories.set(channel, []);
    return state.histories.get(channel);
  }

  function dmThread(peer, name) {
    let t = state.dms.get(peer);
    if (!t) { t = { name, messages: [], unread: 0 }; state.dms.set(peer, t); }
    if (name) t.name = name;
    return t;
  }

  function systemLine(channel, line) {
    addMessage(historyOf(channel), { system: true, text: line, time: new Date() },
               state.view.kind === 'channel' && channel === state.current);
  }

  function addMessage(list, message, visible) {
    list.push(message);
    if (list.length > 500) list.splice(0, list.length - 500);
    if (visible) appendMessage(message);
  }

  function channelName(id) { return state.channels.get(id)?.name ?? 'a channel'; }

  // ---- rendering -----------------------------------------------------------------------------

  let renderQueued = false;
  function scheduleRender(messagesToo) {
    if (messagesToo) renderMessages();
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(() => { renderQueued = false; render(); });
  }

  function render() {
    if (!state.loggedIn) return;
    renderTree();
    renderDms();
    renderHeader();
    voice.update();
    const me = state.clients.get(state.me);
    $('me-name').replaceChildren(iso(me?.nickname ?? $('nickname').value));
    $('me-role').textContent = ROLES[state.role] ?? 'role ' + state.role;
  }

  const memberElements = new Map(); // client id -> its rows, for the speaking marks

  function renderTree() {
    const children = new Map();
    for (const c of state.channels.values()) {
      const parent = state.channels.has(c.parent) && c.parent !== c.id ? c.parent : 0;
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(c);
    }
    for (const list of children.values()) list.sort((a, b) => a.sortOrder - b.sortOrder || a.id - b.id);
    const members = new Map();
    for (const c of state.clients.values()) {
      if (!c.nickname || !c.channel) continue;
      if (!members.has(c.channel)) members.set(c.channel, []);
      members.get(c.channel).push(c);
    }
    for (const list of members.values()) list.sort((a, b) => a.nickname.localeCompare(b.nickname));
    memberElements.clear();
    const seen = new Set();
    const branch = (parent) => {
      const items = [];
      for (const c of children.get(parent) ?? []) {
        if (seen.has(c.id)) continue; // a broken tree must not loop
        seen.add(c.id);
        items.push(channelItem(c, members.get(c.id) ?? [], branch(c.id)));
      }
      return items;
    };
    $('channel-tree').replaceChildren(...branch(0));
  }

  function channelItem(c, members, subtree) {
    if (c.type === 3) return el('li', { class: 'spacer', role: 'none' }, iso(c.name));
    const kind = c.type === 1 ? 'hash' : c.type === 2 ? 'news' : 'voice';
    const count = c.maxUsers ? `${members.length}/${c.maxUsers}` : members.length ? String(members.length) : '';
    const button = el('button', {
      type: 'button', role: 'treeitem', class: 'channel' + (c.id === state.current ? ' current' : ''),
      'aria-current': c.id === state.current ? 'true' : false, 'data-channel': String(c.id),
      title: c.description || false, onclick: () => joinChannel(c),
    }, icon(kind), iso(c.name, 'name'), c.hasPassword ? icon('lock') : null, el('span', { class: 'count muted' }, count));
    const list = el('ul', { class: 'members', role: 'group' }, ...members.map(memberItem));
    return el('li', { role: 'none' }, button, members.length ? list : null, subtree.length ? el('ul', { role: 'group' }, ...subtree) : null);
  }

  function memberItem(c) {
    const self = c.id === state.me;
    const tag = c.isBot ? 'bot' : c.role >= 2 ? ROLES[c.role] ?? '' : '';
    const row = el('button', {
      type: 'button', class: 'member' + (self ? ' self' : '') + (voice.isSpeaking(c.id) ? ' speaking' : ''),
      'data-client': String(c.id), title: self ? 'You' : 'Message ' + c.nickname,
      onclick: () => { if (!self) openDm(c.id, c.nickname); },
    }, el('span', { class: 'dot', 'aria-hidden': 'true' }), iso(c.nickname, 'name'),
    (c.voiceFlags & SERVER_MUTED) ? el('span', { class: 'muted-icon', title: 'Muted by a moderator' }, icon('mic-off')) : null,
    tag ? el('span', { class: 'tag' }, tag) : null);
    if (!memberElements.has(c.id)) memberElements.set(c.id, []);
    memberElements.get(c.id).push(row);
    return el('li', { role: 'none' }, row);
  }

  function renderDms() {
    const items = [];
    for (const [peer, t] of state.dms) {
      const viewing = state.view.kind === 'dm' && state.view.peer === peer;
      items.push(el('li', {}, el('button', {
        type: 'button', class: 'member' + (viewing ? ' current' : ''), 'data-dm': String(peer),
        onclick: () => openDm(peer, t.name),
      }, iso(t.name, 'name'), state.clients.has(peer) ? null : el('span', { class: 'tag' }, 'left'),
      t.unread ? el('span', { class: 'unread' }, String(t.unread)) : null)));
    }
    $('dm-list').replaceChildren(...items);
    $('dm-empty').hidden = items.length > 0;
  }

  function renderHeader() {
    const input = $('chat-input');
    const note = $('composer-note');
    note.hidden = true;
    let title = '';
    let disabled = false;
    if (state.view.kind === 'dm') {
      const t = state.dms.get(state.view.peer);
      title = 'Direct message · ' + (t?.name ?? '');
      input.placeholder = 'Message ' + (t?.name ?? '');
      if (!state.clients.has(state.view.peer)) { disabled = true; note.textContent = 'They left the server.'; note.hidden = false; }
    } else {
      const c = state.channels.get(state.current);
      title = c ? c.name : 'No channel';
      input.placeholder = c ? 'Message ' + c.name : 'Join a channel to chat';
      disabled = !c;
      if (c && c.type === 2 && state.role <= 2) {
        disabled = true;
        note.textContent = 'Only admins can post in announcement channels.';
        note.hidden = false;
      }
    }
    $('view-title').textContent = title;
    input.disabled = disabled;
    $('send-button').disabled = disabled;
    document.title = (state.serverName ? state.serverName + ' · ' : '') + 'Brimwell';
  }

  function renderWelcome() {
    $('welcome').textContent = state.welcome;
    $('welcome').hidden = !state.welcome || state.view.kind !== 'channel';
  }

  function messageItem(m) {
    if (m.system) return el('li', { class: 'message system' }, iso(m.text));
    const time = m.time.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return el('li', { class: 'message' + (m.mine ? ' mine' : '') + (m.deleted ? ' deleted' : '') },
      el('div', { class: 'meta' }, iso(m.name, 'from'), el('time', {}, time)),
      el('div', { class: 'text', dir: 'auto' }, m.deleted ? 'Message removed by a moderator.' : m.text));
  }

  function currentMessages() {
    if (state.view.kind === 'dm') return state.dms.get(state.view.peer)?.messages ?? [];
    return state.histories.get(state.current) ?? [];
  }

  function renderMessages() {
    const list = $('messages');
    list.replaceChildren(...currentMessages().map(messageItem));
    list.scrollTop = list.scrollHeight;
    renderWelcome();
  }

  function appendMessage(m) {
    const list = $('messages');
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 80;
    list.append(messageItem(m));
    while (list.childElementCount > 500) list.firstElementChild.remove();
    if (atBottom || m.mine) list.scrollTop = list.scrollHeight;
  }

  // ---- what the user does --------------------------------------------------------------------

  function joinChannel(c) {
    closeDrawer();
    if (c.id === state.current) {
      state.view = { kind: 'channel' };
      renderMessages();
      render();
      return;
    }
    if (c.hasPassword) {
      state.pendingPassword = c;
      $('password-channel').replaceChildren(iso(c.name));
      $('channel-password').value = '';
      $('password-dialog').showModal();
      return;
    }
    send(new Writer(T.ChannelJoin).u16(c.id).str(''));
  }

  function openDm(peer, name) {
    closeDrawer();
    const t = dmThread(peer, name);
    t.unread = 0;
    state.view = { kind: 'dm', peer };
    renderMessages();
    render();
    $('chat-input').focus();
  }

  function submitChat(event) {
    event.preventDefault();
    const input = $('chat-input');
    const body = input.value;
    if (!body.trim()) return;
    if (utf8.encode(body).length > MAX_CHAT_BYTES) { toast('A message is at most 4096 bytes.'); return; }
    if (state.view.kind === 'dm') {
      const peer = state.view.peer;
      send(new Writer(T.DmSend).u32(peer).str(body));
      const me = state.clients.get(state.me);
      addMessage(dmThread(peer).messages, { sender: state.me, name: me?.nickname ?? '', text: body, mine: true, time: new Date() }, true);
    } else {
      send(new Writer(T.Chat).str(body));
    }
    input.value = '';
    autosize();
  }

  function autosize() {
    const input = $('chat-input');
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, 160) + 'px';
  }

  function openDrawer() { $('app-view').classList.add('drawer-open'); $('scrim').hidden = false; }
  function closeDrawer() { $('app-view').classList.remove('drawer-open'); $('scrim').hidden = true; }

  // ---- voice ---------------------------------------------------------------------------------

  const voice = {
    ctx: null, playback: null, analyser: null, capture: null, stream: null, ready: null,
    open: false, held: false, seq: 0, encoder: null, opus: false, decoders: new Map(),
    speaking: new Map(), talking: false,

    // Builds the audio graph; called from a click so the browser lets it play.
    prepare() {
      if (this.ctx) { this.ctx.resume(); return this.ready; }
      this.ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
      this.ready = this.ctx.audioWorklet.addModule('/worklet.js').then(() => {
        this.playback = new AudioWorkletNode(this.ctx, 'playback', { numberOfInputs: 0, outputChannelCount: [1] });
        this.analyser = this.ctx.createAnalyser();
        this.analyser.fftSize = 2048;
        this.playback.connect(this.analyser).connect(this.ctx.destination);
      }).catch((error) => { console.warn('audio', error); this.ctx = null; });
      return this.ready;
    },

    canCapture() { return !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia); },

    // Voice goes out only from a voice channel, and not while a moderator has muted us.
    mayTalk() {
      const me = state.clients.get(state.me);
      const c = state.channels.get(state.current);
      return state.loggedIn && !!c && c.type === 0 && !(me && me.voiceFlags & SERVER_MUTED);
    },

    async startMic() {
      if (this.stream) return true;
      if (!this.canCapture()) { toast('The microphone needs https (or localhost).'); return false; }
      await this.prepare();
      if (!this.ctx) return false;
      try {
        this.stream = await navigator.mediaDevices.getUserMedia({
          audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        });
      } catch (error) {
        toast('No microphone: ' + error.message);
        return false;
      }
      await this.setupEncoder();
      const source = this.ctx.createMediaStreamSource(this.stream);
      this.capture = new AudioWorkletNode(this.ctx, 'capture', { numberOfOutputs: 1, outputChannelCount: [1] });
      this.capture.port.onmessage = ({ data }) => this.frame(data.samples, data.level);
      // A silent sink keeps the capture node pulled by the graph.
      const sink = this.ctx.createGain();
      sink.gain.value = 0;
      source.connect(this.capture).connect(sink).connect(this.ctx.destination);
      return true;
    },

    stopMic() {
      this.open = false;
      this.held = false;
      if (this.stream) for (const track of this.stream.getTracks()) track.stop();
      this.stream = null;
      if (this.capture) this.capture.disconnect();
      this.capture = null;
      this.update();
    },

    async setupEncoder() {
      this.opus = false;
      if (store.get('codec', 'auto') !== 'auto' || typeof AudioEncoder === 'undefined') return;
      const config = { codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 32000, opus: { frameDuration: 20000 } };
      try {
        if (!(await AudioEncoder.isConfigSupported(config)).supported) return;
        this.encoder = new AudioEncoder({
          output: (chunk) => {
            const payload = new Uint8Array(chunk.byteLength);
            chunk.copyTo(payload);
            this.sendDatagram(FORMAT_OPUS, Math.round(chunk.timestamp / 20000), payload);
          },
          error: (error) => { console.warn('opus', error); this.opus = false; },
        });
        this.encoder.configure(config);
        this.opus = true;
      } catch (error) {
        console.warn('opus', error);
      }
    },

    transmitting() { return (this.open || this.held) && this.mayTalk() && !!state.ws; },

    frame(samples, level) {
      const talking = this.transmitting() && level > 0.01;
      if (talking !== this.talking) {
        this.talking = talking;
        $('mic-button').classList.toggle('talking', talking);
      }
      if (talking) this.mark(state.me, true);
      if (!this.transmitting()) return;
      if (state.ws.bufferedAmount > 65536) return; // a slow link drops voice, never queues it
      const seq = this.seq;
      this.seq = (this.seq + 1) >>> 0;
      if (this.opus && this.encoder) {
        this.encoder.encode(new AudioData({
          format: 'f32', sampleRate: 48000, numberOfFrames: samples.length, numberOfChannels: 1,
          timestamp: seq * 20000, data: samples,
        }));
        return;
      }
      const pcm = new Uint8Array(samples.length * 2);
      const v = new DataView(pcm.buffer);
      for (let i = 0; i < samples.length; i++) v.setInt16(2 * i, Math.max(-1, Math.min(1, samples[i])) * 32767, true);
      this.sendDatagram(FORMAT_PCM, seq, pcm);
    },

    sendDatagram(format, seq, payload) {
      if (!state.ws || state.ws.readyState !== WebSocket.OPEN || payload.length > 0xFFFF) return;
      const d = new Uint8Array(VOICE_HEADER + payload.length);
      const v = new DataView(d.buffer);
      v.setUint32(0, state.me, true);
      v.setUint16(4, state.vs, true);
      v.setUint16(6, state.current, true);
      v.setUint32(8, seq >>> 0, true);
      v.setUint32(12, 0, true);
      v.setUint16(16, format, true);
      v.setUint16(18, payload.length, true);
      d.set(payload, VOICE_HEADER);
      state.ws.send(d);
    },

    receive(bytes) {
      if (bytes.length < VOICE_HEADER) return;
      const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const speaker = v.getUint32(0, true);
      const seq = v.getUint32(8, true);
      const format = v.getUint16(16, true);
      const length = v.getUint16(18, true);
      if (length > bytes.length - VOICE_HEADER) return;
      const payload = bytes.subarray(VOICE_HEADER, VOICE_HEADER + length);
      this.mark(speaker, true);
      if (!this.playback) return;
      if (format === FORMAT_PCM) {
        const samples = new Float32Array(length >> 1);
        const p = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
        for (let i = 0; i < samples.length; i++) samples[i] = p.getInt16(2 * i, true) / 32768;
        this.playback.port.postMessage({ speaker, seq, samples }, [samples.buffer]);
      } else if (format === FORMAT_OPUS && typeof AudioDecoder !== 'undefined') {
        this.decoder(speaker)?.decode(new EncodedAudioChunk({ type: 'key', timestamp: seq * 20000, data: payload }));
      }
      // Any other format: the speaker shows as speaking, without sound.
    },

    decoder(speaker) {
      let d = this.decoders.get(speaker);
      if (d && d.state !== 'closed') return d;
      try {
        d = new AudioDecoder({
          output: (audio) => {
            const samples = new Float32Array(audio.numberOfFrames);
            audio.copyTo(samples, { planeIndex: 0, format: 'f32-planar' });
            const seq = Math.round(audio.timestamp / 20000) >>> 0;
            audio.close();
            this.playback.port.postMessage({ speaker, seq, samples }, [samples.buffer]);
          },
          error: (error) => { console.warn('opus', error); this.decoders.delete(speaker); },
        });
        d.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1 });
        this.decoders.set(speaker, d);
        return d;
      } catch (error) {
        console.warn('opus', error);
        return null;
      }
    },

    // A speaker shows as speaking until 300 ms after their last voice.
    mark(id, on) {
      clearTimeout(this.speaking.get(id));
      if (on) this.speaking.set(id, setTimeout(() => this.mark(id, false), 300));
      else this.speaking.delete(id);
      for (const row of memberElements.get(id) ?? []) row.classList.toggle('speaking', on);
    },
    isSpeaking(id) { return this.speaking.has(id); },

    async toggle() {
      if (!this.open && !(await this.startMic())) return;
      this.open = !this.open;
      this.update();
    },

    update() {
      const button = $('mic-button');
      const may = this.mayTalk();
      const on = this.open && may;
      button.setAttribute('aria-pressed', String(on));
      button.querySelector('use').setAttribute('href', on ? '#i-mic' : '#i-mic-off');
      const me = state.clients.get(state.me);
      const label = me && me.voiceFlags & SERVER_MUTED ? 'Muted' : !state.channels.get(state.current) || state.channels.get(state.current).type !== 0 ? 'No voice here' : on ? 'Mic on' : 'Mic off';
      button.querySelector('.label').textContent = label;
      button.disabled = !may;
    },

    // The loudness of what the page plays right now (root mean square, 0 to 1).
    outputLevel() {
      if (!this.analyser) return 0;
      const data = new Float32Array(this.analyser.fftSize);
      this.analyser.getFloatTimeDomainData(data);
      let sum = 0;
      for (const x of data) sum += x * x;
      return Math.sqrt(sum / data.length);
    },
  };

  // ---- settings ------------------------------------------------------------------------------

  function applyTheme() {
    const theme = store.get('theme', 'system');
    if (theme === 'system') delete document.documentElement.dataset.theme;
    else document.documentElement.dataset.theme = theme;
  }

  function keyName(code) { return code.replace(/^Key|^Digit/, ''); }

  function openSettings() {
    $('theme').value = store.get('theme', 'system');
    $('codec').value = store.get('codec', 'auto');
    $('ptt-key').textContent = keyName(store.get('ptt', 'Space'));
    $('identity').textContent = identity();
    $('settings-result').textContent = '';
    $('settings-dialog').showModal();
  }

  // ---- wiring --------------------------------------------------------------------------------

  function typing(target) { return target instanceof HTMLElement && target.matches('input, textarea, select, [contenteditable]'); }

  function init() {
    applyTheme();
    $('nickname').value = store.get('nickname', '');
    $('login-form').addEventListener('submit', login);
    $('rejoin-button').addEventListener('click', () => { show('login'); $('nickname').focus(); });
    $('composer').addEventListener('submit', submitChat);
    $('chat-input').addEventListener('input', autosize);
    $('chat-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) submitChat(e);
    });
    $('mic-button').addEventListener('click', () => voice.toggle());
    $('settings-button').addEventListener('click', openSettings);
    $('drawer-button').addEventListener('click', openDrawer);
    $('scrim').addEventListener('click', closeDrawer);
    $('password-dialog').addEventListener('close', () => {
      const c = state.pendingPassword;
      state.pendingPassword = null;
      if (c && $('password-dialog').returnValue === 'ok') send(new Writer(T.ChannelJoin).u16(c.id).str($('channel-password').value));
    });
    $('theme').addEventListener('change', () => { store.set('theme', $('theme').value); applyTheme(); });
    $('codec').addEventListener('change', () => { store.set('codec', $('codec').value); if (voice.stream) voice.setupEncoder(); });
    $('ptt-key').addEventListener('click', () => {
      $('ptt-key').textContent = 'Press a key…';
      const bind = (e) => {
        e.preventDefault();
        if (e.code !== 'Escape') store.set('ptt', e.code);
        $('ptt-key').textContent = keyName(store.get('ptt', 'Space'));
        window.removeEventListener('keydown', bind, true);
      };
      window.addEventListener('keydown', bind, true);
    });
    $('redeem-button').addEventListener('click', () => {
      const key = $('privilege-key').value.trim();
      if (key) send(new Writer(T.KeyRedeem).str(key));
    });
    $('register-button').addEventListener('click', () => {
      send(new Writer(T.AccountRegister).str(identity()).str(state.clients.get(state.me)?.nickname ?? ''));
    });
    $('account-button').addEventListener('click', () => {
      send(new Writer(T.AccountLogin).str($('account-name').value).str($('account-password').value));
      $('account-password').value = '';
    });

    // Keyboard: hold the push-to-talk key (not while typing), Ctrl+M for the open mic.
    window.addEventListener('keydown', async (e) => {
      if (!state.loggedIn) return;
      if (e.ctrlKey && e.key.toLowerCase() === 'm') { e.preventDefault(); voice.toggle(); return; }
      if (e.code === store.get('ptt', 'Space') && !e.repeat && !typing(e.target) && !document.querySelector('dialog[open]')) {
        e.preventDefault();
        if (await voice.startMic()) voice.held = true;
      }
    });
    window.addEventListener('keyup', (e) => { if (e.code === store.get('ptt', 'Space')) voice.held = false; });
    window.addEventListener('blur', () => { voice.held = false; });
    if (!voice.canCapture()) $('mic-button').title = 'The microphone needs https (or localhost).';

    window.brimwellDebug = { outputLevel: () => voice.outputLevel() };
    show('login');
  }

  init();
})();
