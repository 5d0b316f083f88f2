// The browser view: connection, panels, controls, binary frames, the listing and the 3D scene.
// The pure parts at the top import into Node without a page; the page starts itself only when
// it finds its own document.
import { _, tr, sprintf, fixed, q, qn, qRead, applyLocale, translatePage, locale, ngettext } from './i18n.js';
import { readMcap, McapPlayback } from './mcap.js';

// ==== pure parts ==================================================================================

export const CURVE_COLUMNS = 14;
const MERGE_MM = 0.005;      // a point this close to a straight run's line extends the run
const RING_MM = 0.01;        // the edge of the tool the page leaves to the twin's copies
const TILE = 32;

// ---- binary frames ------------------------------------------------------------------------------

// One binary frame, or null when it is not ours (too short, not "KR5F", a version other than 1
// or 2, cut short). `columns` is the number of curve columns "curves" announced. Never throws.
export function readFrame(data, columns = CURVE_COLUMNS) {
  try {
    return readFrameUnsafe(data, columns);
  } catch {
    return null;
  }
}

function readFrameUnsafe(data, columns) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length < 64 || bytes[0] !== 0x4b || bytes[3] !== 0x46) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const version = dv.getUint16(4, true);
  if (version !== 1 && version !== 2) return null;
  const t = dv.getFloat64(8, true);
  const f3 = (at) => [dv.getFloat32(at, true), dv.getFloat32(at + 4, true), dv.getFloat32(at + 8, true)];
  const ns = dv.getUint16(60, true), nr = dv.getUint16(62, true);
  const frame = {
    version, t, pos: f3(16), mpos: f3(28), wpos: f3(40),
    feed: dv.getFloat32(52, true), rpm: dv.getFloat32(56, true),
    samples: [], rows: [], curveCols: null, state: null, events: [], dropped: 0, workpiece: [],
  };
  let at = 64;
  if (at + 36 * ns > bytes.length) return null;
  for (let i = 0; i < ns; i++, at += 36) {
    const g = (k) => dv.getFloat32(at + 4 * k, true);
    frame.samples.push({ t: t + g(0), x: g(1), y: g(2), z: g(3), feed: g(4), force: g(5), chip: g(6), margin: g(7), tag: dv.getUint32(at + 32, true) });
  }
  if (version === 1) {
    const rowBytes = 4 * (columns + 1);
    if (at + rowBytes * nr > bytes.length) return null;
    for (let i = 0; i < nr; i++, at += rowBytes) {
      const row = [t + dv.getFloat32(at, true)];
      for (let k = 1; k <= columns; k++) row.push(dv.getFloat32(at + 4 * k, true));
      frame.rows.push(row);
    }
    return frame;
  }
  while (at + 8 <= bytes.length) {
    const type = dv.getUint16(at, true);
    const len = dv.getUint32(at + 4, true);
    const body = at + 8;
    if (len > bytes.length - body) return null;
    if (type === 1 && len >= 128) frame.state = stateSection(dv, body, bytes);
    else if (type === 2 && len >= 4) eventsSection(dv, bytes, body, len, frame);
    else if (type === 3 && len >= 4) curvesSection(dv, body, len, frame);
    else if (type === 4) frame.workpiece.push(bytes.slice(body, body + len));
    at = body + len;
    at += (4 - (at % 4)) % 4;
  }
  return frame;
}

const DRIVE_STATES = ['off', 'boot', 'disabled', 'ready', 'alarm'];
const FLAG_NAMES = ['mains', 'v24', 'mcu', 'paused', 'probe', 'estop', 'motorfault', 'door', 'estop_button',
  'flood', 'mist', 'sp', 'ccw', 'km1', 'bus', 'soft', 'running', 'cutting', 'setter_pressed', 'spindle_run',
  'talks', 'macro_running', 'single_block', 'drives_present', 'geom_on', 'cut_active'];

function stateSection(dv, at, bytes) {
  let word = '';
  for (let i = 0; i < 12 && bytes[at + i]; i++) word += String.fromCharCode(bytes[at + i]);
  const flags = dv.getUint32(at + 16, true);
  const s = { state: word, alarm: dv.getUint16(at + 12, true), pending: dv.getUint16(at + 14, true), flags: {} };
  FLAG_NAMES.forEach((n, i) => { s.flags[n] = (flags >>> i) & 1; });
  s.homed = bytes[at + 20];
  s.pos_valid = bytes[at + 21];
  s.limits = bytes[at + 22];
  s.ov = [dv.getUint16(at + 24, true), dv.getUint16(at + 26, true), dv.getUint16(at + 28, true)];
  s.wcs = bytes[at + 30];
  s.tool = dv.getInt32(at + 32, true);
  s.collisions = dv.getUint32(at + 36, true);
  s.job = { exec: dv.getUint32(at + 44, true), line: dv.getInt32(at + 48, true), acked: dv.getInt32(at + 52, true), lines: dv.getInt32(at + 56, true) };
  const f = (k) => dv.getFloat32(at + 60 + 4 * k, true);
  s.s = f(0); s.amps = f(1); s.load = f(2); s.tlo = f(3); s.speed = f(4); s.factor = f(5);
  s.cut = { force: f(12), margin: f(13), removed: f(14) };
  s.drives = [0, 1, 2].map((a) => DRIVE_STATES[bytes[at + 124 + a]] || 'other');
  return s;
}

function eventsSection(dv, bytes, body, len, frame) {
  const n = dv.getUint16(body, true);
  frame.dropped = dv.getUint16(body + 2, true);
  const base = body + 4, end = body + len;
  let at = base;
  const utf8 = new TextDecoder('utf-8');
  for (let i = 0; i < n && at + 12 <= end; i++) {
    const t = dv.getFloat64(at, true), kind = bytes[at + 8], tl = dv.getUint16(at + 10, true);
    if (at + 12 + tl > end) break;
    frame.events.push({ t, kind, text: utf8.decode(bytes.subarray(at + 12, at + 12 + tl)) });
    at += 12 + tl;
    at += (4 - ((at - base) % 4)) % 4;
  }
}

function curvesSection(dv, body, len, frame) {
  const c = dv.getUint16(body, true), n = dv.getUint16(body + 2, true);
  const end = body + len;
  if (body + 4 + c > end) return;
  const cols = [];
  for (let k = 0; k < c; k++) cols.push(dv.getUint8(body + 4 + k));
  let at = body + 4 + c;
  at += (4 - (at % 4)) % 4;
  frame.curveCols = cols;
  for (let i = 0; i < n && at + 4 * (c + 1) <= end; i++, at += 4 * (c + 1)) {
    const row = new Array(CURVE_COLUMNS + 1).fill(NaN);
    row[0] = frame.t + dv.getFloat32(at, true);
    for (let k = 0; k < c; k++) row[cols[k]] = dv.getFloat32(at + 4 + 4 * k, true);
    frame.rows.push(row);
  }
}

// ---- the workpiece as the twin sends it (JSON "stock" or binary section 4) ------------------------

const PLANES = ['t', 'b', 'l', 'g', 'd'];
const PLANE_BYTES = { t: 2, b: 2, l: 4, g: 8, d: 4 };

function b64bytes(s) {
  if (typeof atob === 'function') {
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  return new Uint8Array(Buffer.from(s, 'base64'));
}

function hexColor(rgb) {
  return '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
}

// A workpiece update: its head and its blocks with their planes as raw little-endian bytes.
// null for a binary section that is cut short.
export function readWorkpiece(bytes) {
  if (bytes.length < 64) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const t = dv.getFloat64(0, true);
  if (bytes[8] !== 1) return { active: 0, t };
  const f = (k) => dv.getFloat32(16 + 4 * k, true);
  const nm = bytes[60], nt = bytes[61];
  const dec = new TextDecoder('utf-8');
  const w = {
    active: 1, t, bottom: bytes[9], all: bytes[10], part: bytes[11], nx: dv.getUint16(12, true), ny: dv.getUint16(14, true),
    u0: f(0), v0: f(1), res: f(2), fres: f(3), at: [f(4), f(5)], angle: f(6), z: f(7), height: f(8), removed_mm3: f(9),
    color: hexColor([bytes[56], bytes[57], bytes[58]]),
    material: dec.decode(bytes.subarray(64, 64 + nm)), tool: dec.decode(bytes.subarray(64 + nm, 64 + nm + nt)), blocks: [],
  };
  const count = dv.getUint16(62, true);
  let at = (64 + nm + nt + 3) & ~3;
  for (let b = 0; b < count; b++) {
    if (at + 12 > bytes.length) return null;
    const blk = { i: dv.getUint16(at, true), j: dv.getUint16(at + 2, true), w: dv.getUint16(at + 4, true), h: dv.getUint16(at + 6, true) };
    const flags = bytes[at + 8];
    const n = blk.w * blk.h;
    const has = { t: true, b: !!(flags & 1), l: !!(flags & 2), g: !!(flags & 4), d: !!(flags & 8) };
    let p = at + 12;
    for (const k of PLANES) {
      if (!has[k]) continue;
      const size = PLANE_BYTES[k] * n;
      if (p + size > bytes.length) return null;
      blk[k] = bytes.slice(p, p + size);
      p += size;
    }
    w.blocks.push(blk);
    at = (p + 3) & ~3;
  }
  return w;
}

// The JSON "stock" message in the same form as readWorkpiece.
export function workpieceFromJson(m) {
  if (!m.active) return { active: 0, t: m.t };
  const w = { ...m, blocks: [] };
  for (const src of m.blocks || []) {
    const blk = { i: src.i, j: src.j, w: src.w, h: src.h };
    for (const k of PLANES) if (typeof src[k] === 'string') blk[k] = b64bytes(src[k]);
    w.blocks.push(blk);
  }
  return w;
}

// ---- jogging --------------------------------------------------------------------------------------

export const JOG_STEPS = [0.01, 0.1, 1, 10, 50];
export const JOG_FEEDS = [100, 300, 1500, 3000];

export function jogLine(axis, dir, step, feed) {
  return '$J=G91 G21 ' + axis + (dir < 0 ? '-' : '') + step + ' F' + feed;
}

// "Hold to jog": the room to the soft-limit envelope on that side, less 0.01 mm; null when
// there is none. Without soft limits the jog is 10 mm long.
export function holdJogRoom(state, axis, dir) {
  const a = 'XYZ'.indexOf(axis);
  const ctl = state && state.ctl;
  if (!ctl || !ctl.soft) return 10 - 0.01;
  const edge = dir < 0 ? ctl.env_min[a] : ctl.env_max[a];
  const at = state.mpos[a];
  const room = (dir < 0 ? at - edge : edge - at) - 0.01;
  return room > 0 && Number.isFinite(room) ? room : null;
}

export function holdJogLine(state, axis, dir, feed) {
  const room = holdJogRoom(state, axis, dir);
  if (room === null) return null;
  return '$J=G91 G21 ' + axis + (dir < 0 ? '-' : '') + room.toFixed(3) + ' F' + feed;
}

// ---- straight runs -----------------------------------------------------------------------------------

function sub(a, b) { return [a.x - b.x, a.y - b.y, a.z - b.z]; }
function dot(a, b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Does p extend the run a→b: at least as far along it as b, within MERGE_MM of its line?
export function extendsRun(a, b, p) {
  const d = sub(b, a);
  const len = Math.sqrt(dot(d, d));
  if (len < 1e-9) return true;
  const v = sub(p, a);
  const along = dot(v, d) / len;
  if (along < len) return false;
  const off2 = dot(v, v) - along * along;
  return off2 < MERGE_MM * MERGE_MM;
}

// Gathers played samples into straight runs of one tool. `cut(a, b, run)` gets every part of a
// run not cut yet: when a corner or another tool ends it, and when `flush` is asked for.
export class RunMerger {
  constructor(cut) {
    this.cut = cut;
    this.run = null;
  }

  add(p, tool = '', tag = 0) {
    const r = this.run;
    if (!r) {
      this.run = { a: p, b: p, from: p, tool, tag };
      return;
    }
    if (r.tool === tool && extendsRun(r.a, r.b, p)) {
      r.b = p;
      r.tag = tag;
      return;
    }
    this.flush();
    // A new run starts where the old one ended.
    this.run = { a: r.b, b: p, from: r.b, tool, tag };
  }

  flush() {
    const r = this.run;
    if (!r || r.from === r.b) return;
    this.cut(r.from, r.b, r);
    r.from = r.b;
  }

  reset() {
    this.run = null;
  }
}

// The tool-tip trail: at most `max` points, a straight run absorbing its points.
export class Trail {
  constructor(max = 500000) {
    this.max = max;
    this.points = [];
  }

  add(p) {
    const n = this.points.length;
    if (n >= 2 && extendsRun(this.points[n - 2], this.points[n - 1], p) && this.points[n - 1].tag === p.tag) {
      this.points[n - 1] = p;
      return false;
    }
    if (n >= this.max) this.points.splice(0, Math.max(1, this.max >> 4));
    this.points.push(p);
    return true;
  }

  clear() {
    this.points.length = 0;
  }
}

// ---- tool profiles -------------------------------------------------------------------------------------

// The height of the cutting edge above the tip at radius d, from the state's "tool_geom".
export function toolProfile(g) {
  const r = (Number(g.d) || 0) / 2;
  const rc = Math.min(Number(g.rc) || 0, r);
  const half = ((Number(g.a) || 0) / 2) * Math.PI / 180;
  switch (g.k) {
    case 'ball': case 'lollipop': case 'probe':
      return (d) => (d >= r ? r : r - Math.sqrt(r * r - d * d));
    case 'bull':
      return (d) => {
        if (d <= r - rc) return 0;
        const e = Math.min(d - r + rc, rc);
        return rc - Math.sqrt(rc * rc - e * e);
      };
    case 'v': case 'drill':
      return half > 0 ? (d) => d / Math.tan(half) : () => 0;
    default:
      return () => 0;
  }
}

const UNDERCUT = new Set(['tslot', 'dovetail', 'lollipop', 'thread']);

// Minimum of f over [lo, hi] by golden-section search.
function goldenMin(f, lo, hi, steps) {
  const g = (Math.sqrt(5) - 1) / 2;
  let a = lo, b = hi;
  let c = b - g * (b - a), d = a + g * (b - a);
  let fc = f(c), fd = f(d);
  for (let i = 0; i < steps; i++) {
    if (fc < fd) { b = d; d = c; fd = fc; c = b - g * (b - a); fc = f(c); }
    else { a = c; c = d; fc = fd; d = a + g * (b - a); fd = f(d); }
  }
  return Math.min(fc, fd, f(lo), f(hi));
}

// Maximum of f over [lo, hi] by golden-section search.
const goldenMax = (f, lo, hi, steps) => -goldenMin((s) => -f(s), lo, hi, steps);

// The column [low, high] an undercutting head sweeps over a point while the tip moves over the
// run's part [lo, hi]: z(s) the tip's height, dist(s) the point's distance from the axis. null
// when it sweeps nothing there.
export function headColumn(g, r, z, dist, lo, hi) {
  const hh = Number(g.hh) || 0;
  const zmin = Math.min(z(lo), z(hi)), zmax = Math.max(z(lo), z(hi));
  const ext = (f, max, steps) => (hi > lo ? (max ? goldenMax : goldenMin)(f, lo, hi, steps) : f(lo));
  switch (g.k) {
    case 'tslot':
      return [zmin, zmax + hh];
    case 'dovetail': {
      const ta = Math.tan(((Number(g.a) || 0) * Math.PI) / 180);
      return [zmin, ext((s) => z(s) + Math.min(hh, ta * (r - dist(s))), true, 24)];
    }
    case 'lollipop': {
      const up = (s) => { const d = Math.min(dist(s), r); return Math.sqrt(r * r - d * d); };
      return [ext((s) => z(s) + r - up(s), false, 18), ext((s) => z(s) + r + up(s), true, 24)];
    }
    case 'thread': {
      const ta = Math.tan(((Number(g.a) || 0) / 2) * Math.PI / 180);
      const half = (s) => Math.min(hh / 2, ta * (r - dist(s)));
      const low = ext((s) => z(s) + hh / 2 - half(s), false, 24);
      const high = ext((s) => z(s) + hh / 2 + half(s), true, 24);
      return low < high ? [low, high] : null;
    }
    default:
      return null;
  }
}

// ---- the drawn workpiece -----------------------------------------------------------------------------

// The page's copy of the workpiece grid, cut along the played track between the twin's copies.
// Heights are millimetres above the blank's bottom; NaN top means no material.
export class DrawnStock {
  constructor() {
    this.nx = 0;
    this.ny = 0;
    this.dirty = new Set();
  }

  // Applies a workpiece update (readWorkpiece / workpieceFromJson); a whole one starts afresh.
  apply(w) {
    if (!w || !w.active) {
      this.nx = this.ny = 0;
      this.active = false;
      return;
    }
    const same = this.active && this.nx === w.nx && this.ny === w.ny && !w.all;
    Object.assign(this, { active: true, t: w.t, u0: w.u0, v0: w.v0, res: w.res, fres: w.fres || w.res, at: w.at, angle: w.angle, z: w.z, height: w.height, color: w.color, material: w.material, tool: w.tool });
    if (!same || !this.top) {
      const n = w.nx * w.ny;
      this.nx = w.nx;
      this.ny = w.ny;
      this.top = new Float32Array(n).fill(NaN);
      this.bottom = new Float32Array(n);
      this.cut = new Uint8Array(n);
      this.line = new Uint32Array(n);
      this.gaps = new Float32Array(4 * n).fill(NaN);   // per cell two enclosed gaps, low and high
      this.dev = null;
      this.grid = (this.grid || 0) + 1;   // the drawn tiles of another grid go
    }
    for (const blk of w.blocks) this.applyBlock(blk);
  }

  applyBlock(blk) {
    const le16 = (u8, k) => u8[2 * k] | (u8[2 * k + 1] << 8);
    const le32 = (u8, k) => (u8[4 * k] | (u8[4 * k + 1] << 8) | (u8[4 * k + 2] << 16) | (u8[4 * k + 3] << 24)) >>> 0;
    const h = this.height;
    let n = 0;
    for (let r = blk.j; r < blk.j + blk.h; r++)
      for (let c = blk.i; c < blk.i + blk.w; c++, n++) {
        if (c >= this.nx || r >= this.ny) continue;
        const k = r * this.nx + c;
        const code = le16(blk.t, n);
        if (!code) {
          this.top[k] = NaN;
          this.cut[k] = 0;
        } else {
          this.top[k] = ((code >> 1) / 32767) * h;
          const bc = blk.b ? le16(blk.b, n) : 0;
          this.bottom[k] = bc ? ((bc >> 1) / 32767) * h : 0;
          this.cut[k] = (code & 1) | (bc & 1) << 1;
        }
        this.line[k] = blk.l ? le32(blk.l, n) : 0;
        for (let m = 0; m < 4; m++) {
          const gc = blk.g ? le16(blk.g, 4 * n + m) : 0;
          this.gaps[4 * k + m] = gc ? ((gc - 1) / 65534) * h : NaN;
        }
        if (blk.d) {
          if (!this.dev) this.dev = new Int16Array(2 * this.nx * this.ny).fill(-32768);
          const dv = new DataView(blk.d.buffer, blk.d.byteOffset, blk.d.byteLength);
          this.dev[2 * k] = dv.getInt16(4 * n, true);
          this.dev[2 * k + 1] = dv.getInt16(4 * n + 2, true);
        }
        this.mark(c, r);
      }
  }

  allDirty() {
    const n = Math.ceil(this.nx / TILE) * Math.ceil(this.ny / TILE);
    for (let k = 0; k < n; k++) this.dirty.add(k);
  }

  tileOf(c, r) {
    return Math.floor(r / TILE) * Math.ceil(this.nx / TILE) + Math.floor(c / TILE);
  }

  // A changed cell redraws its tile, and the tiles beside it whose walls stand against it.
  mark(c, r) {
    this.dirty.add(this.tileOf(c, r));
    if (c % TILE === 0 && c > 0) this.dirty.add(this.tileOf(c - 1, r));
    if (c % TILE === TILE - 1 && c + 1 < this.nx) this.dirty.add(this.tileOf(c + 1, r));
    if (r % TILE === 0 && r > 0) this.dirty.add(this.tileOf(c, r - 1));
    if (r % TILE === TILE - 1 && r + 1 < this.ny) this.dirty.add(this.tileOf(c, r + 1));
  }

  // Machine position → the blank's frame (u, v from its centre, w above its bottom).
  toBlank(p, tlo = 0) {
    const dx = p.x - this.at[0], dy = p.y - this.at[1];
    const c = Math.cos(-this.angle), s = Math.sin(-this.angle);
    return { u: c * dx - s * dy, v: s * dx + c * dy, w: p.z - this.z - tlo };
  }

  // Cuts the run from tip a to tip b (machine mm) with tool geometry g; returns the cells cut.
  cutRun(a, b, g, tag = 0, tlo = 0) {
    if (!this.active || !g || g.k === 'probe') return 0;   // the probe cuts nothing
    const r = (Number(g.d) || 0) / 2;
    if (!(r > RING_MM)) return 0;
    const A = this.toBlank(a, tlo), B = this.toBlank(b, tlo);
    if (Math.min(A.w, B.w) >= this.height) return 0;   // wholly above the blank
    const under = UNDERCUT.has(g.k);
    const profile = toolProfile(g);
    const flat = profile(r * 0.5) === 0 && profile(r * 0.999) === 0;
    const du = B.u - A.u, dv = B.v - A.v, len2 = du * du + dv * dv;
    const res = this.res, fres = this.fres, reach = r - RING_MM;
    const i0 = Math.max(0, Math.floor((Math.min(A.u, B.u) - r - res - this.u0) / res));
    const i1 = Math.min(this.nx - 1, Math.floor((Math.max(A.u, B.u) + r + res - this.u0) / res));
    const j0 = Math.max(0, Math.floor((Math.min(A.v, B.v) - r - res - this.v0) / res));
    const j1 = Math.min(this.ny - 1, Math.floor((Math.max(A.v, B.v) + r + res - this.v0) / res));
    const at = (s) => [A.u + du * s, A.v + dv * s, A.w + (B.w - A.w) * s];
    let count = 0;
    for (let j = j0; j <= j1; j++)
      for (let i = i0; i <= i1; i++) {
        const k = j * this.nx + i;
        const top = this.top[k];
        if (!(top > this.bottom[k])) continue;   // empty
        const cu0 = this.u0 + i * res, cv0 = this.v0 + j * res;
        // The fine cell of this cell nearest the run's plan path.
        let s = len2 > 0 ? ((cu0 + res / 2 - A.u) * du + (cv0 + res / 2 - A.v) * dv) / len2 : 0;
        s = Math.min(1, Math.max(0, s));
        const [pu, pv] = at(s);
        const nu = Math.min(cu0 + res, Math.max(cu0, pu)), nv = Math.min(cv0 + res, Math.max(cv0, pv));
        const fu = cu0 + Math.min(Math.floor((nu - cu0) / fres), Math.max(0, Math.round(res / fres) - 1)) * fres + fres / 2;
        const fv = cv0 + Math.min(Math.floor((nv - cv0) / fres), Math.max(0, Math.round(res / fres) - 1)) * fres + fres / 2;
        // The part of the run whose tool reaches that fine cell (inside the ring).
        const ex = fu - A.u, ey = fv - A.v;
        let lo, hi;
        if (len2 > 0) {
          const sc = (ex * du + ey * dv) / len2;
          const d2 = ex * ex + ey * ey - sc * sc * len2;
          if (d2 > reach * reach) continue;
          const half = Math.sqrt((reach * reach - d2) / len2);
          lo = Math.max(0, sc - half);
          hi = Math.min(1, sc + half);
          if (lo > hi) continue;
        } else {
          if (ex * ex + ey * ey > reach * reach) continue;
          lo = hi = 0;
        }
        const dist = (s) => { const [qu, qv] = at(s); return Math.hypot(fu - qu, fv - qv); };
        let changed;
        if (under) {
          const col = headColumn(g, r, (s) => at(s)[2], dist, lo, hi);
          changed = col && this.column(k, col[0], col[1]);
        } else {
          const edge = (s) => at(s)[2] + profile(dist(s));
          const low = flat ? Math.min(at(lo)[2], at(hi)[2]) : hi > lo ? goldenMin(edge, lo, hi, 18) : edge(lo);
          changed = this.lower(k, low);
        }
        if (!changed) continue;
        this.line[k] = tag;
        this.mark(i, j);
        count++;
      }
    return count;
  }

  // The cell's gaps in ascending order, as [low, high] pairs.
  gapsOf(k) {
    const out = [];
    for (let m = 0; m < 2; m++) {
      const lo = this.gaps[4 * k + 2 * m], hi = this.gaps[4 * k + 2 * m + 1];
      if (Number.isFinite(lo) && Number.isFinite(hi) && hi > lo) out.push([lo, hi]);
    }
    return out.sort((x, y) => x[0] - y[0]);
  }

  setGaps(k, list) {
    list.sort((x, y) => x[0] - y[0]);
    for (let m = 0; m < 2; m++) {
      this.gaps[4 * k + 2 * m] = m < list.length ? list[m][0] : NaN;
      this.gaps[4 * k + 2 * m + 1] = m < list.length ? list[m][1] : NaN;
    }
  }

  // Brings cell k's top down to z, never through its bottom. A gap above the new top goes with
  // it; a new top inside a gap stays at the gap's floor. Whether the top came down.
  lower(k, z) {
    let nt = Math.max(this.bottom[k], z);
    const top = this.top[k];
    if (!(nt < top)) return false;
    const gaps = this.gapsOf(k);
    for (const [lo, hi] of gaps) if (hi > nt && lo < nt) nt = Math.max(this.bottom[k], lo);
    this.setGaps(k, gaps.filter(([, hi]) => hi <= nt));
    if (this.dev) {
      const depth = Math.round((top - nt) * 1000);
      for (const m of [2 * k, 2 * k + 1])
        if (this.dev[m] !== -32768) this.dev[m] = Math.max(-32767, this.dev[m] - depth);
    }
    this.top[k] = nt;
    this.cut[k] |= 1;
    return true;
  }

  // An undercutting head sweeps [low, high] through cell k: from the top it lowers the top, from
  // the bottom it raises the bottom, inside the material it opens a gap. Whether the cell changed.
  column(k, low, high) {
    const top = this.top[k], bottom = this.bottom[k];
    if (!(high > low && high > bottom && top > low)) return false;
    if (high >= top) return this.lower(k, Math.max(low, bottom));
    const gaps = this.gapsOf(k);
    if (low <= bottom) {
      let rise = high;
      const kept = [];
      for (const gp of gaps) {
        if (gp[0] < high) rise = Math.max(rise, gp[1]);
        else kept.push(gp);
      }
      this.bottom[k] = Math.min(top, rise);
      this.cut[k] |= 2;
      this.setGaps(k, kept);
      return true;
    }
    if (gaps.some(([lo, hi]) => lo <= low && high <= hi)) return false;
    let g0 = low, g1 = high;
    const kept = [];
    for (const gp of gaps) {
      if (gp[0] <= g1 && gp[1] >= g0) g0 = Math.min(g0, gp[0]), g1 = Math.max(g1, gp[1]);
      else kept.push(gp);
    }
    kept.push([g0, g1]);
    this.setGaps(k, kept.sort((x, y) => x[0] - y[0]).slice(0, 2));
    return true;
  }
}

// One tile of the drawn workpiece as flat-topped cell columns: each cell's top, its side walls
// down to a lower neighbour (to its own bottom where the material ends) and, when the bottom was
// raised, its underside. `place(u, v, w)` gives the scene position of a point of the blank's
// frame, `colour(k)` a cell's [r, g, b]. Faces wind outwards.
export function tileMesh(st, k, place, colour) {
  const tx = Math.ceil(st.nx / TILE);
  const c0 = (k % tx) * TILE, r0 = Math.floor(k / tx) * TILE;
  const c1 = Math.min(st.nx, c0 + TILE), r1 = Math.min(st.ny, r0 + TILE);
  const pos = [], col = [], index = [];
  const filled = (c, r) => c >= 0 && r >= 0 && c < st.nx && r < st.ny && st.top[r * st.nx + c] > st.bottom[r * st.nx + c];
  const quad = (pts, rgb) => {
    const n = pos.length / 3;
    for (const p of pts) {
      pos.push(...place(p[0], p[1], p[2]));
      col.push(rgb[0], rgb[1], rgb[2]);
    }
    index.push(n, n + 1, n + 2, n, n + 2, n + 3);
  };
  for (let r = r0; r < r1; r++)
    for (let c = c0; c < c1; c++) {
      if (!filled(c, r)) continue;
      const kk = r * st.nx + c, top = st.top[kk], bot = st.bottom[kk], rgb = colour(kk);
      const u0 = st.u0 + c * st.res, u1 = u0 + st.res, v0 = st.v0 + r * st.res, v1 = v0 + st.res;
      const low = (nc, nr) => (filled(nc, nr) ? Math.max(bot, st.top[nr * st.nx + nc]) : bot);
      quad([[u0, v0, top], [u1, v0, top], [u1, v1, top], [u0, v1, top]], rgb);
      let w = low(c - 1, r);
      if (w < top) quad([[u0, v0, w], [u0, v0, top], [u0, v1, top], [u0, v1, w]], rgb);
      w = low(c + 1, r);
      if (w < top) quad([[u1, v0, w], [u1, v1, w], [u1, v1, top], [u1, v0, top]], rgb);
      w = low(c, r - 1);
      if (w < top) quad([[u0, v0, w], [u1, v0, w], [u1, v0, top], [u0, v0, top]], rgb);
      w = low(c, r + 1);
      if (w < top) quad([[u0, v1, w], [u0, v1, top], [u1, v1, top], [u1, v1, w]], rgb);
      if (bot > 0) quad([[u0, v0, bot], [u0, v1, bot], [u1, v1, bot], [u1, v0, bot]], rgb);
    }
  return { pos: new Float32Array(pos), col: new Float32Array(col), index: new Uint32Array(index) };
}

// A line tag belongs to the loaded program when its top 11 bits are the program's id.
export const tagProgram = (tag) => tag >>> 21;
export const tagLine = (tag) => tag & 0x1fffff;

// ---- picking ---------------------------------------------------------------------------------------

export const DEV_TOL_MM = 0.02;   // a deviation from the comparison part this small counts as right

const own = (tag, prog) => !!tag && tagProgram(tag) === ((prog || 0) & 0x7ff);

// What a click on the drawn workpiece at machine (x, y) shows: the box's lines and the listing's
// line to select (0: none). null off the grid or over an empty cell.
export function pickCell(st, x, y, prog) {
  if (!st || !st.active) return null;
  const b = st.toBlank({ x, y, z: 0 });
  const i = Math.floor((b.u - st.u0) / st.res), j = Math.floor((b.v - st.v0) / st.res);
  if (i < 0 || j < 0 || i >= st.nx || j >= st.ny) return null;
  const k = j * st.nx + i;
  if (!(st.top[k] > st.bottom[k])) return null;
  const tag = st.line[k];
  const lines = [sprintf('X %s  Y %s  Z %s', qn('len', x, 3), qn('len', y, 3), qn('len', st.z + st.top[k], 3)),
    tag ? sprintf(_('Line %d'), tagLine(tag)) : _('Not cut here yet')];
  if (st.dev && st.dev[2 * k] !== -32768) {
    const lo = st.dev[2 * k] / 1000, hi = st.dev[2 * k + 1] / 1000;
    lines.push(lo < -DEV_TOL_MM ? sprintf(_('gouged %s'), q('len', -lo, 3)) : hi > DEV_TOL_MM ? sprintf(_('%s stock left'), q('len', hi, 3))
      : sprintf(_('within ±%s'), q('len', DEV_TOL_MM, 3)));
  }
  return { lines, select: own(tag, prog) ? tagLine(tag) : 0 };
}

// The trail point nearest the pointer (px, py) within `max` pixels, `screen(p)` giving a point's
// place in pixels (null when it is not in view): the box's lines and the line to select.
export function pickTrail(points, screen, px, py, prog, max = 10) {
  let best = null, bestD = max;
  for (const p of points) {
    const at = screen(p);
    if (!at) continue;
    const d = Math.hypot(at[0] - px, at[1] - py);
    if (d <= bestD) { bestD = d; best = p; }
  }
  if (!best) return null;
  const lines = [sprintf('X %s  Y %s  Z %s', qn('len', best.x, 3), qn('len', best.y, 3), qn('len', best.z, 3)),
    sprintf(_('Feed %s'), q('feed', best.feed || 0, 0)), sprintf(_('Force %s'), q('force', best.force || 0, 1))];
  if (best.tag) lines.push(sprintf(_('Line %d'), tagLine(best.tag)));
  return { lines, select: own(best.tag, prog) ? tagLine(best.tag) : 0, point: best };
}

// ---- panel lines -----------------------------------------------------------------------------------

const lamp = (name, on) => name + (on ? '●' : '○');

// The power line's lamps: the drives' contactor and bus, the spindle drive's mains, run and pump.
export function powerLamps(s) {
  const out = [];
  if (s.drives) out.push(lamp('KM1', s.drives.km1), lamp(_('bus', 'lamp'), s.drives.bus));
  if (s.spindle) out.push(lamp('VFD', s.spindle.mains), lamp(_('run', 'lamp'), s.spindle.run), lamp(_('pump', 'lamp'), s.spindle.pump));
  return out.join('  ');
}

// The drives' following errors per axis (µm in the state), the largest since power-on beside.
export function ferrLine(s) {
  const d = s.drives;
  if (!d || !Array.isArray(d.ferr_um)) return '';
  const axes = ['X', 'Y', 'Z'].map((a, k) => sprintf('%s %s (%s)', a, q('len', (Number(d.ferr_um[k]) || 0) / 1000, 4), q('len', (Number(d.ferr_max_um?.[k]) || 0) / 1000, 4)));
  return sprintf(_('Following error (max): %s'), axes.join('  '));
}

// The spindle line: the drive's state, speed, current and load.
export function spindleLine(s) {
  const sp = s.spindle;
  if (!sp) return '';
  return sprintf(_('Spindle drive %s: %s, %.2f A, load %.0f%%'), String(sp.vfd || ''), q('speed', Number(sp.rpm) || 0, 0), Number(sp.amps) || 0, Number(sp.load) || 0);
}

// A program's text as the listing shows it: its file lines, without the empty one after the last
// line break.
export function programLines(text) {
  const lines = String(text || '').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// The job line counts one kind of line on both sides: with the job's own text (the program
// message of the same program) the file line run of the file's lines, as the listing numbers
// them; without it, the code lines answered of the code lines sent.
export function jobLine(j, program) {
  if (!j || !j.lines) return _('No program loaded');
  const own = program && program.prog === j.prog && typeof program.text === 'string';
  const [at, of] = own ? [j.line, programLines(program.text).length] : [j.acked, j.lines];
  return sprintf(_('%s: line %d of %d'), j.name || '', at || 0, of);
}

// The controller's lines as the console shows them: an empty message (the controller clearing
// its last one) says nothing to a person.
export const consoleLines = (lines) => (Array.isArray(lines) ? lines : []).map(String).filter((l) => !/^\[MSG:\s*\]$/.test(l.trim()));

// The timeline of a state message as the page reads it: the recording player's server sends
// {end, running, speed} with the epoch beside it; other states keep theirs as they are.
export function playTimeline(s) {
  const p = s.play;
  if (p.running === undefined) return p;
  return { replay: 1, t: s.t, end: p.end, playing: !!p.running, speed: p.speed, epoch: s.epoch };
}

// The shadow line: the real machine followed, how far the twin is from it, the guard and the
// prediction. The twin's notes are shown as they come.
export function shadowLines(sh) {
  if (!sh) return [];
  const out = [];
  out.push(sprintf(_('Following %s: %s, %s'), String(sh.host || ''), sh.link ? _('linked') : _('no link'), _(String(sh.state || ''), 'state')) + ' · '
    + sprintf(_('deviation %s (max %s)'), q('len', Number(sh.dev) || 0, 3), q('len', Number(sh.dev_max) || 0, 3)) + ' · '
    + sprintf(_('lag %.0f ms, data %.1f s old'), Number(sh.lag_ms) || 0, Number(sh.age) || 0) + ' · '
    + sprintf(ngettext('%d line', '%d lines', sh.lines || 0), sh.lines || 0) + ', '
    + sprintf(ngettext('%d mismatch', '%d mismatches', sh.mismatch || 0), sh.mismatch || 0));
  const diff = [];
  if (sh.settings_diff) diff.push(sprintf(_('settings differ: %s'), String(sh.settings || '')));
  if (sh.ident_diff) diff.push(sprintf(_('another controller: %s'), String(sh.ident || '')));
  if (sh.note) diff.push(String(sh.note));
  if (diff.length) out.push(diff.join(' · '));
  const g = sh.guard || {};
  let gl = g.on ? sprintf(_('Guard on: %d checked'), g.checked || 0) + ', ' + sprintf(ngettext('%d stop', '%d stops', g.stops || 0), g.stops || 0) : _('Guard off');
  if (g.held) gl += ' · ' + sprintf(ngettext('holding %d line', 'holding %d lines', g.held_lines || 0), g.held_lines || 0);
  if (g.msg) gl += ' · ' + String(g.msg);
  out.push(gl);
  const p = sh.predict;
  if (p && p.state && p.state !== 'off') {
    let pl = sprintf(_('Prediction %s: %.1f s of %.1f s, the real run at %.1f s'), _(String(p.state), 'predict'), Number(p.progress) || 0, Number(p.s) || 0, Number(p.real) || 0);
    if (p.msg) pl += ' · ' + String(p.msg);
    out.push(pl);
  }
  return out;
}

// The listing's marks: the program's error lines (with the error's text) over the check's
// findings. line → { kind: 'err' or 'issue', text }.
export function listingMarks(job, issues, texts) {
  const marks = new Map();
  for (const i of issues || []) if (i && i.line > 0) marks.set(i.line, { kind: 'issue', text: String(i.text || '') });
  for (const e of (job && Array.isArray(job.errs) ? job.errs : [])) {
    if (!Array.isArray(e) || !(e[0] > 0)) continue;
    const why = texts && texts.errors ? texts.errors[e[1]] : '';
    marks.set(e[0], { kind: 'err', text: 'error:' + e[1] + (why ? ' ' + String(why) : '') });
  }
  return marks;
}

// ---- drag chains ---------------------------------------------------------------------------------

// The links of a drag chain from the archive's viewer section, its moving end at `end` mm along
// its axis: one row-major 4×4 matrix per link that places a unit box in the model frame (m).
export function chainLinks(c, alongX, end) {
  const pitch = Number(c.pitch) || 1, R = Number(c.R) || 0, L = Number(c.L) || 0, fixed = Number(c.fixed) || 0;
  const sign = Math.trunc(c.loop_sign ?? -1), fill = c.fill ?? 1, h = Number(c.h) || 0, w = Number(c.w) || 0;
  const side = Number(alongX ? c.y : c.x) || 0, z0 = (Number(c.z) || 0) + (Number(c.lift) || 0) + h / 2;
  const links = Math.round(L / pitch);
  const b = (end + fixed + sign * (L - Math.PI * R)) / 2;
  const D = b >= fixed ? 1 : -1, Lr = Math.abs(b - fixed);
  const out = new Float32Array(16 * Math.max(0, links));
  for (let i = 0; i < links; i++) {
    const s = (i + 0.5) * pitch;
    let p, rise, th;
    if (s <= Lr) { p = fixed + D * s; rise = 0; th = D > 0 ? 0 : Math.PI; }
    else if (s <= Lr + Math.PI * R) {
      const f = (s - Lr) / R;
      p = b + D * R * Math.sin(f); rise = R - R * Math.cos(f); th = D > 0 ? f : Math.PI - f;
    } else { p = b - (s - Lr - Math.PI * R) * D; rise = 2 * R; th = D > 0 ? Math.PI : 0; }
    const U = (fill * pitch) / 1000, H = h / 1000, W = w / 1000, co = Math.cos(th), si = Math.sin(th);
    const Z = (z0 + rise) / 1000, P = p / 1000, S = side / 1000;
    const m = alongX ? [U * co, 0, -H * si, P, 0, W, 0, S, U * si, 0, H * co, Z, 0, 0, 0, 1]
      : [W, 0, 0, S, 0, U * co, -H * si, P, 0, U * si, H * co, Z, 0, 0, 0, 1];
    out.set(m, 16 * i);
  }
  return out;
}

// ---- the page's own playback of the track ----------------------------------------------------------

const LAG_S = 0.075;   // played this far behind the newest data, so that motion is exact

// The track played on the page's clock, the trail drawn from it and the drawn workpiece cut
// along it; a copy from the twin replaces the prediction when the playback reaches its time.
export class Playback {
  constructor() {
    this.trail = new Trail();
    this.stock = new DrawnStock();
    this.tool = { k: 'flat', d: 6 };
    this.toolSpec = '';
    this.tlo = 0;
    this.speed = 1;
    this.prog = 0;
    this.lastAnim = null;
    this.merger = new RunMerger((a, b, run) => this.stock.cutRun(a, b, this.tool, run.tag, this.tlo));
    this.reset();
  }

  reset() {
    this.track = [];
    this.played = 0;
    this.clock = null;
    this.newest = -Infinity;
    this.pendingStock = [];
    this.trail.clear();
    this.trailDirty = true;
    this.merger.reset();
  }

  samples(list) {
    for (const p of list) {
      if (!Number.isFinite(p.t) || p.t < this.newest) continue;
      this.track.push(p);
      this.newest = p.t;
    }
  }

  present(f) {
    if (Number.isFinite(f.t)) this.newest = Math.max(this.newest, f.t);
    if (!this.track.length && f.pos) this.pose = { x: f.pos[0], y: f.pos[1], z: f.pos[2] };
  }

  state(s) {
    if (s.tool_geom) this.tool = s.tool_geom;
    this.toolSpec = s.tool_spec || '';
    this.tlo = Number(s.tool_offset) || 0;
    this.speed = s.speed > 0 ? s.speed : 1;
    this.prog = s.job ? s.job.prog : 0;
  }

  rebuildTrail(path) {
    this.trail.clear();
    for (const r of path) this.trail.add({ t: r[0], x: r[1], y: r[2], z: r[3], feed: r[4], force: r[5], chip: r[6], margin: r[7], tag: r[8] });
    this.trailDirty = true;
  }

  stockUpdate(w) {
    this.pendingStock.push(w);
    // A whole copy, or the first, is shown at once; a queue that grows long is caught up.
    if (this.pendingStock.length > 8 || w.all || !this.stock.active) this.applyStock(this.pendingStock.length);
  }

  applyStock(n) {
    for (const w of this.pendingStock.splice(0, n)) this.stock.apply(w);
  }

  // One animation frame: `wall` seconds since the last, `now` the page's clock in ms.
  frame(wall, now) {
    const hidden = this.lastAnim !== null && now - this.lastAnim > 500;
    this.lastAnim = now;
    if (hidden && this.track.length - this.played > 64) {
      // Back from a hidden page: the present at once, in one step.
      for (let i = this.played; i < this.track.length; i++) this.trail.add(this.track[i]);
      this.clock = this.newest - LAG_S;
      this.merger.reset();
      this.applyStock(this.pendingStock.length);
      this.pose = this.track[this.track.length - 1];
      this.track = this.track.slice(-1);
      this.played = this.track.length;
      this.trailDirty = true;
      return;
    }
    const target = this.newest - LAG_S;
    if (this.clock === null || !Number.isFinite(this.clock)) this.clock = target;
    this.clock = Math.min(target, this.clock + wall * this.speed);
    while (this.played < this.track.length && this.track[this.played].t <= this.clock) {
      const p = this.track[this.played++];
      this.trail.add(p);
      this.merger.add(p, this.toolSpec, p.tag);
    }
    this.merger.flush();
    let n = 0;
    while (n < this.pendingStock.length && this.pendingStock[n].t <= this.clock) n++;
    if (n) this.applyStock(n);
    this.pose = this.poseAt(this.clock) || this.pose;
    if (this.played > 4096) {
      this.track = this.track.slice(this.played - 1);
      this.played = 1;
    }
  }

  poseAt(t) {
    const tr = this.track;
    if (!tr.length || !Number.isFinite(t)) return null;
    let i = Math.min(this.played, tr.length - 1);
    while (i > 0 && tr[i].t > t) i--;
    const a = tr[i], b = tr[i + 1];
    if (!b || b.t <= a.t || t <= a.t) return a;
    const f = Math.min(1, (t - a.t) / (b.t - a.t));
    return { x: a.x + (b.x - a.x) * f, y: a.y + (b.y - a.y) * f, z: a.z + (b.z - a.z) * f };
  }
}

// ==== the page ======================================================================================

if (typeof document !== 'undefined' && document.getElementById('kr5-app')) startPage();

function startPage() {
  const $ = (id) => document.getElementById(id);
  const query = new URLSearchParams(location.search);
  const token = query.get('token') || '';
  const textOnly = query.has('text');
  const ui = {
    last: null, ws: null, failures: 0, binFrames: 0, binRate: 0, rateT0: performance.now(), rateN: 0,
    columns: [], curves: [], program: null, listing: [], selected: 0, texts: { errors: {}, alarms: {} },
    playback: null, history: [], histAt: 0, epoch: null, stockColorBy: 'material',
  };
  window.kr5 = ui;   // for the browser's console and the page's own tests

  // ---- console ----
  const consoleEl = $('console');
  function out(line) {
    const row = document.createElement('div');
    row.textContent = line;   // the twin's texts are text, never markup
    consoleEl.appendChild(row);
    while (consoleEl.childNodes.length > 2000) consoleEl.removeChild(consoleEl.firstChild);
    consoleEl.scrollTop = consoleEl.scrollHeight;
  }
  ui.out = out;

  // ---- sending ----
  function send(msg, echo) {
    if (ui.playback) {
      out(_('(Playing back a recording: no simulation, the machine takes no commands)'));
      return false;
    }
    if (!ui.ws || ui.ws.readyState !== 1) {
      out(_('(Not connected: nothing sent)'));
      return false;
    }
    ui.ws.send(JSON.stringify(msg));
    if (echo) out('» ' + echo);
    return true;
  }
  const line = (text) => send({ line: text }, text);
  ui.send = send;

  // ---- connection ----
  const wsHost = query.get('ws');
  function wsUrl() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const host = wsHost || location.host;
    return scheme + host + '/ws' + (token ? '?token=' + encodeURIComponent(token) : '');
  }

  function setConn(text, bad) {
    const el = $('conn');
    el.textContent = text;
    el.classList.toggle('bad', !!bad);
  }

  function connect() {
    if (ui.playback) return;
    let ws;
    try {
      ws = new WebSocket(wsUrl());
    } catch (e) {
      setConn(_('Not connected (simulation not running? Retrying every second)'), true);
      ui.failures++;
      if (ui.failures >= 3) $('replay-row').hidden = false;
      setTimeout(connect, 1000);
      return;
    }
    ws.binaryType = 'arraybuffer';
    ui.ws = ws;
    ws.onopen = () => {
      ui.failures = 0;
      ui.binFrames = 0;
      scene.reset();
      if (!textOnly) ws.send(JSON.stringify({ binary: 2 }));
      setConn(_('Connected'));
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        let m;
        try { m = JSON.parse(ev.data); } catch { return; }
        dispatch(m);
      } else {
        binary(ev.data);
      }
    };
    ws.onclose = () => {
      if (ui.ws !== ws) return;
      ui.ws = null;
      if (ui.playback) return;
      ui.failures++;
      setConn(_('Not connected (simulation not running? Retrying every second)'), true);
      if (ui.failures >= 3) $('replay-row').hidden = false;
      setTimeout(connect, 1000);
    };
  }

  function dispatch(m) {
    switch (m.type) {
      case 'state': showState(m); break;
      case 'out': for (const l of consoleLines(m.lines)) out(l); break;
      case 'stock': scene.stockUpdate(workpieceFromJson(m)); break;
      case 'fixture': scene.fixture(m); break;
      case 'preview': scene.preview(m); break;
      case 'program': showProgram(m); break;
      case 'curves': ui.columns = m.cols || []; buildCurvePicker(); break;
      case 'texts': ui.texts = m; drawListing(); break;
      case 'lobes': showLobes(m); break;
      case 'locale': applyLocale(m); translatePage(document); fillLanguages(); if (ui.last) showState(ui.last); break;
      default: break;
    }
  }

  function binary(data) {
    const f = readFrame(data, ui.columns.length || CURVE_COLUMNS);
    if (!f) return;
    ui.binFrames++;
    ui.rateN++;
    // Kind 1 is a controller output line, which also comes as an "out" message.
    for (const e of f.events) if (e.kind === 0) out(':: ' + e.text);
    for (const row of f.rows) addCurveRow(row);
    scene.samples(f.samples);
    for (const wp of f.workpiece) {
      const w = readWorkpiece(wp);
      if (w) scene.stockUpdate(w);
    }
    scene.present(f);
  }

  setInterval(() => {
    const now = performance.now();
    ui.binRate = (ui.rateN * 1000) / (now - ui.rateT0);
    ui.rateT0 = now;
    ui.rateN = 0;
    if (ui.ws && ui.ws.readyState === 1)
      setConn(textOnly ? _('Connected (text messages)') : sprintf(_('Connected, %.0f binary frames/s'), ui.binRate));
  }, 2000);

  // ---- the state ----
  const stateWord = (word) => _(word, 'state');   // the controller's words, translated as they come
  const AXES = ['X', 'Y', 'Z'];
  function showState(s) {
    if (s.play) s.play = playTimeline(s);
    ui.last = s;
    const ctl = s.ctl || {};
    const powered = !!s.mcu;
    $('st-state').textContent = stateWord(s.state || '');
    $('st-alarm').textContent = s.alarm ? 'ALARM:' + s.alarm + ' ' + (ui.texts.alarms?.[s.alarm] || '') : '';
    $('st-time').textContent = fixed(Number(s.t) || 0, 3) + ' s';
    $('st-speed').textContent = s.speed > 0 ? '= ' + fixed(s.speed, 2) + '×' : '—';
    const replay = s.play && s.play.replay;
    $('factor').disabled = !!replay;
    $('pause').disabled = !!replay || !!s.shadow;   // the shadow section comes only in shadow mode
    $('pause').textContent = s.paused ? _('Resume') : _('Pause');
    $('spindle-lamp').classList.toggle('on', !!ctl.sp);
    const p = s.params || {};
    const cal = (p.measured || 0) + (p.set || 0);
    const pe = $('st-params');
    pe.textContent = sprintf(_('Model values: %d used, %d assumed, %d from the literature, %s'), p.used || 0, p.assumed || 0, p.literature || 0,
      cal ? sprintf(_('%d calibrated'), cal) : _('not calibrated (all nominal)'));
    pe.classList.toggle('bad', !cal);
    const wcs = ['G54', 'G55', 'G56', 'G57', 'G58', 'G59', 'G59.1', 'G59.2', 'G59.3'][ctl.wcs || 0] || 'G54';
    $('wpos-label').textContent = 'WPos ' + wcs;
    const ov = ctl.ov || [100, 100, 100];
    let feed = q('feed', Number(s.feed) || 0, 0);
    if (ov[0] !== 100 || ov[1] !== 100) feed += sprintf(' (F %d%%, R %d%%)', ov[0], ov[1]);
    $('st-feed').textContent = feed;
    for (let a = 0; a < 3; a++) {
      $('pos-' + a).textContent = qn('len', s.pos?.[a] ?? 0, 3);
      $('mpos-' + a).textContent = powered ? qn('len', s.mpos?.[a] ?? 0, 3) : '—';
      $('wpos-' + a).textContent = powered ? qn('len', s.wpos?.[a] ?? 0, 3) : '—';
      const invalid = (s.homed >> a & 1) && !(s.pos_valid >> a & 1) && s.pos_why && s.pos_why[a];
      $('axis-' + a).classList.toggle('invalid', !!invalid);
    }
    const homed = AXES.filter((x, a) => s.homed >> a & 1);
    let h = homed.length ? sprintf(_('Homed: %s'), homed.join(' ')) : _('Not homed (home first after power-on)');
    for (let a = 0; a < 3; a++)
      if ((s.homed >> a & 1) && !(s.pos_valid >> a & 1) && s.pos_why && s.pos_why[a]) h += ' · ' + AXES[a] + ': ' + s.pos_why[a] + _(' (home again)');
    if (ctl.tlo) h += ' · ' + sprintf(_('Tool length offset %s'), q('len', ctl.tlo, 3));
    $('st-homed').textContent = h;
    $('lamps').textContent = ['mains', 'v24', 'mcu', 'estop', 'door', 'probe'].map((k) => k + (s[k] ? '●' : '○')).join('  ');
    $('lamps-power').textContent = powerLamps(s);
    $('st-ferr').textContent = ferrLine(s);
    $('st-spindle').textContent = spindleLine(s);
    showCut(s);
    showWarnings(s);
    showJob(s);
    $('estop').classList.toggle('on', !!s.estop_button);
    $('mains').classList.toggle('on', !!s.mains);
    if (s.play) showTimeline(s.play);
    showShadow(s.shadow);
    if (ui.playback || textOnly || !ui.binFrames) {
      scene.present({ t: s.t, pos: s.pos, mpos: s.mpos });
      if (Array.isArray(s.path)) scene.samples(s.path.map((r) => ({ t: r[0], x: r[1], y: r[2], z: r[3], feed: r[4], force: r[5], chip: r[6], margin: r[7], tag: r[8] })));
    }
    if (Array.isArray(s.curve)) for (const r of s.curve) addCurveRow(r);
    if (s.play && s.play.epoch !== undefined && s.play.epoch !== ui.epoch) {
      if (ui.epoch !== null) scene.rebuildTrail(s.path || []);
      ui.epoch = s.play.epoch;
    }
    scene.state(s);
    const errKey = JSON.stringify(s.job?.errs || []);
    if (ui.listingSerial !== s.job?.line || ui.listingErrs !== errKey) {
      ui.listingErrs = errKey;
      drawListing();
    }
  }

  function showCut(s) {
    const c = s.cut || {};
    const el = $('st-cut');
    const n = (v) => Number(v) || 0;
    if (c.cutting) {
      let t = sprintf(_('Cutting: removed %s, tool %s'), q('vol', n(c.removed), 0), String(c.tool || s.tool_spec || ''));
      t += ' · ' + sprintf(_('removal rate %s, ap %s, ae %s, chip per tooth %s'), q('mrr', n(c.mrr) * 60, 0), q('len', n(c.ap), 3), q('len', n(c.ae), 3), q('fz', n(c.fz), 4));
      t += ' · ' + sprintf(_('force %s, torque %s, power %s'), q('force', n(c.force), 1), q('torque', n(c.torque), 3), q('power', n(c.power), 0));
      if (c.margin > 1) t += ' · ' + sprintf(_('Chatter risk: stable to %s deep, try %s'), q('len', n(c.alim), 3), q('speed', n(c.best_s), 0));
      else if (c.margin > 0) t += ' · ' + sprintf(_('Chatter margin %.2f'), c.margin);
      else t += ' · ' + _('Chatter margin: computing…');
      el.textContent = t;
    } else {
      let t = sprintf(_('Removed %s'), q('vol', n(c.removed), 0));
      if (c.rapid || c.stopped) t += ' · ' + sprintf(_('cuts in rapid moves: %d, with the spindle stopped: %d'), n(c.rapid), n(c.stopped));
      el.textContent = t;
    }
  }

  function showShadow(sh) {
    $('shadow-row').hidden = !sh;
    if (!sh) return;
    const box = $('shadow-line');
    box.textContent = '';
    for (const l of shadowLines(sh)) {
      const d = document.createElement('div');
      d.textContent = l;
      box.appendChild(d);
    }
    const g = sh.guard || {};
    if (document.activeElement !== $('guard')) $('guard').checked = !!g.on;
    $('guard-release').disabled = $('guard-resume').disabled = !g.held;
  }

  function showWarnings(s) {
    const w = [];
    for (const [wire, mode] of Object.entries(s.faults || {})) if (mode) w.push(sprintf(_('Wire fault: %s %s'), wire, mode));
    (s.drives?.state || []).forEach((st, a) => { if (st === 'alarm') w.push(sprintf(_('Drive %s in alarm'), AXES[a])); });
    const f = s.spindle?.fault;
    if (f === 'OC' || f === 'OL') w.push(sprintf(_('Spindle drive fault %s (%s)'), f, s.faults && 'vfd_relay' in s.faults ? 'ALARM:17' : 'ALARM:14'));
    if (s.spindle?.dry_s > 0) w.push(sprintf(_('The spindle ran dry for %.0f s'), s.spindle.dry_s));
    (s.lost || []).forEach((n, a) => {
      if (n > (s.drives ? 8 : 0)) w.push(sprintf(_('%s lost %d steps'), AXES[a], n) + (ui.steps?.[a] > 0 ? ' (' + q('len', n / ui.steps[a], 3) + ')' : ''));
    });
    if (s.collisions) w.push(sprintf(_('Collisions: %d (%s)'), s.collisions, s.collision || ''));
    if (s.near && s.near[0]) w.push(sprintf(_('Near misses: %d (%s, %s)'), s.near[0], s.near[2] || '', q('len', s.near[1] || 0, 2)));
    if (s.ctl?.pending) w.push(sprintf(_('Alarm pending in the controller: %d'), s.ctl.pending));
    const el = $('warnings');
    el.textContent = '';
    for (const t of w) {
      const d = document.createElement('div');
      d.textContent = t;
      el.appendChild(d);
    }
  }

  function showJob(s) {
    $('job-line').textContent = jobLine(s.job, ui.program);
  }

  function showTimeline(p) {
    const row = $('timeline');
    row.hidden = !p.replay;
    if (p.replay && p.end > 0) {
      $('seek').max = String(p.end);
      if (document.activeElement !== $('seek')) $('seek').value = String(p.t ?? 0);
    }
  }

  // ---- curves ----
  function buildCurvePicker() {
    const sel = $('curve-pick');
    sel.textContent = '';
    ui.columns.forEach((c, k) => {
      const o = document.createElement('option');
      o.value = String(k + 1);
      o.textContent = _(c[1]) + (c[2] ? ' (' + c[2] + ')' : '');
      sel.appendChild(o);
    });
  }
  function addCurveRow(row) {
    ui.curves.push(row);
    if (ui.curves.length > 16384) ui.curves.splice(0, ui.curves.length - 16384);
  }
  function drawCurves() {
    const cv = $('curves');
    const g = cv.getContext('2d');
    const W = cv.width, H = cv.height;
    g.clearRect(0, 0, W, H);
    const k = Number($('curve-pick').value) || 1;
    const rows = ui.curves.filter((r) => Number.isFinite(r[k]));
    if (rows.length < 2) return;
    let lo = Infinity, hi = -Infinity;
    for (const r of rows) { lo = Math.min(lo, r[k]); hi = Math.max(hi, r[k]); }
    if (hi - lo < 1e-9) { hi += 1; lo -= 1; }
    const t0 = rows[0][0], t1 = rows[rows.length - 1][0] || t0 + 1;
    g.strokeStyle = '#5cf';
    g.beginPath();
    rows.forEach((r, i) => {
      const x = ((r[0] - t0) / Math.max(t1 - t0, 1e-9)) * W, y = H - ((r[k] - lo) / (hi - lo)) * (H - 4) - 2;
      if (i) g.lineTo(x, y); else g.moveTo(x, y);
    });
    g.stroke();
  }
  setInterval(drawCurves, 250);

  // ---- lobes ----
  function showLobes(m) {
    const cv = $('lobes');
    cv.hidden = false;
    const g = cv.getContext('2d');
    const W = cv.width, H = cv.height;
    g.clearRect(0, 0, W, H);
    const zoa = Array.isArray(m.zoa) ? m.zoa.map(Number) : [];
    if (!zoa.length) return;
    const rpm0 = Number(m.rpm0) || 0, step = Number(m.step) || 100;
    const rpm1 = rpm0 + step * (zoa.length - 1);
    const finite = zoa.filter((v) => v < 1000);
    const top = Math.max(Number(m.ap) || 0, ...(finite.length ? finite : [1])) * 1.2 || 1;
    const X = (rpm) => ((rpm - rpm0) / Math.max(rpm1 - rpm0, 1)) * W, Y = (d) => H - (Math.min(d, top) / top) * H;
    g.strokeStyle = '#fc5';
    g.beginPath();
    zoa.forEach((v, i) => (i ? g.lineTo(X(rpm0 + i * step), Y(v)) : g.moveTo(X(rpm0), Y(v))));
    g.stroke();
    g.fillStyle = '#5cf';
    for (const [rpm, d] of Array.isArray(m.td) ? m.td : []) g.fillRect(X(rpm) - 2, Y(d) - 2, 4, 4);
    g.fillStyle = m.margin > 1 ? '#f65' : '#6f6';
    g.beginPath();
    g.arc(X(Number(m.rpm_now) || 0), Y(Number(m.ap) || 0), 4, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = '#ccc';
    g.fillText(sprintf('%s · %s · ae %s', String(m.tool || ''), String(m.material || ''), q('len', Number(m.ae) || 0, 2)), 4, 12);
  }

  // ---- the listing ----
  function showProgram(m) {
    ui.program = m;
    ui.listing = programLines(m.text);
    drawListing();
  }
  const ROW = 18;
  function drawListing() {
    const box = $('listing');
    const s = ui.last;
    const exec = s?.job?.line || 0;
    ui.listingSerial = exec;
    const first = Math.floor(box.scrollTop / ROW);
    const count = Math.ceil(box.clientHeight / ROW) + 1;
    const inner = $('listing-inner');
    inner.style.height = ui.listing.length * ROW + 'px';
    inner.textContent = '';
    const marks = listingMarks(s?.job, scene.previewIssues, ui.texts);
    for (let n = first; n < Math.min(ui.listing.length, first + count); n++) {
      const d = document.createElement('div');
      const mark = marks.get(n + 1);
      d.className = 'row' + (n + 1 === exec ? ' exec' : '') + (n + 1 === ui.selected ? ' sel' : '') + (mark ? ' ' + mark.kind : '');
      d.style.top = n * ROW + 'px';
      d.textContent = String(n + 1).padStart(5) + '  ' + ui.listing[n];
      if (mark) d.title = mark.text;
      d.onclick = () => { ui.selected = n + 1; drawListing(); };
      inner.appendChild(d);
    }
  }
  $('listing').addEventListener('scroll', drawListing);
  ui.select = (n) => { ui.selected = n; drawListing(); };

  // ---- controls ----
  const on = (id, f) => $(id).addEventListener('click', f);
  const rt = (code) => () => send({ rt: code });
  let mainsOn = true, estopOn = false;
  on('power', () => { if (send({ input: 'start', value: 1 })) send({ input: 'start', value: 0 }); });
  on('estop', () => { estopOn = !(ui.last?.estop_button); send({ input: 'estop', value: estopOn ? 1 : 0 }); });
  on('mains', () => { mainsOn = !(ui.last ? ui.last.mains : mainsOn); send({ input: 'mains', value: mainsOn ? 1 : 0 }); });
  on('home', () => line('$H'));
  on('unlock', () => line('$X'));
  on('hold', rt('!'));
  on('cstart', rt('~'));
  on('reset', rt('reset'));
  on('jogstop', rt('0x85'));
  for (const [id, code] of [['fo-', '0x92'], ['fo0', '0x90'], ['fo+', '0x91'], ['so-', '0x9B'], ['so0', '0x99'], ['so+', '0x9A'], ['ro25', '0x97'], ['ro50', '0x96'], ['ro100', '0x95']])
    on(id, rt(code));
  on('zero-x', () => line('G10 L20 P0 X0'));
  on('zero-y', () => line('G10 L20 P0 Y0'));
  on('zero-z', () => line('G10 L20 P0 Z0'));
  on('zero-all', () => line('G10 L20 P0 X0 Y0 Z0'));
  on('goto-zero', () => {
    const z = ui.last && ui.last.ctl ? fixed(ui.last.ctl.home?.[2] ?? 0, 3) : '-2';
    if (line('G53 G0 Z' + z)) line('G90 G0 X0 Y0');
  });
  on('spindle-cw', () => {
    const v = parseInt($('rpm').value, 10);
    const rpm = Number.isFinite(v) ? Math.max(1, v) : 12000;
    if (ui.last && !ui.last.ctl?.flood && !ui.last.ctl?.mist) { if (!line('M8')) return; }
    line('M3 S' + rpm);
  });
  on('spindle-stop', () => line('M5'));
  on('coolant', () => line(ui.last?.ctl?.flood ? 'M9' : 'M8'));
  on('tool-ref', () => send({ macro: 'tool_ref' }));
  on('tool-measure', () => send({ macro: 'tool_measure' }));
  for (const k of ['x+', 'x-', 'y+', 'y-', 'z']) on('probe-' + k, () => send({ macro: 'probe_' + k }));
  for (const btn of document.querySelectorAll('[data-jog]')) {
    const axis = btn.dataset.jog[0], dir = btn.dataset.jog[1] === '-' ? -1 : 1;
    btn.addEventListener('click', () => {
      if ($('hold-jog').checked) return;
      line(jogLine(axis, dir, $('jog-step').value, $('jog-feed').value));
    });
    let held = false;
    btn.addEventListener('pointerdown', () => {
      if (!$('hold-jog').checked) return;
      held = true;
      const l = holdJogLine(ui.last, axis, dir, $('jog-feed').value);
      if (l) line(l);
    });
    const release = () => {
      if (!held) return;
      held = false;
      send({ rt: '0x85' });
    };
    btn.addEventListener('pointerup', release);
    btn.addEventListener('pointerleave', release);
  }
  // G-code job
  on('open-file', () => $('file').click());
  $('file').addEventListener('change', async () => {
    const f = $('file').files[0];
    if (f) send({ job_load: await f.text(), name: f.name });
    $('file').value = '';
  });
  on('example-program', async () => {
    try {
      const r = await fetch('demo.nc');
      if (!r.ok) throw new Error(r.status + ' ' + r.statusText);
      send({ job_load: await r.text(), name: 'demo.nc' });
    } catch (e) {
      out(sprintf(_('Cannot open %s: %s'), 'demo.nc', e.message));
    }
  });
  on('job-start', () => send({ job_start: 1 }));
  on('job-check', () => send({ job_check: 1 }));
  on('job-stop', () => send({ job_stop: 1 }));
  $('single-block').addEventListener('change', () => send({ single_block: $('single-block').checked }));
  on('step', () => send({ step: 1 }));
  on('run-to', () => { if (ui.selected > 0) send({ run_to: ui.selected }); });
  $('examples').addEventListener('change', () => {
    const id = $('examples').value;
    if (id) send({ example: id });
    $('examples').value = '';
  });
  // fault injection
  on('fault-set', () => send({ fault: $('fault-wire').value, mode: $('fault-mode').value }));
  for (const a of ['x', 'y', 'z']) on('drive-alarm-' + a, () => send({ fault: a + '_drive', mode: 'alarm' }));
  // controller command line
  $('cmd').addEventListener('keydown', (e) => {
    const el = $('cmd');
    if (e.key === 'Enter' && el.value.trim()) {
      ui.history.push(el.value);
      ui.histAt = ui.history.length;
      line(el.value);
      el.value = '';
    } else if (e.key === 'ArrowUp' && ui.histAt > 0) {
      el.value = ui.history[--ui.histAt];
      e.preventDefault();
    } else if (e.key === 'ArrowDown') {
      ui.histAt = Math.min(ui.history.length, ui.histAt + 1);
      el.value = ui.history[ui.histAt] || '';
      e.preventDefault();
    }
  });
  // header
  on('pause', () => send({ pause: !(ui.last && ui.last.paused) }));
  $('factor').addEventListener('change', () => send({ factor: Number($('factor').value) }));
  $('lang').addEventListener('change', () => send({ lang: $('lang').value }));
  function fillLanguages() {
    const sel = $('lang');
    const L = locale();
    sel.textContent = '';
    for (const l of L.languages || []) {
      const o = document.createElement('option');
      o.value = l.tag;
      o.textContent = l.name;
      o.selected = l.tag === L.lang;
      sel.appendChild(o);
    }
  }
  // timeline
  $('seek').addEventListener('change', () => {
    const t = Number($('seek').value);
    if (ui.playback) ui.playback.player.seek(t), scene.reset();
    else send({ seek: t });
  });
  on('play', () => {
    if (ui.playback) ui.playback.player.play(!ui.playback.player.playing);
    else send({ play: ui.last?.play?.playing ? 0 : 1 });
  });
  $('play-speed').addEventListener('change', () => {
    const x = Number($('play-speed').value);
    if (ui.playback) ui.playback.player.setSpeed(x);
    else send({ speed: x });
  });
  on('branch', () => send({ branch: Number($('seek').value) }));
  // workpiece and setup
  const TOOLS = ['flat 6 n2 L15.5', 'flat 4 n2 L14', 'flat 3 n2 L12', 'flat 2 n2 s4 l6 L10', 'flat 1 n2 s3 l3 L8', 'flat 3 n1 L14',
    'ball 6 n2 L18', 'ball 3 n2 L12', 'bull 6 1 n2 L16', 'v 6 90 n2 L15', 'drill 3 118 n2 L22', 'drill 5 118 n2 L26',
    'tslot 12 3 d5 n4 s6 l8 L20', 'dovetail 10 60 5.19615 d4 n4 s6 l8 L18', 'thread 6.5 60 d4 n1 s6 l17 L24', 'lollipop 6 d3 n4 s6 l12 L20', 'probe 2 L30'];
  for (const t of TOOLS) {
    const o = document.createElement('option');
    o.value = o.textContent = t;
    $('tool').appendChild(o);
  }
  on('tool-change', () => send({ tool: $('tool').value }));
  function setupCmd(op) {
    const size = ['sx', 'sy', 'sz'].map((id) => qRead('len', $(id).value));
    const at = [qRead('len', $('mx').value), qRead('len', $('my').value)];
    let spec = { op };
    if (op === 'place') Object.assign(spec, { shape: 'block', size, at, material: $('material').value || undefined });
    // A move keeps the piece: the set-up in force with the new position.
    if (op === 'move') spec = { ...(ui.last?.setup?.spec || {}), op, at };
    send({ setup: JSON.stringify(spec) });
  }
  for (const op of ['place', 'move', 'flip', 'remove']) on('setup-' + op, () => setupCmd(op));
  on('setup-revert', () => {
    const sp = ui.last?.setup?.spec;
    if (sp && Array.isArray(sp.size)) ['sx', 'sy', 'sz'].forEach((id, k) => { $(id).value = qn('len', sp.size[k], 1); });
    if (sp && Array.isArray(sp.at)) ['mx', 'my'].forEach((id, k) => { $(id).value = qn('len', sp.at[k], 1); });
    if (sp && sp.material) $('material').value = sp.material;
  });
  $('part-file').addEventListener('change', async () => {
    const f = $('part-file').files[0];
    if (!f) return;
    const bytes = new Uint8Array(await f.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    send({ part_b64: btoa(bin), part_name: f.name });
    $('part-file').value = '';
  });
  on('part-clear', () => send({ part_clear: 1 }));
  on('export', () => exportWorkpiece());
  async function exportWorkpiece() {
    const kind = $('export-kind').value, frame = $('export-frame').value, res = $('export-res').value;
    if (ui.playback) return out(_('(Playing back a recording: no simulation, the machine takes no commands)'));
    let url = '/export/workpiece.' + kind + '?res=' + res + (kind === 'png' ? '' : '&frame=' + frame);
    if (token) url += '&token=' + encodeURIComponent(token);
    if (wsHost) url = location.protocol + '//' + wsHost + url;
    const name = kind === 'png' ? 'kr5-workpiece-heights.png' : 'kr5-workpiece-' + frame + '.stl';
    try {
      const r = await fetch(url);
      if (!r.ok) {
        out(':: ' + sprintf(_('Workpiece not exported: %s'), (await r.text()).trim()));
        return;
      }
      const blob = await r.blob();
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      out(':: ' + sprintf(_('Workpiece exported: %s (%.2f MB)'), name, blob.size / 1e6));
    } catch (e) {
      out(':: ' + sprintf(_('Workpiece not exported: %s'), e.message));
    }
  }
  // shadow
  $('guard').addEventListener('change', () => send({ guard: $('guard').checked ? 'on' : 'off' }));
  on('guard-release', () => send({ guard: 'release' }));
  on('guard-resume', () => send({ guard: 'resume' }));
  // 3D view
  on('lobes-btn', () => send({ lobes: 1 }));
  for (const v of ['iso', 'front', 'right', 'top']) on('view-' + v, () => scene.view(v));
  $('trail-color').addEventListener('change', () => scene.colorTrail($('trail-color').value));
  $('stock-color').addEventListener('change', () => scene.colorStock($('stock-color').value));
  $('renderer').addEventListener('change', () => {
    localStorage.setItem('kr5.render', $('renderer').value);
    location.reload();
  });

  // ---- recordings in the browser ----
  $('replay-file').addEventListener('change', async () => {
    const f = $('replay-file').files[0];
    if (!f) return;
    let rec;
    try {
      rec = readMcap(new Uint8Array(await f.arrayBuffer()));
    } catch (e) {
      out(sprintf(_('Cannot open %s: %s'), f.name, e.message));
      return;
    }
    const ws = ui.ws;
    ui.playback = { player: new McapPlayback(rec), name: f.name };
    ui.ws = null;
    if (ws) ws.close();
    scene.reset();
    $('timeline').hidden = false;
    $('seek').min = String(rec.start);
    $('seek').max = String(rec.end);
    setConn(sprintf(_('Playing back %s'), f.name));
  });
  function playbackFrame(wall) {
    const pb = ui.playback;
    if (!pb) return;
    const { state, lines, t } = pb.player.advance(wall);
    for (const l of consoleLines(lines)) out(l);
    // The recording's own states say they are not a replay: the page's timeline is.
    showState({ ...state, t, play: { replay: 1, t, end: pb.player.rec.end, playing: pb.player.playing, speed: pb.player.speed } });
    const ss = pb.player.samplesUpTo(t);
    const fresh = ss.slice(pb.sent || 0);
    pb.sent = ss.length;
    scene.samples(fresh.map((p) => ({ ...p, force: 0, chip: 0, margin: NaN, tag: 0 })));
    if (document.activeElement !== $('seek')) $('seek').value = String(t);
  }

  // ---- the example index and the scene ----
  fetch('../examples/index.json').then((r) => (r.ok ? r.json() : null)).then((idx) => {
    const list = Array.isArray(idx) ? idx : idx && Array.isArray(idx.examples) ? idx.examples : [];
    for (const e of list) {
      if (!e || !e.id) continue;
      const o = document.createElement('option');
      o.value = String(e.id);
      o.textContent = [e.title, e.material].filter(Boolean).join(' · ');
      o.title = String(e.summary || '');
      $('examples').appendChild(o);
    }
  }).catch(() => {});

  const scene = makeScene(ui, $);
  ui.scene = scene;
  let lastFrame = performance.now();
  function frame(now) {
    const wall = Math.min((now - lastFrame) / 1000, 1);
    lastFrame = now;
    if (ui.playback) playbackFrame(wall);
    scene.frame(wall, now);
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);

  if (query.has('replay')) {
    $('replay-row').hidden = false;
    setConn(_('Open a recording to play it back'));
  } else if (location.protocol === 'file:' && !wsHost) {
    setConn(_('This page must be opened by the simulation: start kr5sim --ws PORT and open the address it prints'), true);
    $('replay-row').hidden = false;
  } else if (!token) {
    // The twin lets no page in without its token, so trying again would only fail again.
    setConn(_('This address has no token: open the address kr5sim printed when it started (it ends in /twin/web/?token=…)'), true);
    $('replay-row').hidden = false;
  } else {
    connect();
  }
}

// ---- the 3D scene ---------------------------------------------------------------------------------

function makeScene(ui, $) {
  const S = new Playback();
  Object.assign(S, { previewIssues: [], trailColor: 'plain', stockColor: 'material' });
  let three = null;
  const api = {
    get previewIssues() { return S.previewIssues; },
    playback: S,
    reset: () => S.reset(),
    samples: (list) => S.samples(list),
    present: (f) => S.present(f),
    state: (s) => S.state(s),
    rebuildTrail: (path) => S.rebuildTrail(path),
    stockUpdate: (w) => S.stockUpdate(w),
    fixture(m) { if (three) three.fixture(m); else S.fixtureMsg = m; },
    preview(m) {
      S.previewIssues = Array.isArray(m.issues) ? m.issues : [];
      if (three) three.preview(m); else S.previewMsg = m;
    },
    view(v) { if (three) three.view(v); },
    colorTrail(c) { S.trailColor = c; S.trailDirty = true; },
    colorStock(c) { S.stockColor = c; S.stock.allDirty(); },
    frame(wall, now) {
      S.frame(wall, now);
      if (three) three.draw(S);
    },
  };
  // Said at once: three.js itself takes seconds to arrive before the model's own progress.
  $('view-msg').textContent = sprintf(_('Loading the 3D model %d%%'), 0);
  makeThree(ui, $, S).then((t) => {
    three = t;
    if (S.fixtureMsg) three.fixture(S.fixtureMsg);
    if (S.previewMsg) three.preview(S.previewMsg);
  }).catch((e) => {
    const text = sprintf(_('The 3D view could not start: %s'), e.message);
    $('view-msg').textContent = text;
    ui.out(text);
  });
  return api;
}

// Machine mm (the physical frame of the path samples) → the table's frame in metres, Z up.
function makeFrame(archive) {
  const axes = archive.axes || [];
  const tr = (a, k, d) => Number(axes[a]?.travel?.[k] ?? d);
  const f = {
    xc: (tr(0, 0, 0) + tr(0, 1, 200)) / 2, yc: (tr(1, 0, 0) + tr(1, 1, 150)) / 2, zb: tr(2, 0, -80),
    tableTop: Number(archive.viewer?.table_top_z ?? 59),
  };
  f.onTable = (x, y, z) => [(x - f.xc) / 1000, (y - f.yc) / 1000, (z - f.zb + f.tableTop) / 1000];
  return f;
}

const LINE_HUE = 0.6180339887;   // program lines' colours, a golden angle apart

async function makeThree(ui, $, S) {
  const THREE = await import('three');
  const { OrbitControls } = await import('three/addons/controls/OrbitControls.js');
  const { GLTFLoader } = await import('three/addons/loaders/GLTFLoader.js');
  const { RoomEnvironment } = await import('three/addons/environments/RoomEnvironment.js');
  const host = $('view3d');
  const query = new URLSearchParams(location.search);
  let renderer = null;
  const wantGpu = query.get('render') === 'webgpu' || (!query.has('render') && localStorage.getItem('kr5.render') === 'webgpu');
  $('renderer').value = wantGpu ? 'webgpu' : 'webgl';
  if (wantGpu) {
    try {
      const m = await import('./webgpu.js');
      renderer = await m.createRenderer(THREE, host);
    } catch (e) {
      ui.out(sprintf(_('WebGPU is not used (%s): drawing with WebGL'), e.message));
    }
  }
  if (!renderer) {
    renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    renderer.toneMapping = THREE.ACESFilmicToneMapping;
    renderer.outputColorSpace = THREE.SRGBColorSpace;
    host.appendChild(renderer.domElement);
    const pmrem = new THREE.PMREMGenerator(renderer);
    renderer.envTexture = pmrem.fromScene(new RoomEnvironment(), 0.04).texture;
  }
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0x20242a);
  if (renderer.envTexture) scene.environment = renderer.envTexture;
  scene.add(new THREE.HemisphereLight(0xffffff, 0x444450, 1.2));
  const sun = new THREE.DirectionalLight(0xffffff, 1.5);
  sun.position.set(1, 2, 1.5);
  scene.add(sun);
  const camera = new THREE.PerspectiveCamera(30, 1, 0.01, 20);
  const controls = new OrbitControls(camera, renderer.domElement);
  const reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  controls.enableDamping = !reduced;
  controls.dampingFactor = 0.08;
  controls.minDistance = 0.04;
  controls.maxDistance = 4;

  // The model's frame: metres, Z up, turned Y up like the design model's root.
  const root = new THREE.Group();
  root.rotation.x = -Math.PI / 2;
  scene.add(root);
  const table = new THREE.Group();   // moves with the Y table; holds what lies on it
  root.add(table);

  let F;
  try {
    const r = await fetch('../machine/kr5.machine.json');
    if (!r.ok) throw new Error(r.status + ' ' + r.statusText);
    var archive = await r.json();
    F = makeFrame(archive);
    ui.steps = (archive.axes || []).map((a) => Number(a && a.steps_per_mm) || 0);
  } catch (e) {
    $('view-msg').textContent = sprintf(_('The machine description could not be loaded: %s'), e.message);
    return { draw() {}, fixture() {}, preview() {}, view() {} };
  }
  const centre = new THREE.Vector3(0, F.tableTop / 1000, 0);   // travel's middle at the lowest Z
  const VIEWS = { iso: [1, 0.95, 1.45, 1.7], front: [0, 0.08, 1, 1.5], right: [1, 0.08, 0, 1.5], top: [0.0001, 1, 0.02, 1.5] };
  function view(name) {
    const v = VIEWS[name] || VIEWS.iso;
    const d = new THREE.Vector3(v[0], v[1], v[2]).normalize().multiplyScalar(v[3]);
    camera.position.copy(centre).add(d);
    controls.target.copy(centre);
    controls.update();
  }
  view('iso');

  // Drag chains, posed from the played position.
  const chains = [];
  for (const [key, alongX] of [['x', true], ['y', false]]) {
    const c = archive.viewer?.chains?.[key];
    const n = c ? Math.round((Number(c.L) || 0) / (Number(c.pitch) || 1)) : 0;
    if (!(n > 0)) continue;
    const mesh = new THREE.InstancedMesh(new THREE.BoxGeometry(1, 1, 1), new THREE.MeshStandardMaterial({ color: 0x2b2e33, metalness: 0.1, roughness: 0.8 }), n);
    mesh.frustumCulled = false;
    root.add(mesh);
    chains.push({ c, alongX, mesh, end: NaN });
  }
  // Cables: the routes along their centre lines, moving with their group; the service loop
  // bends with the Z slide, between the archive's shapes at 0, 40 and 80 mm up.
  const carriage = new THREE.Group();   // moves with X
  root.add(carriage);
  const cableMat = new THREE.MeshStandardMaterial({ color: 0x1c1e22, metalness: 0.05, roughness: 0.9 });
  const tubeGeom = (pts, dia) => new THREE.TubeGeometry(new THREE.CatmullRomCurve3(pts.map((q) => new THREE.Vector3(...[0, 1, 2].map((k) => (Number(q[k]) || 0) / 1000))), false, 'centripetal'),
    Math.max(16 * pts.length, 32), dia / 2000, 8, false);
  for (const [name, pts] of Object.entries(archive.viewer?.routes || {})) {
    if (!Array.isArray(pts) || pts.length < 2) continue;
    const grp = archive.viewer.route_groups?.[name];
    (grp === 'x' ? carriage : grp === 'y' ? table : root).add(new THREE.Mesh(tubeGeom(pts, Number(archive.viewer.cable_dia?.[name]) || 6), cableMat));
  }
  const loops = ['0.0', '40.0', '80.0'].map((k) => archive.viewer?.service_loop?.[k]);
  const loopOk = loops.every((l) => Array.isArray(l) && l.length >= 2 && l.length === loops[0].length);
  const loop = new THREE.Mesh(new THREE.BufferGeometry(), cableMat);
  carriage.add(loop);
  let loopZ = NaN;
  function poseLoop(zUp) {
    if (!loopOk || Math.abs(zUp - loopZ) < 0.5) return;
    loopZ = zUp;
    const [a, b, f] = zUp <= 40 ? [loops[0], loops[1], Math.max(0, zUp) / 40] : [loops[1], loops[2], Math.min(1, (zUp - 40) / 40)];
    const pts = a.map((q, i) => [0, 1, 2].map((k) => (Number(q[k]) || 0) * (1 - f) + (Number(b[i][k]) || 0) * f));
    loop.geometry.dispose();
    loop.geometry = tubeGeom(pts, 16);
  }

  const linkM = new THREE.Matrix4();
  function poseChains(p) {
    carriage.position.x = (p.x - F.xc) / 1000;
    poseLoop(p.z - F.zb);
    for (const ch of chains) {
      const end = ch.alongX ? p.x - F.xc + (Number(ch.c.move_dx) || 0) : F.yc - p.y + (Number(ch.c.move_dy) || 0);
      if (end === ch.end) continue;
      ch.end = end;
      const m = chainLinks(ch.c, ch.alongX, end);
      for (let i = 0; i < m.length / 16; i++) ch.mesh.setMatrixAt(i, linkM.fromArray(m, 16 * i).transpose());
      ch.mesh.instanceMatrix.needsUpdate = true;
    }
  }

  // Table top (a stand-in until the model brings its own), tool, trail, preview, fixture, workpiece.
  const plate = new THREE.Mesh(new THREE.BoxGeometry(0.4, 0.25, 0.02), new THREE.MeshStandardMaterial({ color: 0x8a9099, metalness: 0.6, roughness: 0.5 }));
  plate.position.set(0, 0, F.tableTop / 1000 - 0.01);
  table.add(plate);
  const toolMat = new THREE.MeshStandardMaterial({ color: 0xd0d4da, metalness: 0.9, roughness: 0.3 });
  const tool = new THREE.Mesh(new THREE.CylinderGeometry(1, 1, 1, 24), toolMat);
  tool.rotation.x = Math.PI / 2;
  root.add(tool);
  let toolKey = '';

  const TRAIL_MAX = 500000;
  const trailPos = new Float32Array(TRAIL_MAX * 3), trailCol = new Float32Array(TRAIL_MAX * 3);
  const trailGeom = new THREE.BufferGeometry();
  trailGeom.setAttribute('position', new THREE.BufferAttribute(trailPos, 3).setUsage(THREE.DynamicDrawUsage));
  trailGeom.setAttribute('color', new THREE.BufferAttribute(trailCol, 3).setUsage(THREE.DynamicDrawUsage));
  const trailLine = new THREE.Line(trailGeom, new THREE.LineBasicMaterial({ vertexColors: true }));
  trailLine.frustumCulled = false;
  table.add(trailLine);

  const prevGeom = new THREE.BufferGeometry();
  const prevLine = new THREE.LineSegments(prevGeom, new THREE.LineBasicMaterial({ vertexColors: true, transparent: true, opacity: 0.6 }));
  prevLine.frustumCulled = false;
  table.add(prevLine);
  const fixtureGroup = new THREE.Group();
  table.add(fixtureGroup);
  const stockGroup = new THREE.Group();
  table.add(stockGroup);
  const tiles = new Map();

  // The design model.
  const groups = {};
  const glbName = archive.viewer?.glb || '/out/web/kr5.glb';
  const glbUrl = '../..' + (glbName.startsWith('/') ? '' : '/') + glbName;
  $('view-msg').textContent = sprintf(_('Loading the 3D model %d%%'), 0);
  new GLTFLoader().load(glbUrl, (gltf) => {
    $('view-msg').textContent = '';
    scene.add(gltf.scene);
    const first = gltf.scene.children[0];
    const names = archive.viewer?.groups || { y: 'Y_table', x: 'X_carriage', z: 'Z_slide' };
    for (const k of ['x', 'y', 'z']) {
      const g = first && first.getObjectByName(names[k]);
      if (g) groups[k] = { node: g, rest: g.position.clone() };
    }
    // The model's table takes the place of the stand-in plate: the plate's top lies in the plane
    // of the table's top (the two would fight in the depth buffer) and would cover its slots.
    plate.visible = !groups.y;
    if (!first || !first.getObjectByName('Z_slide'))
      ui.out(_('The reference tool was not found in the 3D model: the tool may be drawn in the wrong place'));
  }, (ev) => {
    if (ev.total) $('view-msg').textContent = sprintf(_('Loading the 3D model %d%%'), Math.round((100 * ev.loaded) / ev.total));
  }, (err) => {
    const why = err && err.message ? err.message : String(err);
    const text = sprintf(_('The 3D model could not be loaded: %s: %s'), glbName, why);
    $('view-msg').textContent = text;
    ui.out(text);
  });

  const rgb = (hex) => new THREE.Color(hex);
  const trailColour = new THREE.Color();
  function sampleColour(p, out) {
    switch (S.trailColor) {
      case 'feed': out.setHSL(0.66 - Math.min(1, (p.feed || 0) / 3000) * 0.66, 0.9, 0.55); break;
      case 'force': out.setHSL(0.33 - Math.min(1, (p.force || 0) / 200) * 0.33, 0.9, 0.5); break;
      case 'chip': out.setHSL(0.55 - Math.min(1, (p.chip || 0) / 50) * 0.55, 0.9, 0.5); break;
      case 'margin': out.setHSL(Number.isFinite(p.margin) ? 0.33 - Math.min(1, p.margin) * 0.33 : 0.6, 0.9, 0.5); break;
      case 'line': lineColour(p.tag, out); break;
      default: out.set(p.feed > 0 ? 0x4fd0ff : 0xff9040);
    }
    return out;
  }
  function lineColour(tag, out) {
    if (!tag) return out.set(0x808080);
    const own = tagProgram(tag) === ((S.prog || 0) & 0x7ff);
    return own ? out.setHSL((tagLine(tag) * LINE_HUE) % 1, 0.75, 0.55) : out.set(0x9060a0);
  }

  function fixture(m) {
    fixtureGroup.clear();
    for (const p of m.prims || []) {
      const h0 = Number(p.h?.[0]) || 0, h1 = Number(p.h?.[1]) || 0;
      const geom = p.box ? new THREE.BoxGeometry(2 * p.half[0] / 1000, 2 * p.half[1] / 1000, Math.max(h1 - h0, 0.01) / 1000)
        : new THREE.CylinderGeometry(p.r / 1000, p.r / 1000, Math.max(h1 - h0, 0.01) / 1000, 24);
      const mesh = new THREE.Mesh(geom, new THREE.MeshStandardMaterial({ color: p.part ? 0xb08040 : 0x5a6470, metalness: 0.5, roughness: 0.5 }));
      // The fixture's parts are given in the table's frame: its centre, Z 0 on its top.
      mesh.position.set(p.c[0] / 1000, p.c[1] / 1000, ((h0 + h1) / 2 + F.tableTop) / 1000);
      if (!p.box) mesh.rotation.x = Math.PI / 2;
      mesh.rotation.z = Number(p.ang) || 0;
      fixtureGroup.add(mesh);
    }
  }

  function preview(m) {
    const pts = m.p ? b64bytes(m.p) : new Uint8Array(0);
    const kinds = m.k ? b64bytes(m.k) : new Uint8Array(0);
    const f = new Float32Array(pts.buffer, pts.byteOffset, Math.floor(pts.length / 4));
    const n = Math.floor(f.length / 3);
    const pos = new Float32Array(Math.max(0, n - 1) * 6), col = new Float32Array(Math.max(0, n - 1) * 6);
    const off = Number(m.off) || 0;
    const c = new THREE.Color();
    for (let i = 1; i < n; i++) {
      const a = F.onTable(f[3 * i - 3], f[3 * i - 2], f[3 * i - 1] + off), b = F.onTable(f[3 * i], f[3 * i + 1], f[3 * i + 2] + off);
      pos.set(a, 6 * (i - 1));
      pos.set(b, 6 * (i - 1) + 3);
      c.set(kinds[i] === 0 ? 0xff6040 : 0x60a0ff);
      for (let k = 0; k < 2; k++) col.set([c.r, c.g, c.b], 6 * (i - 1) + 3 * k);
    }
    prevGeom.setAttribute('position', new THREE.BufferAttribute(pos, 3));
    prevGeom.setAttribute('color', new THREE.BufferAttribute(col, 3));
  }

  // One tile of the drawn workpiece.
  let tilesGrid = 0;
  function drawTile(k) {
    const st = S.stock;
    let mesh = tiles.get(k);
    if (!mesh) {
      mesh = new THREE.Mesh(new THREE.BufferGeometry(), new THREE.MeshStandardMaterial({ vertexColors: true, metalness: 0.3, roughness: 0.55, side: THREE.DoubleSide }));
      tiles.set(k, mesh);
      stockGroup.add(mesh);
    }
    const ca = Math.cos(st.angle), sa = Math.sin(st.angle);
    const base = rgb(st.color || '#b9c0c8'), c = new THREE.Color();
    const place = (u, v, w) => F.onTable(st.at[0] + ca * u - sa * v, st.at[1] + sa * u + ca * v, st.z + w);
    const colour = (kk) => {
      if (S.stockColor === 'line' && st.line[kk]) lineColour(st.line[kk], c);
      else if (S.stockColor === 'dev' && st.dev && st.dev[2 * kk] !== -32768) {
        const lo = st.dev[2 * kk], hi = st.dev[2 * kk + 1];
        c.set(lo < -20 ? 0xe04040 : hi > 20 ? 0x4080e0 : 0x40c060);
      } else c.copy(base).multiplyScalar(st.cut[kk] & 1 ? 0.8 : 1);
      return [c.r, c.g, c.b];
    };
    const m = tileMesh(st, k, place, colour);
    const g = mesh.geometry;
    g.setAttribute('position', new THREE.BufferAttribute(m.pos, 3));
    g.setAttribute('color', new THREE.BufferAttribute(m.col, 3));
    g.setIndex(new THREE.BufferAttribute(m.index, 1));
    g.computeVertexNormals();
    g.computeBoundingSphere();
  }

  let trailShown = -1;
  function draw(S) {
    const p = S.pose;
    if (p) {
      const dx = (p.x - F.xc) / 1000;
      table.position.y = (F.yc - p.y) / 1000;
      if (groups.y) groups.y.node.position.copy(groups.y.rest).add(new THREE.Vector3(0, table.position.y, 0));
      if (groups.x) groups.x.node.position.copy(groups.x.rest).add(new THREE.Vector3(dx, 0, 0));
      if (groups.z) groups.z.node.position.copy(groups.z.rest).add(new THREE.Vector3(dx, 0, (p.z - F.zb) / 1000));
      const g = S.tool || {};
      const r = Math.max(0.2, (Number(g.d) || 6) / 2), len = 20;
      const key = g.k + r;
      if (key !== toolKey) {
        tool.scale.set(r / 1000, len / 1000, r / 1000);
        toolKey = key;
      }
      const [tx, , tz] = F.onTable(p.x, p.y, p.z);
      tool.position.set(tx, 0, tz + len / 2000);
      poseChains(p);
    }
    if (S.trailDirty || trailShown !== S.trail.points.length) {
      const pts = S.trail.points;
      const n = Math.min(pts.length, TRAIL_MAX);
      const from = S.trailDirty ? 0 : Math.max(0, Math.min(trailShown, n) - 1);
      for (let i = from; i < n; i++) {
        const q = pts[i];
        trailPos.set(F.onTable(q.x, q.y, q.z), 3 * i);
        sampleColour(q, trailColour);
        trailCol.set([trailColour.r, trailColour.g, trailColour.b], 3 * i);
      }
      const pa = trailGeom.attributes.position, ca = trailGeom.attributes.color;
      pa.clearUpdateRanges();
      ca.clearUpdateRanges();
      pa.addUpdateRange(3 * from, 3 * (n - from));
      ca.addUpdateRange(3 * from, 3 * (n - from));
      pa.needsUpdate = ca.needsUpdate = true;
      trailGeom.setDrawRange(0, n);
      trailShown = n;
      S.trailDirty = false;
    }
    const st = S.stock;
    if ((!st.active || st.grid !== tilesGrid) && tiles.size) {
      for (const m of tiles.values()) m.geometry.dispose();
      tiles.clear();
      stockGroup.clear();
    }
    tilesGrid = st.grid;
    if (st.active && st.dirty.size) {
      for (const k of st.dirty) drawTile(k);
      st.dirty.clear();
    }
    const w = host.clientWidth, h = host.clientHeight;
    const cv = renderer.domElement;
    if (cv.width !== Math.floor(w * renderer.getPixelRatio()) || cv.height !== Math.floor(h * renderer.getPixelRatio())) {
      renderer.setSize(w, h, false);
      camera.aspect = w / Math.max(h, 1);
      camera.updateProjectionMatrix();
    }
    controls.update();
    renderer.render(scene, camera);
  }

  // Picking: a click that moved at most 4 pixels.
  let down = null;
  renderer.domElement.addEventListener('pointerdown', (e) => { down = [e.clientX, e.clientY]; });
  renderer.domElement.addEventListener('pointerup', (e) => {
    if (!down || Math.hypot(e.clientX - down[0], e.clientY - down[1]) > 4) return;
    pick(e);
  });
  const ray = new THREE.Raycaster();
  function pick(e) {
    const rect = renderer.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector2(((e.clientX - rect.left) / rect.width) * 2 - 1, -((e.clientY - rect.top) / rect.height) * 2 + 1);
    ray.setFromCamera(ndc, camera);
    const hit = ray.intersectObjects([...tiles.values()], false)[0];
    let got = null;
    if (hit) {
      // A little past the hit, inside the cell whose top or wall was hit.
      const local = table.worldToLocal(hit.point.clone().addScaledVector(ray.ray.direction, 2e-6));
      got = pickCell(S.stock, local.x * 1000 + F.xc, local.y * 1000 + F.yc, S.prog);
    }
    if (!got) {
      const v = new THREE.Vector3();
      got = pickTrail(S.trail.points, (p) => {
        v.fromArray(F.onTable(p.x, p.y, p.z));
        table.localToWorld(v);
        v.project(camera);
        return v.z < 1 ? [((v.x + 1) / 2) * rect.width, ((1 - v.y) / 2) * rect.height] : null;
      }, e.clientX - rect.left, e.clientY - rect.top, S.prog);
    }
    $('pick').textContent = got ? got.lines.join('\n') : '';
    if (got && got.select) ui.select(got.select);
  }

  // Machine mm → the page's pixels, for the page's own tests.
  function screenOf(x, y, z) {
    const v = new THREE.Vector3(...F.onTable(x, y, z));
    table.localToWorld(v);
    v.project(camera);
    const rect = renderer.domElement.getBoundingClientRect();
    return [rect.left + ((v.x + 1) / 2) * rect.width, rect.top + ((1 - v.y) / 2) * rect.height];
  }

  ui.three = { THREE, scene, table, stockGroup, fixtureGroup, tool, groups, screenOf };   // for the browser's console
  return { draw, fixture, preview, view };
}
