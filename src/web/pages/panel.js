'use strict';
// The panel: six tabs over the JSON API, and the dashboard's activity charts. Every value from
// the server is inserted as text, never as HTML; what clients chose (nicknames, channel and
// server names, descriptions) also goes through userText, so it cannot pass for something else.

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

const svgNs = 'http://www.w3.org/2000/svg';
function svgEl(tag, attributes, text) {
  const node = document.createElementNS(svgNs, tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- text that cannot lie -------------------------------------------------------------------

// Characters that draw nothing or steer the text around them: controls, format characters
// (direction overrides and isolates, zero-width ones), line separators and the other default
// ignorables (fillers, variation selectors, tags).
const hiddenChar = /^[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]$/u;
const pictograph = /^[\p{Extended_Pictographic}\p{Emoji_Modifier}]$/u;
const charNames = {
  0x00: 'NUL', 0x09: 'TAB', 0x0A: 'LF', 0x0D: 'CR', 0x1B: 'ESC', 0x7F: 'DEL', 0xAD: 'SHY', 0x061C: 'ALM',
  0x200B: 'ZWSP', 0x200C: 'ZWNJ', 0x200D: 'ZWJ', 0x200E: 'LRM', 0x200F: 'RLM', 0x2028: 'LSEP', 0x2029: 'PSEP',
  0x202A: 'LRE', 0x202B: 'RLE', 0x202C: 'PDF', 0x202D: 'LRO', 0x202E: 'RLO', 0x2060: 'WJ',
  0x2066: 'LRI', 0x2067: 'RLI', 0x2068: 'FSI', 0x2069: 'PDI', 0x3164: 'HF', 0xFEFF: 'BOM',
};

// Emoji keep their joiners, variation selectors and flag tags; anywhere else those show too.
function shown(chars, i) {
  const c = chars[i];
  if (!hiddenChar.test(c)) return false;
  const code = c.codePointAt(0);
  const before = chars[i - 1] || '', after = chars[i + 1] || '';
  if ((code === 0xFE0F || code === 0xFE0E) && (pictograph.test(before) || /^[0-9#*]$/.test(before))) return false;
  if (code === 0x200D && (pictograph.test(before) || before === '\uFE0F') && pictograph.test(after)) return false;
  if (code >= 0xE0020 && code <= 0xE007F && (before === '\u{1F3F4}' || /^[\u{E0020}-\u{E007F}]$/u.test(before))) return false;
  return true;
}

function charLabel(c) {
  const code = c.codePointAt(0);
  return charNames[code] || 'U+' + code.toString(16).toUpperCase().padStart(4, '0');
}

// The value as an isolated <bdi> whose hidden characters appear as labelled boxes.
function userText(value) {
  const out = el('bdi', { class: 'ut' });
  const chars = Array.from(String(value));
  let run = '';
  chars.forEach((c, i) => {
    if (!shown(chars, i)) {
      run += c;
      return;
    }
    if (run) out.append(run);
    run = '';
    const code = 'U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
    out.append(el('span', { class: 'ctl', dir: 'ltr', title: code, text: charLabel(c) }));
  });
  if (run) out.append(run);
  return out;
}

// The same for places that take only a string (options, titles): first-strong isolates around
// it, hidden characters as [LABEL].
function userString(value) {
  const chars = Array.from(String(value));
  return '\u2068' + chars.map((c, i) => (shown(chars, i) ? '[' + charLabel(c) + ']' : c)).join('') + '\u2069';
}

// ---- plumbing -------------------------------------------------------------------------------

let toastTimer = 0;
function toast(message, isError) {
  const box = document.getElementById('toast');
  box.replaceChildren(message);
  box.classList.toggle('error', !!isError);
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, isError ? 8000 : 15000);
}

function fragment(...parts) {
  const out = document.createDocumentFragment();
  out.append(...parts);
  return out;
}

// Reads are GETs; anything that changes state is a POST with a form body.
async function api(endpoint, data) {
  const options = data
    ? { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(data).toString() }
    : { method: 'GET' };
  const response = await fetch('/api/' + endpoint, options);
  if (response.status === 401) {
    location.href = '/';
    throw new Error('Unauthorized');
  }
  const reply = await response.json();
  if (!reply.ok) throw new Error(reply.error || 'Request failed');
  return reply.data;
}

// Runs an action, reports its outcome in the toast, then reloads the current tab.
async function act(action, success) {
  try {
    const result = await action();
    if (success) toast(typeof success === 'function' ? success(result) : success);
  } catch (e) {
    toast(e.message, true);
  }
  show(currentTab);
}

// Opens a dialog; resolves true when it was closed with its OK button.
function ask(dialog) {
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

function confirmAction(...text) {
  document.getElementById('confirm-text').replaceChildren(...text);
  return ask(document.getElementById('confirm-dialog'));
}

function cell(value) {
  if (value instanceof Node) return el('td', {}, value);
  if (typeof value === 'string') return el('td', {}, userText(value));
  return el('td', { text: String(value) });
}

function table(columns, rows, emptyText) {
  const head = el('tr', {}, ...columns.map((c) => el('th', { text: c })));
  const body = el('tbody');
  if (rows.length === 0) body.append(el('tr', {}, el('td', { class: 'empty', colspan: String(columns.length), text: emptyText })));
  for (const cells of rows) body.append(el('tr', {}, ...cells.map(cell)));
  return el('table', {}, el('thead', {}, head), body);
}

function mono(text) { return el('span', { class: 'mono', text }); }
function badge(on, yes, no) { return el('span', { class: 'badge ' + (on ? 'on' : 'off'), text: on ? yes : no }); }
function button(label, onclick, kind) { return el('button', { class: kind || '', text: label, onclick }); }
function when(seconds) { return seconds ? new Date(seconds * 1000).toLocaleString() : 'Never'; }
const channelTypes = ['voice', 'text', 'news', 'spacer'];

// ---- charts ---------------------------------------------------------------------------------

const ranges = [[60, '1 h', 'hour'], [360, '6 h', '6 hours'], [1440, '24 h', '24 hours']];
const maxPoints = 360;  // more samples than this share a point
// `peak`: a point shows the highest sample it covers; otherwise a rate per `per` seconds.
const chartKinds = [
  { id: 'clients', title: 'Clients online', integer: true,
    series: [{ key: 'clients', label: 'Clients', cls: 's-clients', peak: true }] },
  { id: 'voice', title: 'Voice datagrams per second',
    series: [{ key: 'voiceRelayed', label: 'Relayed', cls: 's-relayed', per: 1 },
             { key: 'voiceDropped', label: 'Dropped', cls: 's-dropped', per: 1, dashed: true }] },
  { id: 'chat', title: 'Chat per minute',
    series: [{ key: 'chatMessages', label: 'Messages', cls: 's-chat', per: 60 },
             { key: 'botEvents', label: 'Bot API events', cls: 's-bots', per: 60, dashed: true }] },
  { id: 'logins', title: 'Logins per minute',
    series: [{ key: 'logins', label: 'Logins', cls: 's-logins', per: 60 },
             { key: 'failedLogins', label: 'Failed', cls: 's-failed', per: 60, dashed: true }] },
];

// Buckets of k samples on absolute time, so they stay put while new samples arrive.
function aggregate(history, kind) {
  const n = history.time.length;
  const span = Math.max(1, Math.ceil(n / maxPoints)) * history.interval;
  const buckets = [];
  for (let i = 0; i < n; i++) {
    const time = history.time[i];
    const id = Math.floor(time / span);
    let b = buckets[buckets.length - 1];
    if (!b || b.id !== id) {
      b = { id, from: time - history.interval, time, count: 0, sums: kind.series.map(() => 0) };
      buckets.push(b);
    }
    b.time = time;
    b.count += 1;
    kind.series.forEach((s, j) => {
      const v = history[s.key][i];
      b.sums[j] = s.peak ? Math.max(b.sums[j], v) : b.sums[j] + v;
    });
  }
  return buckets.map((b) => ({
    from: b.from, time: b.time, count: b.count,
    values: kind.series.map((s, j) => (s.peak ? b.sums[j] : (b.sums[j] * s.per) / (b.count * history.interval))),
  }));
}

// Up to about four steps of 1, 2 or 5 times a power of ten.
function yScale(max, integer) {
  const raw = Math.max(max, integer ? 1 : 0.5) / 4;
  const magnitude = 10 ** Math.floor(Math.log10(raw));
  let step = [1, 2, 5, 10].map((m) => m * magnitude).find((s) => s >= raw - 1e-12);
  if (integer) step = Math.max(1, Math.round(step));
  const top = Math.max(step, Math.ceil(max / step - 1e-9) * step);
  const ticks = [];
  for (let v = 0; v <= top + step / 2; v += step) ticks.push(v);
  return { top, ticks };
}

const numberFormats = [new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 }),
  new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }), new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 })];
function number(v) { return numberFormats[v < 1 ? 0 : v < 100 ? 1 : 2].format(v); }
function clock(seconds, withSeconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: withSeconds ? '2-digit' : undefined });
}

let chartCount = 0;
class Chart {
  constructor(kind) {
    this.kind = kind;
    this.points = [];
    this.cursor = null;  // index of the point read out, or null for the latest
    const n = ++chartCount;
    this.svg = svgEl('svg', { class: 'plot', role: 'img', tabindex: '0', 'aria-describedby': 'chart-summary-' + n });
    this.readout = el('p', { class: 'readout' });
    this.summary = el('p', { class: 'sr-only', id: 'chart-summary-' + n });
    this.spoken = el('p', { class: 'sr-only', 'aria-live': 'polite' });
    const legend = el('span', { class: 'legend' }, ...kind.series.map((s) =>
      el('span', { class: s.cls }, el('span', { class: 'swatch' + (s.dashed ? ' dashed' : '') }), el('span', { class: 'legend-label', text: s.label }))));
    this.figure = el('figure', { class: 'chart', 'data-chart': kind.id },
      el('figcaption', {}, el('span', { text: kind.title }), legend), this.svg, this.readout, this.summary, this.spoken);
    this.svg.addEventListener('pointermove', (e) => this.point(this.nearest(e)));
    this.svg.addEventListener('pointerleave', () => { if (document.activeElement !== this.svg) this.point(null); });
    this.svg.addEventListener('focus', () => this.point(this.cursor ?? this.points.length - 1, true));
    this.svg.addEventListener('blur', () => this.point(null));
    this.svg.addEventListener('keydown', (e) => this.key(e));
    this.observer = new ResizeObserver(() => this.draw());
    this.observer.observe(this.svg);
  }

  update(history, minutes) {
    const time = this.points[this.cursor]?.time;
    this.history = history;
    this.minutes = minutes;
    this.points = aggregate(history, this.kind);
    if (this.cursor !== null) {
      const at = this.points.findIndex((p) => p.time >= time);
      this.cursor = this.points.length ? (at < 0 ? this.points.length - 1 : at) : null;
    }
    this.draw();
  }

  draw() {
    const width = this.svg.clientWidth, height = this.svg.clientHeight;
    if (!this.history || width === 0) return;
    const m = { left: 44, right: 12, top: 10, bottom: 22 };
    const plotW = width - m.left - m.right, plotH = height - m.top - m.bottom;
    const end = this.points.length ? this.points[this.points.length - 1].time : Date.now() / 1000;
    const start = end - this.minutes * 60;
    const max = Math.max(0, ...this.points.flatMap((p) => p.values));
    const { top, ticks } = yScale(max, this.kind.integer);
    this.x = (t) => m.left + Math.max(0, (t - start) / (end - start)) * plotW;
    this.y = (v) => m.top + plotH * (1 - v / top);
    this.box = { left: m.left, right: width - m.right, top: m.top, bottom: m.top + plotH };

    this.svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
    this.svg.setAttribute('aria-label', `${this.kind.title}, last ${this.rangeName()}. Arrow keys read the values.`);
    this.svg.dataset.times = this.points.map((p) => p.time).join(',');
    const grid = svgEl('g', { class: 'grid' });
    for (const v of ticks) {
      const y = this.y(v).toFixed(1);
      grid.append(svgEl('line', { x1: m.left, x2: width - m.right, y1: y, y2: y }),
        svgEl('text', { x: m.left - 6, y, 'text-anchor': 'end', 'dominant-baseline': 'middle' }, number(v)));
    }
    const labels = width > 520 ? 5 : 3;
    for (let i = 0; i < labels; i++) {
      const t = start + ((end - start) * i) / (labels - 1);
      const anchor = i === 0 ? 'start' : i === labels - 1 ? 'end' : 'middle';
      grid.append(svgEl('text', { x: this.x(t), y: height - 4, 'text-anchor': anchor }, clock(t, false)));
    }
    const lines = this.kind.series.map((s, j) => svgEl('polyline', {
      class: `line ${s.cls}${s.dashed ? ' dashed' : ''}`, 'data-series': s.key,
      'data-values': this.points.map((p) => p.values[j]).join(','),
      points: this.points.map((p) => `${this.x(p.time).toFixed(1)},${this.y(p.values[j]).toFixed(1)}`).join(' '),
    }));
    // A faint area under the first series, so a line along the bottom still reads.
    const area = svgEl('polygon', { class: 'area ' + this.kind.series[0].cls });
    if (this.points.length) {
      const first = this.x(this.points[0].time).toFixed(1), last = this.x(end).toFixed(1), base = this.y(0).toFixed(1);
      area.setAttribute('points', `${first},${base} ${lines[0].getAttribute('points')} ${last},${base}`);
    }
    this.cursorLine = svgEl('line', { class: 'cursor', y1: m.top, y2: m.top + plotH, visibility: 'hidden' });
    this.dots = this.kind.series.map((s) => svgEl('circle', { class: 'dot ' + s.cls, r: 3.5 }));
    this.svg.replaceChildren(grid, area, ...lines, this.cursorLine, ...this.dots);
    this.summary.textContent = this.describe();
    this.point(this.cursor);
  }

  rangeName() { return (ranges.find((r) => r[0] === this.minutes) || [0, '', this.minutes + ' minutes'])[2]; }

  value(s, v) { return number(v) + (s.peak ? '' : s.per === 1 ? '/s' : '/min'); }

  // What a screen reader hears on focus: the latest value and the range of each series.
  describe() {
    if (!this.points.length) return `${this.kind.title}: no samples yet.`;
    const last = this.points[this.points.length - 1];
    return `${this.kind.title}, last ${this.rangeName()}: ` + this.kind.series.map((s, j) => {
      const values = this.points.map((p) => p.values[j]);
      return `${s.label} now ${this.value(s, last.values[j])}, highest ${this.value(s, Math.max(...values))}, lowest ${this.value(s, Math.min(...values))}`;
    }).join('; ') + '.';
  }

  text(p) {
    const seconds = this.history.interval < 60;
    const when = p.count > 1 ? `${clock(p.from, seconds)}–${clock(p.time, seconds)}` : clock(p.time, seconds);
    return when + ': ' + this.kind.series.map((s, j) => `${s.label} ${this.value(s, p.values[j])}`).join(' · ');
  }

  // Shows point `index` (null: the latest, without a cursor); `speak` tells screen readers too.
  point(index, speak) {
    if (!this.cursorLine) return;  // not drawn yet
    if (index === null || index < 0 || !this.points.length) {
      this.cursor = null;
      this.cursorLine.setAttribute('visibility', 'hidden');
      for (const dot of this.dots) dot.setAttribute('visibility', 'hidden');
      this.readout.textContent = this.points.length
        ? 'Latest, ' + this.text(this.points[this.points.length - 1])
        : `No samples yet; the first comes within ${this.history.interval} s.`;
      return;
    }
    this.cursor = Math.min(index, this.points.length - 1);
    const p = this.points[this.cursor];
    const x = this.x(p.time).toFixed(1);
    this.cursorLine.setAttribute('x1', x);
    this.cursorLine.setAttribute('x2', x);
    this.cursorLine.setAttribute('visibility', 'visible');
    this.dots.forEach((dot, j) => {
      dot.setAttribute('cx', x);
      dot.setAttribute('cy', this.y(p.values[j]).toFixed(1));
      dot.setAttribute('visibility', 'visible');
    });
    this.readout.textContent = this.text(p);
    if (speak) this.spoken.textContent = this.readout.textContent;
  }

  nearest(event) {
    if (!this.points.length) return null;
    const rect = this.svg.getBoundingClientRect();
    const x = ((event.clientX - rect.left) * this.svg.clientWidth) / rect.width;
    let lo = 0, hi = this.points.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.x(this.points[mid].time) < x) lo = mid + 1; else hi = mid;
    }
    if (lo > 0 && x - this.x(this.points[lo - 1].time) < this.x(this.points[lo].time) - x) lo -= 1;
    return lo;
  }

  key(event) {
    const last = this.points.length - 1;
    if (last < 0) return;
    const at = this.cursor ?? last;
    const page = Math.max(1, Math.round(this.points.length / 10));
    const to = { ArrowLeft: at - 1, ArrowRight: at + 1, PageUp: at - page, PageDown: at + page, Home: 0, End: last }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    this.point(Math.max(0, Math.min(last, to)), true);
  }
}

// The dashboard's live part: which virtual server and range, the charts, the refresh timer.
const activity = { vserver: null, minutes: 60, interval: 10, run: 0, timer: 0, charts: [] };

function stopActivity() {
  activity.run += 1;
  clearTimeout(activity.timer);
  for (const chart of activity.charts) chart.observer.disconnect();
  activity.charts = [];
}

async function loadHistory() {
  return api(`history?vserver=${activity.vserver}&minutes=${activity.minutes}`);
}

// Redraws from fresh data every sample interval while the dashboard shows (and the browser
// shows the page).
async function refreshActivity(run) {
  if (!document.hidden) {
    try {
      const [d, history] = await Promise.all([api('dashboard'), loadHistory()]);
      if (run !== activity.run) return;
      showCounters(d);
      for (const chart of activity.charts) chart.update(history, activity.minutes);
      activity.interval = history.interval;
    } catch (e) {
      if (run !== activity.run) return;
    }
  }
  activity.timer = setTimeout(() => refreshActivity(run), activity.interval * 1000);
}

function restartActivity() {
  const run = ++activity.run;
  clearTimeout(activity.timer);
  refreshActivity(run);
}

function counters(d) {
  return [['Online Users', d.users], ['Channels', d.channels], ['Privilege Keys', d.privkeys], ['Active Bot Tokens', d.bottokens]];
}

function serverTable(d) {
  return table(['Name', 'ID', 'Online'], d.vservers.map((v) => [v.name, v.id, v.slots + ' / ' + v.maxSlots]), 'No virtual servers');
}

function showCounters(d) {
  for (const [label, value] of counters(d)) {
    const box = document.querySelector(`[data-counter="${label}"] .value`);
    if (box) box.textContent = String(value);
  }
  document.getElementById('dashboard-servers')?.replaceChildren(serverTable(d));
}

function activitySection(servers) {
  if (!servers.some((v) => v.id === activity.vserver)) activity.vserver = servers.length ? servers[0].id : null;
  const section = el('section', { 'aria-labelledby': 'activity-title' });
  const controls = el('div', { class: 'controls' });
  if (servers.length > 1) {
    const select = el('select', { id: 'activity-vserver', 'aria-label': 'Virtual server',
      onchange: () => { activity.vserver = Number(select.value); restartActivity(); } },
    ...servers.map((v) => el('option', { value: String(v.id), text: userString(v.name) + ' (ID ' + v.id + ')' })));
    select.value = String(activity.vserver);
    controls.append(select);
  }
  const range = el('div', { class: 'range', role: 'group', 'aria-label': 'Time range' });
  for (const [minutes, label, name] of ranges) {
    range.append(el('button', { 'data-minutes': String(minutes), 'aria-pressed': String(minutes === activity.minutes),
      'aria-label': 'Last ' + name, text: label,
      onclick: () => {
        activity.minutes = minutes;
        for (const b of range.children) b.setAttribute('aria-pressed', String(b.dataset.minutes === String(minutes)));
        restartActivity();
      } }));
  }
  controls.append(range);
  section.append(el('div', { class: 'toolbar' }, el('h2', { id: 'activity-title', text: 'Activity' }), controls));
  if (activity.vserver === null) {
    section.append(el('p', { class: 'empty', text: 'No virtual servers' }));
    return section;
  }
  activity.charts = chartKinds.map((kind) => new Chart(kind));
  section.append(el('div', { class: 'charts' }, ...activity.charts.map((c) => c.figure)));
  return section;
}

// ---- tabs -----------------------------------------------------------------------------------

const tabs = {
  async dashboard(main) {
    const d = await api('dashboard');
    main.append(el('h2', { text: 'Dashboard' }),
      el('div', { class: 'cards' }, ...counters(d).map(([label, value]) =>
        el('div', { class: 'counter', 'data-counter': label }, el('div', { class: 'value', text: String(value) }), el('div', { class: 'label', text: label })))),
      activitySection(d.vservers),
      el('h2', { text: 'Virtual Servers' }),
      el('div', { id: 'dashboard-servers' }, serverTable(d)));
    if (activity.vserver !== null) {
      const run = activity.run;
      const history = await loadHistory();
      if (run !== activity.run) return;
      for (const chart of activity.charts) chart.update(history, activity.minutes);
      activity.interval = history.interval;
      activity.timer = setTimeout(() => refreshActivity(run), history.interval * 1000);
    }
  },

  async users(main) {
    const users = await api('users');
    main.append(el('h2', { text: 'Online Users' }),
      table(['ID', 'Nickname', 'Channel', 'IP', ''], users.map((u) => [u.clientId, u.nickname, u.channelName, u.ip,
        button('Kick', () => kick(u), 'danger')]), 'No users online'));
  },

  async channels(main) {
    const channels = await api('channels');
    main.append(el('h2', { text: 'Channels' }),
      table(['ID', 'Name', 'Users', 'Max', 'Type'], channels.map((c) => [c.id, c.name, c.userCount,
        c.maxUsers === 0 ? '\u221E' : c.maxUsers, channelTypes[c.type] || String(c.type)]), 'No channels'));
  },

  async privkeys(main) {
    const keys = await api('privkeys');
    main.append(el('div', { class: 'toolbar' }, el('h2', { text: 'Privilege Keys' }), button('Create Key', createPrivilegeKey)),
      table(['Token', 'Type', 'Description', 'Status', 'Created', ''], keys.map((k) => [mono(k.token), k.type, k.description,
        badge(!k.used, 'Active', 'Used'), when(k.createdAt),
        k.used ? '' : button('Revoke', () => act(() => api('privkey_revoke', { id: k.id }), 'Key revoked'), 'danger')]), 'No privilege keys'));
  },

  async bottokens(main) {
    const tokens = await api('bottokens');
    main.append(el('div', { class: 'toolbar' }, el('h2', { text: 'Bot Tokens' }), button('Create Token', createBotToken)),
      table(['Name', 'Description', 'Token', 'Status', 'Last Used', ''], tokens.map((t) => [t.botName, t.description, mono(t.token),
        badge(t.active, 'Active', 'Revoked'), when(t.lastUsedAt),
        t.active ? button('Revoke', () => act(() => api('bottoken_revoke', { id: t.id }), 'Token revoked'), 'danger') : '']), 'No bot tokens'));
  },

  async vservers(main) {
    const servers = await api('vservers');
    main.append(el('div', { class: 'toolbar' }, el('h2', { text: 'Virtual Servers' }), button('Create Server', () => editServer(null))),
      table(['ID', 'Name', 'Port', 'Max Slots', 'Online', 'Status', ''], servers.map((v) => [v.id, v.name,
        v.tcpPort === 0 ? 'shared' : v.tcpPort, v.maxSlots, v.online, badge(v.running, 'Online', 'Offline'),
        el('span', {},
          v.running ? button('Stop', () => stopServer(v), 'secondary') : button('Start', () => act(() => api('vserver_start', { id: v.id }), 'Server started')),
          button('Edit', () => editServer(v), 'secondary'),
          button('Delete', () => deleteServer(v), 'danger'))]), 'No virtual servers'));
  },
};

async function kick(user) {
  document.getElementById('kick-target').replaceChildren('Kick ', userText(user.nickname), ` (ID ${user.clientId})?`);
  document.getElementById('kick-reason').value = 'Kicked by admin';
  if (!(await ask(document.getElementById('kick-dialog')))) return;
  const reason = document.getElementById('kick-reason').value;
  act(() => api('kick', { clientId: user.clientId, reason }), 'User kicked');
}

async function createPrivilegeKey() {
  document.getElementById('privkey-description').value = '';
  if (!(await ask(document.getElementById('privkey-dialog')))) return;
  act(() => api('privkey_create', { type: document.getElementById('privkey-type').value,
    description: document.getElementById('privkey-description').value }), (d) => 'New key: ' + d.token);
}

async function createBotToken() {
  document.getElementById('bottoken-name').value = '';
  document.getElementById('bottoken-description').value = '';
  if (!(await ask(document.getElementById('bottoken-dialog')))) return;
  act(() => api('bottoken_create', { bot_name: document.getElementById('bottoken-name').value,
    description: document.getElementById('bottoken-description').value }),
  (d) => fragment('New token for ', userText(d.name), ': ' + d.token));
}

async function editServer(server) {
  const creating = server === null;
  const field = (id) => document.getElementById(id);
  field('vserver-title').textContent = creating ? 'Create virtual server' : 'Edit virtual server ' + server.id;
  field('vs-create-only').hidden = !creating;
  field('vs-db-row').hidden = !creating;
  field('vs-port').required = creating;
  field('vs-name').value = creating ? '' : server.name;
  field('vs-port').value = '';
  field('vs-slots').value = creating ? '32' : String(server.maxSlots);
  field('vs-password').value = creating ? '' : server.serverPassword;
  field('vs-key').value = creating ? '' : server.serverKey;
  field('vs-welcome').value = creating ? '' : server.welcomeMessage;
  field('vs-db').value = '';
  if (!(await ask(field('vserver-dialog')))) return;
  const data = { name: field('vs-name').value, maxSlots: field('vs-slots').value, serverPassword: field('vs-password').value,
    serverKey: field('vs-key').value, welcomeMessage: field('vs-welcome').value };
  if (creating) {
    data.tcpPort = field('vs-port').value;
    data.dbPath = field('vs-db').value;
    act(() => api('vserver_create', data), (d) => 'Server ' + d.id + ' created on port ' + d.tcpPort);
  } else {
    data.id = server.id;
    act(() => api('vserver_update', data), 'Server updated');
  }
}

async function stopServer(server) {
  if (!(await confirmAction('Stop virtual server "', userText(server.name), '"? Its clients are disconnected.'))) return;
  act(() => api('vserver_stop', { id: server.id }), 'Server stopped');
}

async function deleteServer(server) {
  if (!(await confirmAction('Delete virtual server "', userText(server.name), '"? This cannot be undone.'))) return;
  act(() => api('vserver_delete', { id: server.id }), 'Server deleted');
}

let currentTab = 'dashboard';
let showing = 0;
async function show(tab) {
  currentTab = tab;
  stopActivity();
  const ticket = ++showing;
  for (const link of document.querySelectorAll('#tabs a')) link.classList.toggle('active', link.dataset.tab === tab);
  const main = el('div', { id: 'tab-' + tab });
  try {
    await tabs[tab](main);
  } catch (e) {
    main.append(el('p', { class: 'empty', text: e.message }));
  }
  // A slower earlier load must not overwrite the tab shown since.
  if (ticket === showing) document.getElementById('main').replaceChildren(main);
}

for (const link of document.querySelectorAll('#tabs a')) {
  link.addEventListener('click', (event) => {
    event.preventDefault();
    history.replaceState(null, '', '#' + link.dataset.tab);
    show(link.dataset.tab);
  });
}
document.getElementById('logout').addEventListener('click', async (event) => {
  event.preventDefault();
  try { await fetch('/api/logout', { method: 'POST' }); } finally { location.href = '/'; }
});
const wanted = location.hash.slice(1);
show(Object.hasOwn(tabs, wanted) ? wanted : 'dashboard');
