// Drives `kr5sim --ws PORT` as browsers would, with the published WebSocket client (twin/web:
// npm ci): the address and token it prints, the first publication's messages in their order,
// about 30 states a wall second with rising time, a foreign Origin and a missing token turned
// away, a ninth client closed while the eight go on, and a job loaded and started from a browser. Exit 0 good, 1 bad, 77 client not installed.
//   node browser_peer.js KR5SIM
'use strict';
const { spawn } = require('child_process');
const net = require('net');
const path = require('path');

let WebSocket;
try {
  WebSocket = require(path.join(__dirname, '../../twin/web/node_modules/ws'));
} catch (e) {
  process.stderr.write('browser_peer: ws is not installed (cd twin/web && npm ci)\n');
  process.exit(77);
}

let child;
function fail(why) {
  process.stderr.write('browser_peer: ' + why + '\n');
  if (child) child.kill('SIGKILL');
  process.exit(1);
}
setTimeout(() => fail('took longer than 60 s'), 60000).unref();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// A client that keeps every text message's parsed form; `opened` settles when it is in or out.
function client(url, options) {
  const ws = new WebSocket(url, options);
  const c = { ws, msgs: [], closed: false, refused: null };
  c.opened = new Promise((resolve) => {
    ws.on('open', () => resolve(true));
    ws.on('unexpected-response', (req, res) => {
      c.refused = res.statusCode;
      resolve(false);
    });
    ws.on('error', () => resolve(false));
  });
  ws.on('message', (data, binary) => {
    if (!binary) c.msgs.push(JSON.parse(data.toString()));
  });
  ws.on('close', () => { c.closed = true; });
  return c;
}

const states = (c) => c.msgs.filter((m) => m.type === 'state');

async function main() {
  const port = await freePort();
  child = spawn(process.argv[2], ['--ws', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const token = await new Promise((resolve) => {
    child.stderr.on('data', (d) => {
      err += d.toString();
      const m = err.match(/http:\/\/127\.0\.0\.1:(\d+)\/twin\/web\/\?token=([0-9a-f]{32})/);
      if (m) resolve(m[2]);
    });
    child.on('exit', (code) => fail('kr5sim ended with ' + code + ':\n' + err));
  });
  const url = `ws://127.0.0.1:${port}/twin/ws`;

  const first = client(`${url}?token=${token}`);
  if (!(await first.opened)) fail('the first client was not let in');
  await sleep(300);
  const order = first.msgs.map((m) => m.type).filter((t) => t !== 'out');
  const want = ['state', 'locale', 'texts', 'curves', 'preview', 'program'];
  if (want.some((t, i) => order[i] !== t)) fail('first publication: ' + order.slice(0, 8).join(' '));

  const before = states(first).length;
  await sleep(1000);
  const during = states(first).slice(before);
  if (during.length < 20 || during.length > 40) fail(during.length + ' states in a wall second');
  for (let i = 1; i < during.length; i++)
    if (!(during[i].t >= during[i - 1].t)) fail('t fell from ' + during[i - 1].t + ' to ' + during[i].t);
  if (!(during[during.length - 1].t > during[0].t)) fail('t did not rise');

  const foreign = client(`${url}?token=${token}`, { origin: 'http://evil.example' });
  if ((await foreign.opened) || foreign.refused !== 403) fail('a foreign Origin got in (' + foreign.refused + ')');
  const bare = client(url);
  if (!(await bare.opened)) fail('a client without its token was not even upgraded');
  bare.ws.send(JSON.stringify({ job_start: 1 }));
  await sleep(300);
  if (!bare.closed || bare.msgs.length) fail('a client without the token was not closed');
  const late = client(url);
  if (!(await late.opened)) fail('the token as first message: not upgraded');
  late.ws.send(JSON.stringify({ token }));
  await sleep(300);
  if (late.closed || !states(late).length) fail('the token as first message was not taken');

  const more = [];
  for (let i = 0; i < 6; i++) {
    const c = client(`${url}?token=${token}`);
    if (!(await c.opened)) fail('client ' + (i + 3) + ' was not let in');
    more.push(c);
  }
  const ninth = client(`${url}?token=${token}`);
  if (await ninth.opened) fail('a ninth client got in');
  const eight = [first, late, ...more];
  const counts = eight.map((c) => states(c).length);
  await sleep(500);
  eight.forEach((c, i) => {
    if (c.closed || states(c).length <= counts[i]) fail('client ' + (i + 1) + ' stopped getting states');
  });
  if (first.closed) fail('the first client was disturbed');

  // A job from the browser: the controller starts in alarm until it is homed (quickly, at 50
  // times real time); then the program message brings the loaded text and a state after it the
  // job running.
  const last = () => states(first)[states(first).length - 1];
  first.ws.send(JSON.stringify({ factor: 50 }));
  first.ws.send(JSON.stringify({ line: '$H' }));
  for (let i = 0; i < 200 && last().state !== 'Idle'; i++) await sleep(50);
  if (last().state !== 'Idle') fail('not idle after homing: ' + last().state);
  first.ws.send(JSON.stringify({ factor: 1 }));
  const mark = first.msgs.length;
  const text = 'G1 X-5 F100\n';
  first.ws.send(JSON.stringify({ job_load: text }));
  first.ws.send(JSON.stringify({ job_start: 1 }));
  await sleep(500);
  const after = first.msgs.slice(mark);
  const prog = after.findIndex((m) => m.type === 'program');
  if (prog < 0 || after[prog].text !== text) fail('no program message with the job: ' + JSON.stringify(after[prog]));
  const run = after.slice(prog).find((m) => m.type === 'state');
  if (!run || run.job.running !== 1 || run.state !== 'Run') fail('the job is not running: ' + JSON.stringify(run));
  const errors = after.filter((m) => m.type === 'out').flatMap((m) => m.lines).filter((l) => /^(error|ALARM):/.test(l));
  if (errors.length) fail('the job was refused: ' + errors.join(' '));
  eight.forEach((c) => c.ws.close());
  // A sanitized twin reports on its way out: its report fails the test, whatever its status.
  child.removeAllListeners('exit');
  const ended = new Promise((resolve) => child.on('close', resolve));
  child.kill('SIGTERM');
  await ended;
  const report = err.search(/ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer/);
  if (report >= 0) fail('kr5sim reported a problem:\n' + err.slice(err.lastIndexOf('\n', report) + 1));
  process.stdout.write(JSON.stringify({ ok: true, states_per_second: during.length }) + '\n');
  process.exit(0);
}

main().catch((e) => fail(String(e && e.stack)));
