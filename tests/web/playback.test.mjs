// The page's own clock over the track: 0.075 s behind the newest data, the jump back to the
// present after a hidden page, and the twin's copies taking over at their time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Playback } from '../../twin/web/app.js';

const track = (n, t0 = 0, dt = 0.01) => Array.from({ length: n }, (_, i) => ({ t: t0 + i * dt, x: i, y: 0, z: 0, feed: 100, tag: 0 }));

test('the playback runs 0.075 s behind the newest sample and poses between samples', () => {
  const p = new Playback();
  p.samples(track(11));   // 0 … 0.1 s
  p.frame(0, 0);
  assert.ok(Math.abs(p.clock - 0.025) < 1e-9);
  assert.ok(Math.abs(p.pose.x - 2.5) < 1e-9);
  p.frame(1, 16);          // a long wall step still stops at the lag
  assert.ok(Math.abs(p.clock - 0.025) < 1e-9);
  p.samples(track(5, 0.11));
  p.frame(0.02, 32);
  assert.ok(Math.abs(p.clock - 0.045) < 1e-9);
  assert.equal(p.played, 5);
});

test('after more than 500 ms without a frame and more than 64 waiting samples the page jumps to the present', () => {
  const p = new Playback();
  p.samples(track(2));
  p.frame(0, 0);
  p.samples(track(100, 0.02));
  p.stockUpdate({ active: 0, t: 0.5 });
  p.frame(0.6, 600);
  assert.equal(p.played, p.track.length);
  assert.equal(p.pose.x, 99);
  assert.ok(p.trail.points.length >= 2);
  assert.equal(p.pendingStock.length, 0);
  // Few waiting samples: no jump, the clock moves on by the wall time.
  const q = new Playback();
  q.samples(track(2));
  q.frame(0, 0);
  q.samples(track(30, 0.02));
  q.frame(0.01, 600);
  assert.ok(q.played < q.track.length);
});

test('a copy from the twin waits for the playback to reach its time', () => {
  const p = new Playback();
  p.stockUpdate({ active: 1, all: 1, t: 0, nx: 1, ny: 1, u0: 0, v0: 0, res: 1, fres: 1, at: [0, 0], angle: 0, z: 0, height: 5, blocks: [] });
  assert.equal(p.stock.active, true);   // the first copy at once
  p.samples(track(50));                 // up to 0.49 s: the clock starts at 0.415 s
  p.stockUpdate({ active: 0, t: 0.6 });
  p.frame(0, 0);
  p.samples(track(20, 0.5));            // up to 0.69 s
  p.frame(0.1, 16);
  assert.equal(p.stock.active, true);   // 0.515 s: not yet
  p.frame(0.1, 32);
  assert.equal(p.stock.active, false);
});
