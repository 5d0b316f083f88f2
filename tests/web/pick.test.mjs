// What a click shows: a workpiece cell (where, how high, which line cut it, against the
// comparison part) or else the nearest trail point within 10 pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DrawnStock, pickCell, pickTrail } from '../../twin/web/app.js';

const PROG = 3;
const tag = (prog, line) => ((prog << 21) | line) >>> 0;

// Two cells of 1 mm at machine (10, 20) … (12, 21), bottom at Z −5, 10 mm high: the first cut
// by line 7 of the loaded program, the second by another program; deviations in µm.
function stock(dev) {
  const s = new DrawnStock();
  const u16 = (...v) => new Uint8Array(new Uint16Array(v).buffer);
  const u32 = (...v) => new Uint8Array(new Uint32Array(v).buffer);
  const d = dev ? new Uint8Array(new Int16Array(dev).buffer) : undefined;
  s.apply({ active: 1, all: 1, t: 0, nx: 2, ny: 1, u0: -1, v0: -0.5, res: 1, fres: 1, at: [11, 20.5], angle: 0, z: -5, height: 10,
    blocks: [{ i: 0, j: 0, w: 2, h: 1, t: u16(32767, 65534), l: u32(tag(PROG, 7), tag(PROG + 1, 9)), d }] });
  return s;
}

test('a cell shows where it is, its top, the line that last cut it and selects it in the listing', () => {
  const s = stock();
  const a = pickCell(s, 10.5, 20.5, PROG);
  assert.deepEqual(a.lines, ['X 10.500  Y 20.500  Z 0.000', 'Line 7']);
  assert.equal(a.select, 7);
  const b = pickCell(s, 11.5, 20.5, PROG);
  assert.equal(b.lines[1], 'Line 9');
  assert.equal(b.select, 0, 'another program\'s line is not selected');
  s.line[0] = 0;
  assert.equal(pickCell(s, 10.5, 20.5, PROG).lines[1], 'Not cut here yet');
  assert.equal(pickCell(s, 9.5, 20.5, PROG), null, 'off the grid');
  s.top[1] = s.bottom[1];
  assert.equal(pickCell(s, 11.5, 20.5, PROG), null, 'an empty cell');
});

test('against the comparison part: gouged, stock left or within the 20 µm tolerance', () => {
  const s = stock([-35, 5, 0, 40]);
  assert.equal(pickCell(s, 10.5, 20.5, PROG).lines[2], 'gouged 0.035 mm');
  assert.equal(pickCell(s, 11.5, 20.5, PROG).lines[2], '0.040 mm stock left');
  s.dev[3] = 20;
  assert.equal(pickCell(s, 11.5, 20.5, PROG).lines[2], 'within ±0.020 mm');
  assert.equal(stock().dev, null);
  assert.equal(pickCell(stock(), 10.5, 20.5, PROG).lines.length, 2, 'no part, no deviation line');
});

test('else the trail point nearest the pointer within 10 pixels', () => {
  const pts = [{ x: 1, y: 2, z: 3, feed: 500, force: 12.5, tag: tag(PROG, 4) }, { x: 5, y: 0, z: 0, feed: 0, force: 0, tag: 0 }, { x: 50, y: 0, z: 0, tag: 0 }];
  const screen = (p) => (p.x === 50 ? null : [p.x * 10, p.y * 10]);   // the third is behind the camera
  const a = pickTrail(pts, screen, 14, 22, PROG);
  assert.deepEqual(a.lines, ['X 1.000  Y 2.000  Z 3.000', 'Feed 500 mm/min', 'Force 12.5 N', 'Line 4']);
  assert.equal(a.select, 4);
  assert.equal(pickTrail(pts, screen, 46, 2, PROG).point, pts[1]);
  assert.equal(pickTrail(pts, screen, 61, 0, PROG), null, '11 pixels away');
  assert.equal(pickTrail(pts, screen, 500, 0, PROG), null);
});
