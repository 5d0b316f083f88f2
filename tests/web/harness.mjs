// What every part of the browser test shares: one `kr5sim --ws PORT`, reached through a
// loopback relay the part can cut and bring back, one headless chromium (playwright-core driving
// the system's chromium) with one page, the helpers that read the page, and the ending: the twin
// stopped with SIGTERM and its standard error searched for a sanitizer's report.
// A part fails with status 1 and skips with 77 when the tools are missing.
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';
import os from 'node:os';

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../twin/web');

// A sanitized twin answers several times slower: its build stretches every wait by this factor.
export const stretch = Number(process.env.KR5_WAIT_STRETCH) || 1;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const NOT_CONNECTED = 'Not connected (simulation not running? Retrying every second)';

// One of twin/web's packages, or a skip when they are not installed.
export async function webPackage(file) {
  try {
    return await import(path.join(web, 'node_modules', file));
  } catch {
    process.stderr.write('browser: twin/web packages are missing (cd twin/web && npm ci)\n');
    process.exit(77);
  }
}

let twin, browser;
export async function fail(why) {
  process.stderr.write('browser: ' + why + '\n');
  if (twin) twin.kill();
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}

export async function until(what, f, ms = 20000) {
  for (const end = Date.now() + ms * stretch; Date.now() < end; await sleep(50)) if (await f()) return;
  await fail('waited in vain for ' + what);
}

// The system's chromium, or a skip when it is not installed.
export function findChromium() {
  if (process.env.KR5_CHROMIUM) return process.env.KR5_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
    } catch { /* not there */ }
  }
  process.stderr.write('browser: chromium is not installed (scripts/install-deps.sh)\n');
  process.exit(77);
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
    if (!server.listening) return resolve();
    server.close(() => resolve());
  });
  return { open, close };
}

const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer/;

// The first sanitizer report in a program's standard error, from the start of its line; '' if none.
export function sanitizerReport(text) {
  const at = text.search(SANITIZER_REPORT);
  return at < 0 ? '' : text.slice(text.lastIndexOf('\n', at) + 1);
}

// `kr5sim --ws PORT` on a free port, once it has printed the view's address with its token.
// `ended(how, stderr)` is called if it ends on its own. `stop()` ends it as Ctrl-C would and
// resolves with the sanitizer report it wrote, whatever its exit status: the sanitizers report
// leaks only on the way out.
export async function startTwin(kr5sim, ended) {
  const port = await freePort();
  // A state folder of its own: what the page changes (the language) stays out of the user's.
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'kr5-web-'));
  const env = { ...process.env, XDG_STATE_HOME: state };
  const child = spawn(kr5sim, ['--ws', String(port)], { stdio: ['ignore', 'ignore', 'pipe'], env });
  child.on('exit', () => fs.rmSync(state, { recursive: true, force: true }));
  let err = '';
  child.stderr.on('data', (d) => { err += d.toString(); });
  // 'close' rather than 'exit': standard error has then been read to its end.
  child.on('close', (code, signal) => ended(signal || code, err));
  const token = await new Promise((resolve) => {
    child.stderr.on('data', () => {
      const m = err.match(/\/twin\/web\/\?token=([0-9a-f]{32})/);
      if (m) resolve(m[1]);
    });
  });
  const stop = async () => {
    child.removeAllListeners('close');
    const closed = new Promise((resolve) => child.on('close', resolve));
    child.kill('SIGTERM');
    await closed;
    return sanitizerReport(err);
  };
  const kill = () => child.removeAllListeners('close').kill('SIGKILL');
  return { port, token, stop, kill };
}

// Every message the page sends and every socket it opens, seen from inside the page.
function watchSockets() {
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
}

// The browser's GPU process draws the view in software, without pause, on SwiftShader's worker
// threads: one per core of the machine, pinned to its first cores whatever cores this process was
// given (they may hold someone's timing measurement). Each thread of it is put on this process's
// cores and at nice 10, so that all of them weigh about as much as one ordinary thread: the twin,
// the page's script and this one come first, and the drawing takes what they leave.
function calmGpuProcess() {
  const read = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } };
  const cores = (task) => (read(`/proc/${task}/status`).match(/^Cpus_allowed_list:\s*(\S+)/m) || [])[1];
  const ours = cores('self');
  const tasks = (pid) => { try { return fs.readdirSync(`/proc/${pid}/task`); } catch { return []; } };
  const children = (pid) => tasks(pid).flatMap((t) => read(`/proc/${pid}/task/${t}/children`).split(' ').filter(Boolean));
  let gpu = null;
  const seen = new Set(), done = new Set();
  const tick = () => {
    if (!gpu || !fs.existsSync(`/proc/${gpu}`)) {
      const all = children(process.pid);
      for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
      gpu = all.find((pid) => read(`/proc/${pid}/cmdline`).includes('--type=gpu-process')) || null;
      if (!gpu) return;
    }
    // A thread is handled when it is seen the second time: by then it has pinned itself.
    for (const t of tasks(gpu)) {
      if (done.has(t)) continue;
      if (!seen.has(t)) {
        seen.add(t);
        continue;
      }
      done.add(t);
      try {
        os.setPriority(Number(t), Math.max(10, os.getPriority(Number(t))));
        if (cores(`${gpu}/task/${t}`) !== ours) execFileSync('taskset', ['-pc', ours, t], { stdio: 'ignore' });
      } catch { /* the thread ended meanwhile */ }
    }
  };
  setInterval(() => { try { tick(); } catch { gpu = null; } }, 100).unref();
}

// Starts the twin, the relay and the browser with one page on the view's address (not yet
// opened). The part calls `end` when its checks have passed.
export async function start(kr5sim, part) {
  const { chromium } = await webPackage('playwright-core/index.mjs');
  const executablePath = findChromium();
  const deadline = 90000 * stretch;
  setTimeout(() => fail(part + ' took longer than ' + deadline / 1000 + ' s'), deadline).unref();

  twin = await startTwin(kr5sim, (how, err) => fail('kr5sim ended with ' + how + ':\n' + err));
  const { port, token } = twin;
  const front = await freePort();
  const gate = relay(front, port);
  await gate.open();

  // WebGL through ANGLE's SwiftShader, WebGPU through SwiftShader's Vulkan: both in software.
  browser = await chromium.launch({ executablePath, args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist',
    '--enable-unsafe-webgpu', '--enable-features=Vulkan', '--use-vulkan=swiftshader', '--use-webgpu-adapter=swiftshader'] });
  calmGpuProcess();
  // Half the pixels of the page's size: every frame is drawn in software, and the page's controls
  // answer a click only after frames.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 0.5, acceptDownloads: true });
  await context.addInitScript(watchSockets);
  // Playwright's own waits (a click waits for its control to be stable) stretch like ours.
  context.setDefaultTimeout(30000 * stretch);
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

  const s = {
    page, token, gate, errors, requests,
    base: `http://127.0.0.1:${front}/twin/web/?token=${token}`,
    sent: () => page.evaluate(() => window.__sent.map((m) => JSON.parse(m))),
    sockets: () => page.evaluate(() => window.__sockets),
    consoleText: () => page.evaluate(() => document.getElementById('console').innerText),
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    last: () => page.evaluate(() => window.kr5 && window.kr5.last),
  };
  s.sentAfter = async (n, what) => {
    await until(what, async () => (await s.sent()).length > n, 5000);
    return (await s.sent()).slice(n);
  };
  // The view at its address (plus `query`), connected and receiving binary frames.
  s.open = async (query = '') => {
    await page.goto(s.base + query);
    await until('binary frames', () => page.evaluate(() => !!window.kr5 && window.kr5.binFrames > 3));
  };
  s.sceneUp = () => until('the 3D model', async () => (await page.evaluate(() => !!window.kr5.three)) && (await s.text('view-msg')) === '', 30000);
  s.noErrors = async (where) => {
    if (errors.length) await fail(where + ' logged errors: ' + errors.join(' | '));
  };
  s.end = async (result = {}) => {
    await browser.close();
    browser = null;
    const report = await twin.stop();
    twin = null;
    if (report) await fail('kr5sim reported a problem:\n' + report);
    await gate.close();
    process.stdout.write(JSON.stringify({ ok: true, part, ...result }) + '\n');
    process.exit(0);
  };
  return s;
}

// The variance of the 3D view's pixels in a screenshot: a blank view has none.
export async function pixelVariance(page) {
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
