// The Claude Desktop file as a client reads it: node sai_claude_peer.mjs FILE starts the server
// that mcpServers.ferrowvale names, over standard input/output, and lists its tools. Exits 77
// without twin/web's packages.
import { readFileSync } from 'node:fs';
import { check, Client, failures, StdioClientTransport } from '../ai/mcp_sdk.mjs';

try {
  const entry = JSON.parse(readFileSync(process.argv[2], 'utf8')).mcpServers.ferrowvale;
  check(entry && Array.isArray(entry.args), 'the file names the server ferrowvale with its arguments');
  const transport = new StdioClientTransport({ command: entry.command, args: entry.args, env: process.env, stderr: 'ignore' });
  const client = new Client({ name: 'kr5-claude-peer', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  check(tools.length > 0, `the server lists tools, not ${tools.length}`);
  await client.close();
} catch (e) {
  check(false, e.stack || e);
}
process.exit(failures ? 1 : 0);
