// The binary frame reader on frames the twin wrote, and on frames that are not ours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { readFrame, readWorkpiece, DrawnStock } from '../../twin/web/app.js';

const load = (name) => new Uint8Array(readFileSync(new URL(name, import.meta.url)));
const motion = load('frame_v2_motion.bin');       // a homing move: samples, an event, curve rows
const workpiece = load('frame_v2_workpiece.bin'); // just after a 60 × 40 × 20 blank was placed

test('a version 2 frame from the twin gives its samples, events and curve rows', () => {
  const f = readFrame(motion);
  assert.equal(f.version, 2);
  assert.equal(f.samples.length, 199);
  assert.deepEqual([f.samples[0].x, f.samples[0].y, f.samples[0].feed], [100, 75, 50]);
  for (let i = 1; i < f.samples.length; i++) assert.ok(f.samples[i].t >= f.samples[i - 1].t);
  assert.deepEqual(f.events.map((e) => e.text), ['position z valid: homed']);
  assert.equal(f.rows.length, 25);
  assert.deepEqual(f.curveCols, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]);
  assert.equal(f.rows[0][1], 20);   // the controller's feed while homing
  assert.equal(f.state.state, 'Home');
});

test('the workpiece section of a frame from the twin becomes the drawn workpiece', () => {
  const f = readFrame(workpiece);
  assert.equal(f.workpiece.length, 1);
  const w = readWorkpiece(f.workpiece[0]);
  assert.deepEqual([w.nx, w.ny, w.res, w.height, w.z, w.material, w.all], [120, 80, 0.5, 20, -80, '6061-T6', 1]);
  assert.equal(w.blocks.length, 12);
  const s = new DrawnStock();
  s.apply(w);
  assert.ok(Array.from(s.top).every((h) => Math.abs(h - 20) < 0.001), 'an uncut blank is its full height everywhere');
  assert.equal(s.dirty.size, 12);
});

test('frames of another version, too short or cut short are ignored without throwing', () => {
  const v3 = motion.slice();
  v3[4] = 3;
  assert.equal(readFrame(v3), null);
  assert.equal(readFrame(motion.slice(0, 63)), null);
  assert.equal(readFrame(new Uint8Array(80)), null);   // no magic
  for (const n of [64, 100, 1000, motion.length - 1]) assert.doesNotThrow(() => readFrame(motion.slice(0, n)));
  assert.equal(readFrame(motion.slice(0, 100)), null);  // its samples run past the end
  // A section whose length runs past the frame.
  const bad = workpiece.slice(0, workpiece.length - 100);
  assert.equal(readFrame(bad), null);
  const w = readFrame(workpiece).workpiece[0];
  assert.equal(readWorkpiece(w.slice(0, w.length - 100)), null);
});

test('a version 1 frame carries its curve rows in the header count', () => {
  const f = new Uint8Array(64 + 36 + 60);
  const dv = new DataView(f.buffer);
  f.set([0x4b, 0x52, 0x35, 0x46]);
  dv.setUint16(4, 1, true);
  dv.setUint16(6, 64, true);
  dv.setFloat64(8, 5, true);
  dv.setUint16(60, 1, true);
  dv.setUint16(62, 1, true);
  dv.setFloat32(64 + 4, 12.5, true);
  dv.setUint32(64 + 32, 7, true);
  dv.setFloat32(100, -0.25, true);
  dv.setFloat32(100 + 4 * 14, 3, true);
  const r = readFrame(f);
  assert.deepEqual([r.samples[0].t, r.samples[0].x, r.samples[0].tag], [5, 12.5, 7]);
  assert.deepEqual([r.rows[0][0], r.rows[0][14]], [4.75, 3]);
});
