// Runs, the trail, tool profiles, jog lines and the drawn workpiece's own cuts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RunMerger, Trail, toolProfile, DrawnStock, jogLine, holdJogLine } from '../../twin/web/app.js';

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

test('a run wholly above the blank, the probe and undercutting cutters cut nothing', () => {
  const s = blank();
  s.dirty.clear();
  assert.equal(s.cutRun(P(40, 50, 10), P(60, 50, 12), { k: 'flat', d: 6 }), 0);
  for (const k of ['probe', 'tslot', 'dovetail', 'lollipop', 'thread'])
    assert.equal(s.cutRun(P(40, 50, 5), P(60, 50, 5), { k, d: 6, a: 60, hh: 3 }), 0, k);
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
