// Recordings read in the browser, on files written by the MCAP package.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { McapWriter, TempBuffer } from '../../twin/web/node_modules/@mcap/core/dist/esm/index.js';
import { readMcap, McapPlayback } from '../../twin/web/mcap.js';

async function recording(messages, options = {}) {
  const buf = new TempBuffer();
  const w = new McapWriter({ writable: buf, ...options });
  await w.start({ profile: '', library: 'test' });
  const channels = {};
  for (const [topic] of messages)
    if (channels[topic] === undefined) channels[topic] = await w.registerChannel({ topic, schemaId: 0, messageEncoding: 'json', metadata: new Map() });
  let seq = 0;
  for (const [topic, t, body] of messages) {
    const ns = BigInt(Math.round(t * 1e9));
    await w.addMessage({ channelId: channels[topic], sequence: seq++, logTime: ns, publishTime: ns, data: new TextEncoder().encode(JSON.stringify(body)) });
  }
  await w.end();
  return new Uint8Array(buf.get());
}

const RUN = [
  ['/ui/state', 0.5, { state: 'Idle', pos: [1, 2, 3] }],
  ['/machine', 0.6, { pos: [4, 5, 6], feed: 100 }],
  ['/serial/out', 0.7, { line: 'ok' }],
  ['/events', 0.8, { text: 'homed' }],
  ['/ui/state', 1.5, { state: 'Run', pos: [7, 8, 9] }],
];

test('a recording gives its frames, samples and console lines, chunked or not', async () => {
  for (const useChunks of [true, false]) {
    const r = readMcap(await recording(RUN, { useChunks }));
    assert.deepEqual(r.frames.map((f) => [f.t, f.state.state, f.state.type]), [[0.5, 'Idle', 'state'], [1.5, 'Run', 'state']]);
    assert.deepEqual(r.samples, [{ t: 0.6, x: 4, y: 5, z: 6, feed: 100 }]);
    assert.deepEqual(r.lines.map((l) => l.text), ['ok', ':: homed']);
  }
});

test('playback follows the wall clock, at most 0.1 s a frame, and stops at the end', async () => {
  const p = new McapPlayback(readMcap(await recording(RUN)));
  assert.equal(p.advance(0).state.state, 'Idle');
  p.setSpeed(10);
  assert.ok(Math.abs(p.advance(5).t - 1.5) < 1e-9);   // 0.1 s × 10
  assert.equal(p.advance(0).state.state, 'Run');
  assert.equal(p.playing, false);
  p.seek(0.65);
  p.setSpeed(1);
  p.play(true);
  assert.deepEqual(p.advance(0.1).lines, ['ok']);   // the lines before the seek are not repeated
});

test('files that are not recordings, or hold no UI frames, are refused with the reason', async () => {
  const ok = await recording(RUN);
  const noMagic = ok.slice();
  noMagic[1] = 0x4e;
  assert.throws(() => readMcap(noMagic), { message: 'Not an MCAP file' });
  assert.throws(() => readMcap(new Uint8Array(3)), { message: 'Not an MCAP file' });
  const none = await recording(RUN.filter(([t]) => t !== '/ui/state'));
  assert.throws(() => readMcap(none), { message: 'This recording has no UI frames (/ui/state): record it with kr5sim --mcap' });
});

test('a record longer than the file ends the reading', async () => {
  const bytes = await recording(RUN, { useChunks: false });
  // Cut the file inside the second state: the first is kept, nothing throws.
  const at = Buffer.from(bytes).lastIndexOf(Buffer.from('"Run"'));
  const r = readMcap(bytes.slice(0, at));
  assert.deepEqual(r.frames.map((f) => f.state.state), ['Idle']);
  // A length field far past the end.
  const huge = bytes.slice();
  new DataView(huge.buffer).setBigUint64(9, 1n << 40n, true);
  assert.throws(() => readMcap(huge), { message: /no UI frames/ });
});
