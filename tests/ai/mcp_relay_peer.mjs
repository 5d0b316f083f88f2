// The relay `kr5sim --mcp` against the official MCP client library (twin/web's pinned package): the
// client talks through the relay to a twin host, the host is killed during a call, and the same
// session goes on with a new host. The host is quit at the end (by its pid when it will not).
// Exit 0 good, 1 bad, 77 Node's package missing.
//   node mcp_relay_peer.mjs KR5SIM
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { check, Client, failures, StdioClientTransport, textOf } from './mcp_sdk.mjs';

const kr5sim = process.argv[2];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const root = mkdtempSync(join(tmpdir(), 'kr5-relay-peer-'));
const state = join(root, 'state');
mkdirSync(state);
mkdirSync(join(root, 'work'));
const hostFile = join(state, 'host.json');
const readHost = () => {
  try {
    return JSON.parse(readFileSync(hostFile, 'utf8'));
  } catch {
    return null;
  }
};
const seen = new Set();

// The processes started with this test's state folder (the relay, its hosts, their twins).
function stateProcs() {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    let env = '';
    try {
      env = readFileSync(`/proc/${name}/environ`, 'latin1');
    } catch {
      continue;
    }
    if (env.includes(`FERROWVALE_STATE_DIR=${state}\0`)) pids.push(Number(name));
  }
  return pids;
}

// One admin line to the host named in host.json; its answer.
function admin(host, line) {
  return new Promise((resolve) => {
    const sock = connect(host.port, '127.0.0.1');
    let got = '';
    const lines = [];
    sock.on('data', (d) => {
      got += d;
      let nl;
      while ((nl = got.indexOf('\n')) >= 0) {
        lines.push(got.slice(0, nl));
        got = got.slice(nl + 1);
        if (lines.length === 1) sock.write(line + '\n');
        if (lines.length === 2) {
          sock.end();
          resolve(lines[1]);
        }
      }
    });
    sock.on('error', () => resolve(''));
    sock.on('close', () => resolve(lines[1] || ''));
    sock.write(JSON.stringify({ kr5host: 1, token: host.token, role: 'admin', client: 'relay peer' }) + '\n');
  });
}

async function run() {
  const transport = new StdioClientTransport({
    command: kr5sim,
    args: ['--mcp', '--workdir', join(root, 'work')],
    env: { ...process.env, FERROWVALE_STATE_DIR: state, FERROWVALE_LOGDIR: join(root, 'logs') },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'kr5-relay-peer', version: '1.0.0' });
  await client.connect(transport);
  check(client.getServerVersion()?.name === 'ferrowvale', 'serverInfo through the relay');
  const first = readHost();
  check(first && alive(first.pid), 'a host runs');
  seen.add(first.pid);

  const listed = await client.listTools();
  check(listed.tools.length === 46, `46 tools through the relay, not ${listed.tools.length}`);
  const status = await client.callTool({ name: 'machine_status', arguments: { machine: 'sandbox' } });
  check(!status.isError && status.structuredContent, `machine_status answers: ${textOf(status)}`);

  // A call in flight when the host dies gets the relay's error; the next one a new host. The host
  // dies once it has the call, i.e. once it starts the new machine's twin: killed before the relay
  // had written the call, the relay would rightly send it to the next host.
  const before = new Set(stateProcs());
  const inFlight = client.callTool({ name: 'machine_status', arguments: { machine: 'sandbox-other' } });
  let started = false;
  const isTwin = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').includes('--lockstep');
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 12000 && !(started = stateProcs().some((pid) => !before.has(pid) && isTwin(pid))); i++)
    await sleep(5);
  check(started, 'the host starts a twin for the call in flight');
  process.kill(first.pid, 'SIGKILL');
  let code = 0;
  try {
    await inFlight;
  } catch (e) {
    code = e.code;
  }
  check(code === -32000, `the call in flight fails with -32000, not ${code}`);
  const again = await client.callTool({ name: 'machine_status', arguments: { machine: 'sandbox' } });
  check(!again.isError && again.structuredContent, `machine_status answers after the host went: ${textOf(again)}`);
  check(/the twin host went away; starting it again/.test(stderr), 'the relay says the host went away');
  const second = readHost();
  check(second && second.pid !== first.pid && alive(second.pid), 'a new host runs');
  if (second) seen.add(second.pid);

  await client.close();
  await sleep(500);
  check(second && alive(second.pid), 'the host stays when the client ends');
}

try {
  await run();
} catch (e) {
  check(false, e.stack || e);
}
const host = readHost();
if (host && alive(host.pid)) {
  seen.add(host.pid);
  const answer = await admin(host, '{"cmd":"quit","why":"the relay peer test ended"}');
  check(answer === '{"ok":true}', `the host quits: ${answer}`);
}
for (const pid of seen) {
  for (let i = 0; i < 300 && alive(pid); i++) await sleep(100);
  if (alive(pid)) {
    process.kill(pid, 'SIGKILL');
    check(false, `host ${pid} did not end`);
  }
}
// What the killed host left (a twin it was starting) ends by its pid, found by its environment.
for (const pid of stateProcs()) process.kill(pid, 'SIGTERM');
rmSync(root, { recursive: true, force: true });
process.exit(failures ? 1 : 0);
