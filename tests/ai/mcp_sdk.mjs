// The official MCP client library from twin/web's pinned packages, and the checks the peer scripts
// share. Exits 77 when the package is missing (cd twin/web && npm ci).
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const sdk = join(here, '../../twin/web/node_modules/@modelcontextprotocol/sdk/dist/esm/client');
if (!existsSync(join(sdk, 'index.js'))) {
  console.error('twin/web packages missing (cd twin/web && npm ci)');
  process.exit(77);
}
export const { Client } = await import(join(sdk, 'index.js'));
export const { StdioClientTransport } = await import(join(sdk, 'stdio.js'));
export const { StreamableHTTPClientTransport } = await import(join(sdk, 'streamableHttp.js'));

export let failures = 0;
export function check(ok, what) {
  if (!ok) {
    failures++;
    console.error('FAILED: ' + what);
  }
}
export const textOf = (r) => (r.content || []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');
