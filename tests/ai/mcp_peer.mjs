// The MCP server against the official MCP client library (twin/web's pinned package): over
// standard input/output (`kr5sim --mcp --standalone`) and Streamable HTTP (`--mcp-http 0`).
// Exit 0 good, 1 bad, 77 Node's package missing.
//   node mcp_peer.mjs KR5SIM
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { check, Client, failures, StdioClientTransport, StreamableHTTPClientTransport, textOf } from './mcp_sdk.mjs';

const kr5sim = process.argv[2];

function folders() {
  const root = mkdtempSync(join(tmpdir(), 'kr5-mcp-peer-'));
  mkdirSync(join(root, 'state'));
  mkdirSync(join(root, 'work'));
  return root;
}

async function session(kind, client) {
  const listed = await client.listTools();
  check(listed.tools.length === 46, `${kind}: 46 tools, not ${listed.tools.length}`);

  // A tool that answers: its structured content passes the client's output-schema check.
  const status = await client.callTool({ name: 'machine_status', arguments: { machine: 'sandbox' } });
  check(!status.isError && status.structuredContent, `${kind}: machine_status answers: ${textOf(status)}`);

  // A call the dispatcher refuses is a tool result marked as an error, with the dispatcher's text.
  const failed = await client.callTool({ name: 'program_check', arguments: { file: '/nonexistent-kr5/part.nc' } });
  check(failed.isError === true, `${kind}: a refused call is marked isError`);
  check(textOf(failed).includes('part.nc'), `${kind}: the refusal names the file: ${textOf(failed)}`);

  let code = 0;
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
  } catch (e) {
    code = e.code;
  }
  check(code === -32602, `${kind}: an unknown tool raises -32602, not ${code}`);

  const resources = (await client.listResources()).resources;
  check(resources.map((r) => r.uri).join() === 'ferrowvale://machine,ferrowvale://examples,ferrowvale://grbl-codes',
        `${kind}: the three resources`);
  for (const r of resources) {
    const got = await client.readResource({ uri: r.uri });
    check(got.contents[0].uri === r.uri && got.contents[0].text.length > 100, `${kind}: ${r.uri} reads`);
    check(got.contents[0].mimeType === r.mimeType, `${kind}: ${r.uri} keeps its type`);
  }

  const prompts = (await client.listPrompts()).prompts;
  check(prompts.map((p) => p.name).join() === 'verify-program,prepare-machine,explain-alarm', `${kind}: the three prompts`);
  for (const p of prompts) {
    const got = await client.getPrompt({ name: p.name, arguments: p.name === 'verify-program' ? { gcode: 'G0 X1' } : {} });
    check(got.messages[0].role === 'user' && got.messages[0].content.text.length > 50, `${kind}: prompt ${p.name}`);
  }

  // A cancelled call: the client gives up on it and the connection carries on.
  const ac = new AbortController();
  const pending = client.callTool({ name: 'machine_status', arguments: { machine: 'sandbox-peer' } }, undefined,
                                  { signal: ac.signal });
  ac.abort('the test cancels it');
  let aborted = false;
  try {
    await pending;
  } catch {
    aborted = true;
  }
  check(aborted, `${kind}: the cancelled call is given up`);
  await client.ping();
}

async function overStdio() {
  const root = folders();
  const transport = new StdioClientTransport({
    command: kr5sim,
    args: ['--mcp', '--standalone', '--workdir', join(root, 'work')],
    env: { ...process.env, FERROWVALE_STATE_DIR: join(root, 'state') },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'kr5-peer', version: '1.0.0' });
  await client.connect(transport);
  check(client.getServerVersion()?.name === 'ferrowvale', 'stdio: serverInfo');
  await session('stdio', client);
  await client.close();
  rmSync(root, { recursive: true, force: true });
}

async function overHttp() {
  const root = folders();
  const token = randomBytes(16).toString('hex');
  const server = spawn(kr5sim, ['--mcp', '--mcp-http', '0', '--workdir', join(root, 'work')], {
    env: { ...process.env, FERROWVALE_STATE_DIR: join(root, 'state'), FERROWVALE_MCP_TOKEN: token },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /mcp-port (\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    setTimeout(() => reject(new Error('no "mcp-port" line')), 30000);
  });
  const url = new URL(`http://127.0.0.1:${port}/mcp`);
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
  const client = new Client({ name: 'kr5-peer', version: '1.0.0' });
  await client.connect(transport);
  const id = transport.sessionId;
  check(/^[0-9a-f]{32}$/.test(id || ''), `http: a session id, not ${id}`);
  await session('http', client);
  await transport.terminateSession();
  const after = await fetch(url, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Mcp-Session-Id': id, 'Content-Type': 'application/json' },
    body: '{"jsonrpc":"2.0","id":1,"method":"ping"}',
  });
  check(after.status === 404, `http: the ended session is unknown, not ${after.status}`);
  await client.close();
  server.kill('SIGINT');
  check((await exited) === 0, 'http: Ctrl-C ends the server with 0');
  rmSync(root, { recursive: true, force: true });
}

try {
  await overStdio();
  await overHttp();
} catch (e) {
  check(false, e.stack || e);
}
process.exit(failures ? 1 : 0);
