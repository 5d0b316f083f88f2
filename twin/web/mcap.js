// Recordings played in the browser, without a twin: the MCAP file kr5sim --mcap writes. Only
// the topics the page shows are taken; a record that runs past the file's end ends the reading.
import { _ } from './i18n.js';

const MAGIC = [0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a];   // 0x89 "MCAP0" CR LF
const OP_CHANNEL = 0x04, OP_MESSAGE = 0x05, OP_CHUNK = 0x06;

const utf8 = new TextDecoder('utf-8');

function u64(view, at) {
  return Number(view.getBigUint64(at, true));
}

function parseJson(bytes) {
  try {
    return JSON.parse(utf8.decode(bytes));
  } catch {
    return null;
  }
}

// Walks the records of `bytes` from `at` to `end`, calling `take(op, body)`.
function records(bytes, at, end, take) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  while (at + 9 <= end) {
    const op = bytes[at];
    const len = u64(view, at + 1);
    const start = at + 9;
    if (len > end - start) break;   // cut short: the rest is not read
    take(op, bytes.subarray(start, start + len));
    at = start + len;
  }
}

// A recording's contents: UI frames, path samples and console lines, each in time order.
// Throws an Error whose message is the translated reason when the file cannot be played.
export function readMcap(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes.length < 8 || MAGIC.some((b, i) => bytes[i] !== b)) throw new Error(_('Not an MCAP file'));
  const topics = new Map();
  const out = { frames: [], samples: [], lines: [], start: Infinity, end: -Infinity };
  const take = (op, body) => {
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
    if (op === OP_CHANNEL && body.length >= 8) {
      const id = view.getUint16(0, true);
      const n = view.getUint32(4, true);
      if (8 + n <= body.length) topics.set(id, utf8.decode(body.subarray(8, 8 + n)));
    } else if (op === OP_MESSAGE && body.length >= 22) {
      const topic = topics.get(view.getUint16(0, true));
      if (!topic) return;
      const t = u64(view, 6) / 1e9;
      message(out, topic, t, body.subarray(22));
    } else if (op === OP_CHUNK && body.length >= 32) {
      // Uncompressed chunks only; a compressed one is skipped.
      const clen = view.getUint32(28, true);
      if (32 + clen + 8 > body.length) return;
      const compression = utf8.decode(body.subarray(32, 32 + clen));
      const rlen = u64(view, 32 + clen);
      const from = 40 + clen;
      if (compression === '' && from + rlen <= body.length) records(body, from, from + rlen, take);
    }
  };
  records(bytes, 8, bytes.length, take);
  if (!out.frames.length)
    throw new Error(_('This recording has no UI frames (/ui/state): record it with kr5sim --mcap'));
  for (const list of [out.frames, out.samples, out.lines]) list.sort((a, b) => a.t - b.t);
  return out;
}

function message(out, topic, t, data) {
  if (topic !== '/ui/state' && topic !== '/machine' && topic !== '/serial/out' && topic !== '/events') return;
  const m = parseJson(data);
  if (!m || typeof m !== 'object') return;
  out.start = Math.min(out.start, t);
  out.end = Math.max(out.end, t);
  if (topic === '/ui/state') {
    out.frames.push({ t, state: { ...m, type: 'state', t } });
  } else if (topic === '/machine') {
    if (Array.isArray(m.pos) && m.pos.length >= 3)
      out.samples.push({ t, x: +m.pos[0], y: +m.pos[1], z: +m.pos[2], feed: +m.feed || 0 });
  } else if (topic === '/serial/out') {
    if (typeof m.line === 'string') out.lines.push({ t, text: m.line });
  } else if (typeof m.text === 'string') {
    out.lines.push({ t, text: ':: ' + m.text });
  }
}

// Index of the last entry whose time is ≤ t (−1 when none).
function upto(list, t) {
  let lo = 0, hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].t <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

// Playback of a read recording on the page's clock.
export class McapPlayback {
  constructor(rec) {
    this.rec = rec;
    this.t = rec.start;
    this.playing = true;
    this.speed = 1;
    this.lineAt = 0;
  }

  // Wall seconds since the last frame (at most 0.1 s count); returns what to show.
  advance(wall) {
    if (this.playing) this.t = Math.min(this.rec.end, this.t + Math.min(Math.max(wall, 0), 0.1) * this.speed);
    if (this.t >= this.rec.end) this.playing = false;
    const f = upto(this.rec.frames, this.t);
    const lines = [];
    while (this.lineAt < this.rec.lines.length && this.rec.lines[this.lineAt].t <= this.t)
      lines.push(this.rec.lines[this.lineAt++].text);
    return { state: f >= 0 ? this.rec.frames[f].state : this.rec.frames[0].state, lines, t: this.t };
  }

  samplesUpTo(t) {
    return this.rec.samples.slice(0, upto(this.rec.samples, t) + 1);
  }

  seek(t) {
    this.t = Math.min(Math.max(Number(t) || 0, this.rec.start), this.rec.end);
    this.lineAt = upto(this.rec.lines, this.t) + 1;
  }

  play(on) {
    this.playing = !!on;
    if (on && this.t >= this.rec.end) this.seek(this.rec.start);
  }

  setSpeed(x) {
    const v = Number(x);
    this.speed = Number.isFinite(v) && v > 0 ? v : 1;
  }
}
