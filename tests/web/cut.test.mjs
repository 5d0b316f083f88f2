// Runs, the trail, tool profiles, jog lines and the drawn workpiece's own cuts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RunMerger, Trail, toolProfile, DrawnStock, jogLine, holdJogLine, headColumn, tileMesh } from '../../twin/web/app.js';

const P = (x, y, z, t = 0) => ({ x, y, z, t, tag: 0 });

test('a sample within 0.005 mm of the run extends it; a corner starts a new run at the old end', () => {
  const runs = [];
  const m = new RunMerger((a, b) => runs.push([a, b]));
  m.add(P(0, 0, 0));
  m.add(P(1, 0, 0));
  m.add(P(2, 0.002, 0));   // inside the band: still the same run
  m.add(P(3, 0, 0));
  assert.equal(runs.length, 0);
  m.add(P(3, 1, 0));       // a corner
  assert.deepEqual(runs, [[P(0, 0, 0), P(3, 0, 0)]]);
  m.add(P(3, 1.5, 0.006)); // 0.006 off the new run's line
  assert.equal(runs.length, 2);
  assert.deepEqual(runs[1], [P(3, 0, 0), P(3, 1, 0)]);
  m.add(P(3, 1.2, 0.006)); // going back along the run is a new run too
  assert.equal(runs.length, 3);
});

test('a flush cuts only what was not cut yet; another tool ends the run', () => {
  const runs = [];
  const m = new RunMerger((a, b) => runs.push([a.x, b.x]));
  m.add(P(0, 0, 0), 'flat 6');
  m.add(P(1, 0, 0), 'flat 6');
  m.flush();
  m.add(P(2, 0, 0), 'flat 6');
  m.flush();
  m.flush();
  m.add(P(3, 0, 0), 'ball 6');
  m.flush();
  assert.deepEqual(runs, [[0, 1], [1, 2], [2, 3]]);
});

test('the trail absorbs straight runs and keeps at most its size', () => {
  const t = new Trail(10);
  for (let i = 0; i <= 100; i++) t.add(P(i, 0, 0));
  assert.equal(t.points.length, 2);
  for (let i = 0; i < 50; i++) t.add(P(100, i % 2, 0.01 * i));
  assert.ok(t.points.length <= 10);
});

test('tool profiles', () => {
  const ball = toolProfile({ k: 'ball', d: 6 });
  for (const d of [0, 1, 2.5, 3]) assert.ok(Math.abs(ball(d) - (3 - Math.sqrt(9 - d * d))) < 1e-12);
  const bull = toolProfile({ k: 'bull', d: 6, rc: 1 });
  assert.equal(bull(1.9), 0);
  assert.ok(Math.abs(bull(2.5) - (1 - Math.sqrt(1 - 0.25))) < 1e-12);
  const v = toolProfile({ k: 'v', d: 6, a: 90 });
  assert.ok(Math.abs(v(2) - 2) < 1e-12);
  assert.equal(toolProfile({ k: 'flat', d: 6 })(2.9), 0);
});

test('jog lines', () => {
  assert.equal(jogLine('X', 1, 10, 1500), '$J=G91 G21 X10 F1500');
  assert.equal(jogLine('Z', -1, 0.01, 100), '$J=G91 G21 Z-0.01 F100');
  const at = (soft, mpos) => ({ ctl: { soft, env_min: [-200, -150, -80], env_max: [0, 0, 0] }, mpos });
  assert.equal(holdJogLine(at(1, [0, 0, 0]), 'X', 1, 1500), null, 'at the edge nothing is sent');
  assert.equal(holdJogLine(at(1, [-50, 0, 0]), 'X', -1, 300), '$J=G91 G21 X-149.990 F300');
  assert.equal(holdJogLine(at(0, [0, 0, 0]), 'Y', 1, 300), '$J=G91 G21 Y9.990 F300');
});

// A 20 × 10 × 10 blank of 0.1 mm cells (fine cells 0.02 mm) centred at (50, 50), bottom at Z 0.
function blank() {
  const s = new DrawnStock();
  const nx = 200, ny = 100;
  const top = new Uint8Array(2 * nx * ny);
  for (let k = 0; k < nx * ny; k++) top[2 * k] = 0xfe, top[2 * k + 1] = 0xff;   // full height
  const blocks = [];
  for (let j = 0; j < ny; j += 32)
    for (let i = 0; i < nx; i += 32) {
      const w = Math.min(32, nx - i), h = Math.min(32, ny - j);
      blocks.push({ i, j, w, h, t: top.slice(0, 2 * w * h) });
    }
  s.apply({ active: 1, all: 1, t: 0, nx, ny, u0: -10, v0: -5, res: 0.1, fres: 0.02, at: [50, 50], angle: 0, z: 0, height: 10, blocks });
  return s;
}

test('a run wholly above the blank and the probe cut nothing', () => {
  const s = blank();
  s.dirty.clear();
  for (const k of ['flat', 'tslot', 'dovetail', 'lollipop', 'thread'])
    assert.equal(s.cutRun(P(40, 50, 10), P(60, 50, 12), { k, d: 6, a: 60, hh: 3 }), 0, k);
  assert.equal(s.cutRun(P(40, 50, 5), P(60, 50, 5), { k: 'probe', d: 2 }), 0);
  assert.equal(s.dirty.size, 0);
});

test('along a slot the drawn workpiece keeps material within 0.01 mm of the tool edge', () => {
  for (const tool of [{ k: 'flat', d: 6 }, { k: 'ball', d: 6 }]) {
    const s = blank();
    const n = s.cutRun(P(42, 50.013, 8), P(58, 50.013, 8), tool, 5);
    assert.ok(n > 0);
    const r = 3;
    for (let j = 0; j < s.ny; j++)
      for (let i = 0; i < s.nx; i++) {
        const k = j * s.nx + i;
        const u = s.u0 + (i + 0.5) * s.res;
        if (u < -7.9 + 0.1 || u > 7.9 - 0.1) continue;   // away from the slot's ends
        // The nearest fine cell's centre to the slot axis, over the whole coarse cell.
        const v0 = s.v0 + j * s.res + 0.01, v1 = v0 + s.res - 0.02;
        const nearest = Math.max(0, Math.max(v0 - 0.013, 0.013 - v1));
        if (nearest > r - 0.01) assert.equal(s.top[k], 10, 'cell ' + i + ',' + j + ' lost material');
        else if (tool.k === 'flat') {
          assert.ok(Math.abs(s.top[k] - 8) < 1e-6, 'cell ' + i + ',' + j + ' not cut to the floor');
          assert.equal(s.line[k], 5);
          assert.equal(s.cut[k] & 1, 1);
        } else {
          assert.ok(s.top[k] >= Math.min(10, 8 + (r - Math.sqrt(r * r - nearest * nearest))) - 1e-6);
        }
      }
  }
});

test('a cut never goes below the cell bottom and skips empty cells', () => {
  const s = blank();
  s.cutRun(P(45, 50, -5), P(55, 50, -5), { k: 'flat', d: 2 });
  const k = 50 * s.nx + 100;
  assert.equal(s.top[k], 0);
  s.top[k] = NaN;
  s.dirty.clear();
  s.cutRun(P(50, 50, -5), P(50, 50, -5), { k: 'flat', d: 0.08 });
  assert.equal(s.dirty.size, 0);
});

const MID = 50 * 200 + 100;   // the cell under the slot's middle
const TSLOT = { k: 'tslot', d: 6, hh: 3 };
const slot = (s, z, tool = TSLOT) => s.cutRun(P(45, 50, z), P(55, 50, z), tool, 9);

test('an undercutting head inside the material opens a gap, merged with gaps it touches, two at most', () => {
  const s = blank();
  assert.ok(slot(s, 4) > 0);
  assert.deepEqual(s.gapsOf(MID), [[4, 7]]);
  assert.equal(s.top[MID], 10);
  assert.equal(s.cut[MID], 0);
  assert.equal(s.line[MID], 9);
  slot(s, 6.5);                      // overlaps: one gap
  assert.deepEqual(s.gapsOf(MID), [[4, 9.5]]);
  assert.equal(slot(s, 5), 0, 'a column inside a gap changes nothing');
  slot(s, 0.5);                      // a second gap below
  assert.deepEqual(s.gapsOf(MID), [[0.5, 3.5], [4, 9.5]]);
  s.setGaps(MID, [[0.5, 1], [2, 2.5]]);
  slot(s, 6);                        // a third: the highest is dropped
  assert.deepEqual(s.gapsOf(MID), [[0.5, 1], [2, 2.5]]);
  slot(s, 2.5);                      // touching [2, 2.5]: merged
  assert.deepEqual(s.gapsOf(MID), [[0.5, 1], [2, 5.5]]);
});

test('a head from below raises the bottom and swallows the gaps under its top; from above it lowers the top', () => {
  const s = blank();
  s.setGaps(MID, [[1.5, 2.5], [5, 6]]);
  slot(s, -1);                       // [-1, 2]
  assert.equal(s.bottom[MID], 2.5);
  assert.equal(s.cut[MID], 2);
  assert.deepEqual(s.gapsOf(MID), [[5, 6]]);
  slot(s, 8);                        // [8, 11]: the top comes down
  assert.equal(s.top[MID], 8);
  assert.equal(s.cut[MID] & 1, 1);
  slot(s, 5.5);                      // [5.5, 8.5] reaches the top, inside the gap: down to its floor
  assert.equal(s.top[MID], 5);
  assert.deepEqual(s.gapsOf(MID), []);
});

test('a top cut into or below a gap takes the gap with it; a gap below the cut stays', () => {
  const flat = { k: 'flat', d: 6 };
  for (const [z, top, gaps] of [[8, 8, [[4, 7]]], [5, 4, []], [2, 2, []]]) {
    const s = blank();
    s.setGaps(MID, [[4, 7]]);
    slot(s, z, flat);
    assert.equal(s.top[MID], top, 'cut to ' + z);
    assert.deepEqual(s.gapsOf(MID), gaps, 'cut to ' + z);
  }
});

test('undercut heads: the dovetail, the thread mill\'s disc and the lollipop', () => {
  const still = (g, r, d) => headColumn(g, r, () => 0, () => d, 0, 0);
  const dove = { k: 'dovetail', a: 60, hh: 4 };
  assert.deepEqual(still(dove, 5, 0), [0, 4]);
  assert.ok(Math.abs(still(dove, 5, 4)[1] - Math.tan(Math.PI / 3)) < 1e-12);
  const [lo, hi] = still({ k: 'thread', a: 60, hh: 4 }, 3.25, 3);
  const half = 0.25 * Math.tan(Math.PI / 6);
  assert.ok(Math.abs(lo - (2 - half)) < 1e-12 && Math.abs(hi - (2 + half)) < 1e-12);
  const lol = still({ k: 'lollipop' }, 3, 0);
  assert.ok(Math.abs(lol[0]) < 1e-12 && Math.abs(lol[1] - 6) < 1e-12);
  // Moving along a ramp the column spans the whole sweep.
  const ramp = headColumn({ k: 'thread', a: 60, hh: 4 }, 3.25, (s) => 2 * s, () => 3, 0, 1);
  assert.ok(Math.abs(ramp[0] - (2 - half)) < 1e-9 && Math.abs(ramp[1] - (4 + half)) < 1e-9);
});

test('the gap plane of a copy from the twin', () => {
  const s = new DrawnStock();
  const u16 = (...v) => new Uint8Array(new Uint16Array(v).buffer);
  s.apply({ active: 1, all: 1, t: 0, nx: 2, ny: 1, u0: -1, v0: -0.5, res: 1, fres: 1, at: [0, 0], angle: 0, z: 0, height: 10,
    blocks: [{ i: 0, j: 0, w: 2, h: 1, t: u16(65534, 65534), g: u16(1 + 65534 * 0.2, 1 + 65534 * 0.5, 0, 0, 0, 0, 0, 0) }] });
  assert.deepEqual(s.gapsOf(0).map((g) => g.map((v) => +v.toFixed(3))), [[2, 5]]);
  assert.deepEqual(s.gapsOf(1), []);
});

test('a tile stands on walls: down to a lower neighbour, to the bottom where the material ends', () => {
  const s = new DrawnStock();
  const u16 = (...v) => new Uint8Array(new Uint16Array(v).buffer);
  const q = (w) => Math.round((w / 10) * 32767) * 2;
  // Three cells in a row: full, cut down to 4 with its bottom raised to 1, empty.
  s.apply({ active: 1, all: 1, t: 0, nx: 3, ny: 1, u0: 0, v0: 0, res: 1, fres: 1, at: [0, 0], angle: 0, z: 0, height: 10,
    blocks: [{ i: 0, j: 0, w: 3, h: 1, t: u16(q(10), q(4) | 1, 0), b: u16(0, q(1) | 1, 0) }] });
  const m = tileMesh(s, 0, (u, v, w) => [u, v, w], () => [1, 1, 1]);
  const quads = [];
  for (let i = 0; i < m.index.length; i += 6) {
    const p = (n) => [...m.pos.subarray(3 * m.index[i + n], 3 * m.index[i + n] + 3)].map((x) => +x.toFixed(2));
    const [a, b, c] = [p(0), p(1), p(2)];
    const e = [b[0] - a[0], b[1] - a[1], b[2] - a[2]], f = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
    const n = [e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]].map(Math.sign);
    const pts = [0, 1, 2, 5].map(p);
    quads.push({ n: n.join(), u: [Math.min(...pts.map((x) => x[0])), Math.max(...pts.map((x) => x[0]))], w: [Math.min(...pts.map((x) => x[2])), Math.max(...pts.map((x) => x[2]))] });
  }
  const has = (n, u, w) => quads.some((x) => x.n === n && x.u.join() === u.join() && x.w.join() === w.join());
  assert.ok(has('0,0,1', [0, 1], [10, 10]) && has('0,0,1', [1, 2], [4, 4]), 'tops facing up');
  assert.ok(has('-1,0,0', [0, 0], [0, 10]), 'the outer wall down to the bottom');
  assert.ok(has('1,0,0', [1, 1], [4, 10]), 'the step down to the cut cell');
  assert.ok(has('1,0,0', [2, 2], [1, 4]), 'the wall where the material ends, from the raised bottom');
  assert.ok(has('0,0,-1', [1, 2], [1, 1]), 'the raised bottom facing down');
  assert.ok(!quads.some((x) => x.n === '-1,0,0' && x.u[0] === 1), 'no wall against a higher neighbour');
  assert.equal(quads.filter((x) => x.n === '0,-1,0' || x.n === '0,1,0').length, 4, 'front and back walls of both cells');
  assert.equal(quads.length, 10);
});

test('a cut at a tile edge redraws the tile beside it too', () => {
  const s = blank();
  s.dirty.clear();
  assert.ok(s.cutRun(P(43.12, 49, 8), P(43.12, 51, 8), { k: 'flat', d: 0.06 }) > 0);   // column 31 only, the last of its tile
  assert.deepEqual([...s.dirty].sort(), [7, 8]);   // rows 40 to 60: the second row of tiles
  assert.ok(s.cut.every((c, k) => !c || k % s.nx === 31));
});
