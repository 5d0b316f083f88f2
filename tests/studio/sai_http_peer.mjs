// The twin host's local endpoint as an outside MCP client meets it once the window's AI switch
// opened it: node sai_http_peer.mjs URL TOKEN. The right bearer lists the tools; a wrong one is
// refused with 401. Exits 77 without twin/web's packages.
import { check, Client, failures, StreamableHTTPClientTransport } from '../ai/mcp_sdk.mjs';

const [url, token] = process.argv.slice(2);
try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kr5-switch-peer', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  check(tools.length > 0, `the endpoint lists tools, not ${tools.length}`);
  await client.close();
  const wrong = await fetch(url, {
    method: 'POST',
    headers: { Authorization: 'Bearer 00000000000000000000000000000000', 'Content-Type': 'application/json',
               Accept: 'application/json, text/event-stream' },
    body: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}',
  });
  check(wrong.status === 401, `a wrong token gets 401, not ${wrong.status}`);
} catch (e) {
  check(false, e.stack || e);
}
process.exit(failures ? 1 : 0);
