// The panels' lines drawn from a state message, the listing's marks and the drag chains' links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { powerLamps, ferrLine, spindleLine, shadowLines, listingMarks, chainLinks, playTimeline, jobLine, consoleLines } from '../../twin/web/app.js';

test('power-line lamps, following errors and the spindle line; nothing without the groups', () => {
  const s = {
    drives: { km1: 1, bus: 0, state: ['ready', 'ready', 'alarm'], ferr_um: [1.5, 0, 12.25], ferr_max_um: [3, 0.5, 40] },
    spindle: { vfd: 'run', mains: 1, run: 1, pump: 0, rpm: 12000, amps: 1.25, load: 37 },
  };
  assert.equal(powerLamps(s), 'KM1●  bus○  VFD●  run●  pump○');
  assert.equal(ferrLine(s), 'Following error (max): X 0.0015 mm (0.0030 mm)  Y 0.0000 mm (0.0005 mm)  Z 0.0123 mm (0.0400 mm)');
  assert.equal(spindleLine(s), 'Spindle drive run: 12000 rpm, 1.25 A, load 37%');
  assert.equal(powerLamps({}), '');
  assert.equal(ferrLine({}), '');
  assert.equal(spindleLine({}), '');
});

test('the shadow line: link, deviation, lag, the guard holding lines, the prediction; notes as text', () => {
  const sh = {
    host: 'mill.local', link: 1, state: 'Run', dev: 0.0123, dev_max: 0.05, lag_ms: 42, age: 0.3, lines: 1, mismatch: 2,
    note: '<b>late</b>', settings: '$110', settings_diff: 1, ident: '', ident_diff: 0,
    guard: { on: 1, held: 1, held_lines: 3, checked: 10, stops: 1, msg: '' }, predict: { state: 'running', s: 120, progress: 30, real: 28.5, msg: '' },
  };
  assert.deepEqual(shadowLines(sh), [
    'Following mill.local: linked, Run · deviation 0.012 mm (max 0.050 mm) · lag 42 ms, data 0.3 s old · 1 line, 2 mismatches',
    'settings differ: $110 · <b>late</b>',
    'Guard on: 10 checked, 1 stop · holding 3 lines',
    'Prediction running: 30.0 s of 120.0 s, the real run at 28.5 s',
  ]);
  const quiet = shadowLines({ ...sh, link: 0, settings_diff: 0, note: '', guard: { on: 0 }, predict: { state: 'off' } });
  assert.equal(quiet.length, 2);
  assert.match(quiet[0], /: no link, /);
  assert.equal(quiet[1], 'Guard off');
});

test('the listing marks error lines with their text over the check\'s findings', () => {
  const marks = listingMarks({ errs: [[3, 20], [7, 99], [0, 1]] }, [{ line: 3, text: 'arc' }, { line: 5, text: 'too deep' }], { errors: { 20: 'Unsupported command' } });
  assert.deepEqual([...marks.entries()].sort((a, b) => a[0] - b[0]), [
    [3, { kind: 'err', text: 'error:20 Unsupported command' }],
    [5, { kind: 'issue', text: 'too deep' }],
    [7, { kind: 'err', text: 'error:99' }],
  ]);
  assert.equal(listingMarks(undefined, undefined, undefined).size, 0);
});

test('a drag chain runs from its fixed end round its bend to the moving end', () => {
  const c = { h: 22, w: 42, pitch: 20, R: 38, L: 400, fixed: 150, y: 204.5, z: 340, lift: 1, fill: 0.85, loop_sign: -1 };
  for (const end of [-100, 40, 180]) {
    const m = chainLinks(c, true, end);
    assert.equal(m.length, 16 * 20);
    const at = (i) => ({ p: m[16 * i + 3] * 1000, z: m[16 * i + 11] * 1000 });
    const b = (end + 150 - (400 - Math.PI * 38)) / 2, D = b >= 150 ? 1 : -1;
    assert.ok(Math.abs(at(0).p - (150 + 10 * D)) < 1e-3, 'first link beside the fixed end');
    assert.ok(Math.abs(at(0).z - 352) < 1e-3, 'lower run');
    assert.ok(Math.abs(at(19).p - (end + 10 * D)) < 1e-3, 'last link beside the moving end at ' + end);
    assert.ok(Math.abs(at(19).z - (352 + 76)) < 1e-3, 'upper run');
    for (let i = 0; i < 20; i++) assert.ok(Math.abs(m[16 * i + 7] - 0.2045) < 1e-6);
  }
  const y = chainLinks({ ...c, x: -169 }, false, 0);
  assert.ok(Math.abs(y[3] + 0.169) < 1e-6 && Math.abs(y[0] - 0.042) < 1e-6, 'chain Y: across X, width along X');
  assert.equal(chainLinks({ L: 0 }, true, 0).length, 0);
});

test('the recording player\'s timeline reads as the page\'s own; a live state keeps its', () => {
  const played = { t: 1.25, epoch: 3, play: { end: 12.5, running: 1, speed: 2 } };
  assert.deepEqual(playTimeline(played), { replay: 1, t: 1.25, end: 12.5, playing: true, speed: 2, epoch: 3 });
  const own = { replay: 0 };
  assert.equal(playTimeline({ t: 0, play: own }), own);
});

test('the job line counts file lines with the program\'s own text, else code lines', () => {
  // Seventeen code lines in a file of 22: the last one, answered, is file line 20.
  const text = ['(a)', 'G21', ''].concat(Array.from({ length: 15 }, (_, i) => 'G1 X' + i), ['(b)', 'M2', '', '(c)', '']).join('\n');
  const job = { name: 'p.nc', prog: 5, lines: 17, acked: 17, line: 20 };
  assert.equal(jobLine(job, { prog: 5, text }), 'p.nc: line 20 of 22');
  assert.equal(jobLine(job, { prog: 4, text }), 'p.nc: line 17 of 17', 'another program\'s text');
  assert.equal(jobLine(job, null), 'p.nc: line 17 of 17');
  assert.equal(jobLine({ lines: 0 }, null), 'No program loaded');
  assert.equal(jobLine(undefined, null), 'No program loaded');
});

test('the console leaves out the controller\'s empty messages, and keeps every other line', () => {
  assert.deepEqual(consoleLines(['[MSG:]', 'ok', '[MSG: ]', '[MSG:Homed]', '[MSG:]x', 7]), ['ok', '[MSG:Homed]', '[MSG:]x', '7']);
  assert.deepEqual(consoleLines(undefined), []);
});
