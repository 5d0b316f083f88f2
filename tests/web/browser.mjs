// The browser view in headless chromium (playwright-core driving the system's chromium) against
// one `kr5sim --ws PORT`, reached through a loopback relay this script can cut and bring back.
// One twin, one browser, every check in one session. Exit 0 good, 1 bad, 77 tools missing.
//   node browser.mjs KR5SIM
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.join(here, '../../twin/web');
let chromium, McapWriter, TempBuffer;
try {
  ({ chromium } = await import(path.join(web, 'node_modules/playwright-core/index.mjs')));
  ({ McapWriter, TempBuffer } = await import(path.join(web, 'node_modules/@mcap/core/dist/esm/index.js')));
} catch {
  process.stderr.write('browser: playwright-core is not installed (cd twin/web && npm ci)\n');
  process.exit(77);
}
let browserPath = process.env.KR5_CHROMIUM || '';
for (const name of ['chromium', 'chromium-browser']) {
  if (browserPath) break;
  try {
    browserPath = execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
  } catch { /* not there */ }
}
if (!browserPath) {
  process.stderr.write('browser: chromium is not installed (scripts/install-deps.sh)\n');
  process.exit(77);
}

let twin, browser;
async function fail(why) {
  process.stderr.write('browser: ' + why + '\n');
  if (twin) twin.removeAllListeners('exit').kill('SIGKILL');
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
setTimeout(() => fail('took longer than 330 s'), 330000).unref();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, f, ms = 20000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (await f()) return;
  await fail('waited in vain for ' + what);
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// A relay on its own port: the page knows the twin only by this port, so closing the relay is
// the twin going away, and opening it again is the twin coming back.
function relay(port, target) {
  const sockets = new Set();
  let server = null;
  const open = () => new Promise((resolve) => {
    server = net.createServer((c) => {
      const t = net.connect(target, '127.0.0.1');
      sockets.add(c).add(t);
      c.pipe(t).pipe(c);
      const end = () => { c.destroy(); t.destroy(); sockets.delete(c); sockets.delete(t); };
      c.on('error', end).on('close', end);
      t.on('error', end).on('close', end);
    });
    server.listen(port, '127.0.0.1', resolve);
  });
  const close = () => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    sockets.clear();
    server.close(() => resolve());
  });
  return { open, close };
}

// The smallest GLB: one node, "frame", and no Z_slide.
function glbWithoutSlide() {
  let json = JSON.stringify({ asset: { version: '2.0' }, scene: 0, scenes: [{ nodes: [0] }], nodes: [{ name: 'frame' }] });
  while (json.length % 4) json += ' ';
  const b = Buffer.alloc(20 + json.length);
  b.write('glTF', 0);
  b.writeUInt32LE(2, 4);
  b.writeUInt32LE(b.length, 8);
  b.writeUInt32LE(json.length, 12);
  b.write('JSON', 16);
  b.write(json, 20);
  return b;
}

async function recording() {
  const buf = new TempBuffer();
  const w = new McapWriter({ writable: buf });
  await w.start({ profile: '', library: 'browser test' });
  const ch = await w.registerChannel({ topic: '/ui/state', schemaId: 0, messageEncoding: 'json', metadata: new Map() });
  for (let i = 0; i < 3; i++) {
    const t = BigInt(i) * 500000000n;
    const state = { state: 'Idle', pos: [100, 75, -40], mpos: [0, 0, 0], wpos: [0, 0, 0], homed: 7 };
    await w.addMessage({ channelId: ch, sequence: i, logTime: t, publishTime: t, data: Buffer.from(JSON.stringify(state)) });
  }
  await w.end();
  return Buffer.from(buf.get());
}

// The variance of the 3D view's pixels in a screenshot: a blank view has none.
async function pixelVariance(page) {
  await sleep(500);
  const shot = (await page.locator('#view3d canvas').screenshot()).toString('base64');
  return page.evaluate(async (png) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + png;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let s = 0, s2 = 0;
    const n = d.length / 4;
    for (let i = 0; i < d.length; i += 4) {
      const v = (d[i] + d[i + 1] + d[i + 2]) / 3;
      s += v;
      s2 += v * v;
    }
    return s2 / n - (s / n) ** 2;
  }, shot);
}

const NOT_CONNECTED = 'Not connected (simulation not running? Retrying every second)';

async function main() {
  const port = await freePort(), front = await freePort();
  twin = spawn(process.argv[2], ['--ws', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const token = await new Promise((resolve) => {
    twin.stderr.on('data', (d) => {
      err += d.toString();
      const m = err.match(/\/twin\/web\/\?token=([0-9a-f]{32})/);
      if (m) resolve(m[1]);
    });
    twin.on('exit', (code) => fail('kr5sim ended with ' + code + ':\n' + err));
  });
  const gate = relay(front, port);
  await gate.open();
  const base = `http://127.0.0.1:${front}/twin/web/?token=${token}`;

  // WebGL through ANGLE's SwiftShader, WebGPU through SwiftShader's Vulkan: both in software.
  browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist',
    '--enable-unsafe-webgpu', '--enable-features=Vulkan', '--use-vulkan=swiftshader', '--use-webgpu-adapter=swiftshader'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  // Every message the page sends and every socket it opens, seen from inside the page.
  await context.addInitScript(() => {
    window.__sent = [];
    window.__sockets = 0;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...a) {
        super(...a);
        window.__sockets++;
      }
      send(data) {
        window.__sent.push(String(data));
        return super.send(data);
      }
      // The twin does not report soft limits yet: with __soft set the states say they are on.
      set onmessage(f) {
        super.onmessage = (ev) => {
          if (window.__soft && typeof ev.data === 'string' && ev.data.startsWith('{"type":"state"')) {
            const m = JSON.parse(ev.data);
            m.ctl.soft = 1;
            return f({ data: JSON.stringify(m) });
          }
          return f(ev);
        };
      }
    };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    // The example index comes with a later part of the program; a refused export is the
    // browser's own note of the answer the page shows.
    if (m.type() === 'error' && !/examples\/index\.json|\/export\//.test(m.location().url)) errors.push(m.text() + ' at ' + m.location().url);
  });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const sent = () => page.evaluate(() => window.__sent.map((s) => JSON.parse(s)));
  const consoleText = () => page.evaluate(() => document.getElementById('console').innerText);
  const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
  const last = () => page.evaluate(() => window.kr5 && window.kr5.last);
  async function sentAfter(n, what) {
    await until(what, async () => (await sent()).length > n, 5000);
    return (await sent()).slice(n);
  }

  // With "text" the page stays on JSON states: it never asks for binary frames.
  await page.goto(base + '&text');
  await until('a state with "text"', async () => (await last()) !== null && (await last()) !== undefined);
  if ((await sent()).some((m) => 'binary' in m)) await fail('"text" page asked for binary frames');

  await page.goto(base);
  await until('the connection', async () => (await sent()).length > 0);
  const first = (await sent())[0];
  if (JSON.stringify(first) !== '{"binary":2}') await fail('first message ' + JSON.stringify(first));
  await until('binary frames', () => page.evaluate(() => window.kr5.binFrames > 3));

  // The scene: the model loads, the canvas is not blank, nothing went wrong.
  const sceneUp = () => until('the 3D model', async () => (await page.evaluate(() => !!window.kr5.three)) && (await text('view-msg')) === '', 30000);
  await sceneUp();
  const variance = await pixelVariance(page);
  if (!(variance > 100)) await fail('the 3D view looks blank (pixel variance ' + variance + ')');
  if (errors.length) await fail('the page logged errors: ' + errors.join(' | '));

  // Home, fast.
  await page.selectOption('#factor', '50');
  let n = (await sent()).length;
  await page.click('#home');
  const home = await sentAfter(n, 'the home line');
  if (JSON.stringify(home[0]) !== '{"line":"$H"}') await fail('Home sent ' + JSON.stringify(home));
  await until('Idle after homing', async () => (await text('st-state')) === 'Idle' && (await text('st-homed')).startsWith('Homed: X Y Z'), 30000);
  await page.selectOption('#factor', '1');

  // Soft limits on, then jogging at the machine's home corner, the envelope's edge.
  await page.fill('#cmd', '$20=1');
  await page.press('#cmd', 'Enter');
  await page.evaluate(() => { window.__soft = true; });
  await until('soft limits', async () => (await last()).ctl.soft === 1);
  const at = await last();
  if (at.mpos[0] !== at.ctl.env_max[0]) await fail('not at the X edge after homing: ' + JSON.stringify([at.mpos, at.ctl.env_max]));
  n = (await sent()).length;
  await page.click('[data-jog="X+"]');
  const jog = await sentAfter(n, 'the jog line');
  if (JSON.stringify(jog[0]) !== '{"line":"$J=G91 G21 X10 F1500"}') await fail('jog sent ' + JSON.stringify(jog));
  await until('the jog to end', async () => (await last()).state === 'Idle');
  await page.check('#hold-jog');
  n = (await sent()).length;
  await page.hover('[data-jog="X+"]');
  await page.mouse.down();
  await sleep(200);
  if ((await sent()).length !== n) await fail('hold to jog at the edge sent ' + JSON.stringify((await sent()).slice(n)));
  await page.mouse.up();
  const stop = await sentAfter(n, 'the jog stop');
  if (JSON.stringify(stop) !== '[{"rt":"0x85"}]') await fail('release sent ' + JSON.stringify(stop));
  await page.uncheck('#hold-jog');

  // Export: refused without a workpiece, with the server's reason; then a blank, then the file.
  await page.click('#export');
  await until('the export refusal', async () => /:: Workpiece not exported: \S/.test(await consoleText()));
  const exp = requests.find((u) => u.includes('/export/'));
  if (!exp || !exp.endsWith(`/export/workpiece.stl?res=0&frame=program&token=${token}`)) await fail('export fetched ' + exp);
  await page.click('#setup-place');
  await until('the blank', async () => (await last()).setup.on === 1);
  const download = page.waitForEvent('download');
  await page.click('#export');
  await until('the export', async () => /:: Workpiece exported: kr5-workpiece-program\.stl \(\d+\.\d\d MB\)/.test(await consoleText()));
  if ((await download).suggestedFilename() !== 'kr5-workpiece-program.stl') await fail('saved as ' + (await download).suggestedFilename());
  if (errors.length) await fail('the page logged errors: ' + errors.join(' | '));

  // Picking: a click on the blank shows that cell; away from it, the nearest trail point.
  const pickAt = async (f) => {
    const [x, y] = await page.evaluate(f);
    await page.mouse.click(x, y);
  };
  await until('the drawn blank', () => page.evaluate(() => window.kr5.scene.playback.stock.active && window.kr5.three && window.kr5.three.stockGroup.children.length > 0));
  await pickAt(() => {
    const st = window.kr5.scene.playback.stock;
    return window.kr5.three.screenOf(st.at[0], st.at[1], st.z + st.height);
  });
  await until('the picked cell', async () => /^X \S+ {2}Y \S+ {2}Z \S+\nNot cut here yet$/.test(await text('pick')), 5000);
  await pickAt(() => {
    const st = window.kr5.scene.playback.stock;
    const far = window.kr5.scene.playback.trail.points.reduce((a, p) => (Math.hypot(p.x - st.at[0], p.y - st.at[1]) > Math.hypot(a.x - st.at[0], a.y - st.at[1]) ? p : a));
    return window.kr5.three.screenOf(far.x, far.y, far.z);
  });
  await until('the picked trail point', async () => /^X \S+ {2}Y \S+ {2}Z \S+\nFeed /.test(await text('pick')), 5000);

  // The twin goes away: the page says so, offers recordings after the third failure, keeps
  // trying, sends nothing meanwhile, and comes back by itself.
  await gate.close();
  await until('the lost connection', async () => (await text('conn')) === NOT_CONNECTED);
  const tries = await page.evaluate(() => window.__sockets);
  await until('the recording row', () => page.evaluate(() => !document.getElementById('replay-row').hidden), 10000);
  await until('more tries', async () => (await page.evaluate(() => window.__sockets)) >= tries + 2, 5000);
  n = (await sent()).length;
  await page.click('#home');
  await until('the note', async () => (await consoleText()).includes('(Not connected: nothing sent)'));
  if ((await sent()).length !== n) await fail('sent while not connected');
  await gate.open();
  await until('the connection back', async () => (await text('conn')).startsWith('Connected'), 10000);
  const again = (await sent()).slice(n);
  if (JSON.stringify(again[0]) !== '{"binary":2}') await fail('after reconnecting: ' + JSON.stringify(again));

  // A model without the reference tool's slide; a model that cannot be loaded.
  await page.route('**/out/web/kr5.glb', (r) => r.fulfill({ body: glbWithoutSlide(), contentType: 'model/gltf-binary' }));
  await page.reload();
  await until('the reference tool message', async () => (await consoleText()).includes('The reference tool was not found in the 3D model: the tool may be drawn in the wrong place'));
  await page.unroute('**/out/web/kr5.glb');
  await page.route('**/out/web/kr5.glb', (r) => r.fulfill({ status: 404, body: 'not found\n' }));
  await page.reload();
  await until('the model message', async () => (await text('view-msg')).startsWith('The 3D model could not be loaded: /out/web/kr5.glb: '));

  // Recordings in the page: a file that is none, then one that plays; the machine then takes
  // no commands.
  await page.setInputFiles('#replay-file', { name: 'bad.mcap', mimeType: 'application/octet-stream', buffer: Buffer.from('not a recording') });
  await until('the recording refusal', async () => (await consoleText()).includes('Cannot open bad.mcap: Not an MCAP file'));
  await page.setInputFiles('#replay-file', { name: 'run.mcap', mimeType: 'application/octet-stream', buffer: await recording() });
  await until('the playback', async () => (await text('conn')) === 'Playing back run.mcap');
  n = (await sent()).length;
  await page.click('#home');
  await until('the playback note', async () => (await consoleText()).includes('(Playing back a recording: no simulation, the machine takes no commands)'));
  if ((await sent()).length !== n) await fail('sent during playback');

  // The WebGPU renderer, asked for by the address, draws the same scene without falling back.
  await page.unroute('**/out/web/kr5.glb');
  errors.length = 0;
  await page.goto(base + '&render=webgpu');
  await sceneUp();
  const gpuVariance = await pixelVariance(page);
  if (!(gpuVariance > 100)) await fail('the WebGPU view looks blank (pixel variance ' + gpuVariance + ')');
  if ((await consoleText()).includes('WebGPU is not used')) await fail('no WebGPU: ' + (await consoleText()));
  if (errors.length) await fail('the WebGPU page logged errors: ' + errors.join(' | '));

  await browser.close();
  twin.kill('SIGTERM');
  await gate.close();
  process.stdout.write(JSON.stringify({ ok: true, variance: Math.round(variance), webgpu_variance: Math.round(gpuVariance) }) + '\n');
  process.exit(0);
}

main().catch((e) => fail(String(e && e.stack)));
