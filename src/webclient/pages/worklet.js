// The web client's audio thread: 'capture' cuts the microphone into 20 ms frames for the page
// to encode and send; 'playback' keeps a small jitter buffer per speaker and mixes them.
'use strict';

const FRAME = 960; // 20 ms at 48 kHz

class Capture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frame = new Float32Array(FRAME);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0] && inputs[0][0];
    if (!input) return true;
    let at = 0;
    while (at < input.length) {
      const take = Math.min(input.length - at, FRAME - this.filled);
      this.frame.set(input.subarray(at, at + take), this.filled);
      this.filled += take;
      at += take;
      if (this.filled === FRAME) {
        let sum = 0;
        for (let i = 0; i < FRAME; i++) sum += this.frame[i] * this.frame[i];
        this.port.postMessage({ samples: this.frame, level: Math.sqrt(sum / FRAME) }, [this.frame.buffer]);
        this.frame = new Float32Array(FRAME);
        this.filled = 0;
      }
    }
    return true;
  }
}

// Frames wait until START of them are queued (60 ms) so network jitter does not click; past
// MAX queued (200 ms) the oldest are dropped so a speaker never drifts behind.
const START = 3;
const MAX = 10;
const IDLE_QUANTA = 1875; // a speaker not heard for this many render quanta of 128 (5 s) is forgotten

// Sequence numbers are u32 and wrap: compare by signed difference.
function before(a, b) { return ((a - b) | 0) < 0; }

class Playback extends AudioWorkletProcessor {
  constructor() {
    super();
    this.speakers = new Map();
    this.port.onmessage = (event) => this.push(event.data);
  }

  push({ speaker, seq, samples }) {
    let s = this.speakers.get(speaker);
    if (!s) {
      s = { queue: [], current: null, offset: 0, playing: false, last: null, idle: 0 };
      this.speakers.set(speaker, s);
    }
    s.idle = 0;
    if (s.last !== null && !before(s.last, seq)) return; // late or repeated
    let i = s.queue.length;
    while (i > 0 && before(seq, s.queue[i - 1].seq)) i--;
    if (i > 0 && s.queue[i - 1].seq === seq) return;
    s.queue.splice(i, 0, { seq, samples });
    if (s.queue.length > MAX) s.queue.splice(0, s.queue.length - START);
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    out.fill(0);
    for (const [speaker, s] of this.speakers) {
      if (!s.playing) {
        if (s.queue.length >= START) s.playing = true;
        else if (++s.idle > IDLE_QUANTA) this.speakers.delete(speaker);
        continue;
      }
      let at = 0;
      while (at < out.length) {
        if (!s.current || s.offset === s.current.samples.length) {
          const next = s.queue.shift();
          if (!next) { s.playing = false; s.current = null; break; } // ran dry: buffer again
          s.current = next;
          s.offset = 0;
          s.last = next.seq;
        }
        const take = Math.min(out.length - at, s.current.samples.length - s.offset);
        for (let i = 0; i < take; i++) out[at + i] += s.current.samples[s.offset + i];
        s.offset += take;
        at += take;
      }
    }
    for (let i = 0; i < out.length; i++) out[i] = Math.max(-1, Math.min(1, out[i]));
    for (let c = 1; c < outputs[0].length; c++) outputs[0][c].set(out);
    return true;
  }
}

registerProcessor('capture', Capture);
registerProcessor('playback', Playback);
