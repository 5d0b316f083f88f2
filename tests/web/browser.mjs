// The browser view in headless chromium against `kr5sim --ws PORT`, in parts: each part starts
// its own twin and its own browser (harness.mjs) and makes one group of checks.
// Exit 0 good, 1 bad, 77 tools missing.
//   node browser.mjs PART KR5SIM
import { start, fail, until, sleep, pixelVariance, webPackage, NOT_CONNECTED } from './harness.mjs';

const NO_TOKEN = 'This address has no token: open the address kr5sim printed when it started (it ends in /twin/web/?token=…)';

// Home, fast: the machine at its home corner, the envelope's edge.
async function home(s) {
  await s.page.selectOption('#factor', '50');
  const n = (await s.sent()).length;
  await s.page.click('#home');
  const sent = await s.sentAfter(n, 'the home line');
  if (JSON.stringify(sent[0]) !== '{"line":"$H"}') await fail('Home sent ' + JSON.stringify(sent));
  await until('Idle after homing', async () => (await s.text('st-state')) === 'Idle' && (await s.text('st-homed')).startsWith('Homed: X Y Z'), 30000);
  await s.page.selectOption('#factor', '1');
}

// A blank on the table, set up from the page.
async function placeBlank(s) {
  await s.page.click('#setup-place');
  await until('the blank', async () => (await s.last()).setup.on === 1);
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

// A recording of a minute: it plays through the part's checks.
async function recording() {
  const { McapWriter, TempBuffer } = await webPackage('@mcap/core/dist/esm/index.js');
  const buf = new TempBuffer();
  const w = new McapWriter({ writable: buf });
  await w.start({ profile: '', library: 'browser test' });
  const ch = await w.registerChannel({ topic: '/ui/state', schemaId: 0, messageEncoding: 'json', metadata: new Map() });
  for (let i = 0; i < 3; i++) {
    const t = BigInt(i) * 30000000000n;
    const state = { state: 'Idle', pos: [100, 75, -40], mpos: [0, 0, 0], wpos: [0, 0, 0], homed: 7 };
    await w.addMessage({ channelId: ch, sequence: i, logTime: t, publishTime: t, data: Buffer.from(JSON.stringify(state)) });
  }
  await w.end();
  return Buffer.from(buf.get());
}

const parts = {
  // The page's connection: JSON states or binary frames, the workpiece's export over HTTP, then
  // the twin going away and coming back.
  async connection(s) {
    // With "text" the page stays on JSON states: it never asks for binary frames.
    await s.page.goto(s.base + '&text');
    await until('a state with "text"', async () => (await s.last()) !== null && (await s.last()) !== undefined);
    if ((await s.sent()).some((m) => 'binary' in m)) await fail('"text" page asked for binary frames');

    await s.page.goto(s.base);
    await until('the connection', async () => (await s.sent()).length > 0);
    const first = (await s.sent())[0];
    if (JSON.stringify(first) !== '{"binary":2}') await fail('first message ' + JSON.stringify(first));
    await until('binary frames', () => s.page.evaluate(() => window.kr5.binFrames > 3));

    // Export: refused without a workpiece, with the server's reason; then a blank, then the file.
    await s.page.click('#export');
    await until('the export refusal', async () => /:: Workpiece not exported: \S/.test(await s.consoleText()));
    const exp = s.requests.find((u) => u.includes('/export/'));
    if (!exp || !exp.endsWith(`/export/workpiece.stl?res=0&frame=program&token=${s.token}`)) await fail('export fetched ' + exp);
    await placeBlank(s);
    const download = s.page.waitForEvent('download');
    await s.page.click('#export');
    await until('the export', async () => /:: Workpiece exported: kr5-workpiece-program\.stl \(\d+\.\d\d MB\)/.test(await s.consoleText()));
    if ((await download).suggestedFilename() !== 'kr5-workpiece-program.stl') await fail('saved as ' + (await download).suggestedFilename());
    await s.noErrors('the page');

    // The twin goes away: the page says so, offers recordings after the third failure, keeps
    // trying, sends nothing meanwhile, and comes back by itself.
    await s.gate.close();
    await until('the lost connection', async () => (await s.text('conn')) === NOT_CONNECTED);
    const tries = await s.sockets();
    await until('the recording row', () => s.page.evaluate(() => !document.getElementById('replay-row').hidden), 10000);
    await until('more tries', async () => (await s.sockets()) >= tries + 2, 5000);
    const n = (await s.sent()).length;
    await s.page.click('#home');
    await until('the note', async () => (await s.consoleText()).includes('(Not connected: nothing sent)'));
    if ((await s.sent()).length !== n) await fail('sent while not connected');
    await s.gate.open();
    await until('the connection back', async () => (await s.text('conn')).startsWith('Connected'), 10000);
    const again = (await s.sent()).slice(n);
    if (JSON.stringify(again[0]) !== '{"binary":2}') await fail('after reconnecting: ' + JSON.stringify(again));
    return {};
  },

  // The plain address leads to the page without the token: it says which address it needs and
  // does not knock on the twin's door.
  async address(s) {
    await s.page.goto(s.base.slice(0, s.base.indexOf('/twin/web/')) + '/');
    await until('the token message', async () => (await s.text('conn')) === NO_TOKEN);
    if (!s.page.url().endsWith('/twin/web/')) await fail('the plain address led to ' + s.page.url());
    if ((await s.sockets()) !== 0) await fail('the page without a token opened a socket');
    await s.noErrors('the page');
    return {};
  },

  // Homing, then jogging with soft limits on at the envelope's edge.
  async jogging(s) {
    await s.open();
    await home(s);
    // Homing clears the controller's last message with an empty one: the console leaves it out.
    if ((await s.consoleText()).split('\n').some((l) => /^\[MSG:\s*\]$/.test(l.trim()))) await fail('an empty message in the console: ' + await s.consoleText());
    await s.page.fill('#cmd', '$20=1');
    await s.page.press('#cmd', 'Enter');
    await s.page.evaluate(() => { window.__soft = true; });
    await until('soft limits', async () => (await s.last()).ctl.soft === 1);
    const at = await s.last();
    if (at.mpos[0] !== at.ctl.env_max[0]) await fail('not at the X edge after homing: ' + JSON.stringify([at.mpos, at.ctl.env_max]));
    let n = (await s.sent()).length;
    await s.page.click('[data-jog="X+"]');
    const jog = await s.sentAfter(n, 'the jog line');
    if (JSON.stringify(jog[0]) !== '{"line":"$J=G91 G21 X10 F1500"}') await fail('jog sent ' + JSON.stringify(jog));
    await until('the jog to end', async () => (await s.last()).state === 'Idle');
    await s.page.check('#hold-jog');
    n = (await s.sent()).length;
    await s.page.hover('[data-jog="X+"]');
    await s.page.mouse.down();
    await sleep(200);
    if ((await s.sent()).length !== n) await fail('hold to jog at the edge sent ' + JSON.stringify((await s.sent()).slice(n)));
    await s.page.mouse.up();
    const stop = await s.sentAfter(n, 'the jog stop');
    if (JSON.stringify(stop) !== '[{"rt":"0x85"}]') await fail('release sent ' + JSON.stringify(stop));
    await s.page.uncheck('#hold-jog');
    await s.noErrors('the page');
    return {};
  },

  // The WebGL scene: the page says it is loading while three.js is on its way, then the model
  // loads, the canvas is not blank, nothing went wrong.
  async scene(s) {
    let arrive;
    const arrived = new Promise((r) => { arrive = r; });
    await s.page.route('**/vendor/three/build/three.module.js', async (r) => { await arrived; await r.continue(); });
    await s.open();
    if (!(await s.text('view-msg')).startsWith('Loading the 3D model')) await fail('while loading the view says ' + JSON.stringify(await s.text('view-msg')));
    arrive();
    await s.sceneUp();
    // Straight down onto the table: no two drawn surfaces of it at one depth (they would fight
    // in WebGL), and the slots' floors are seen, not covered.
    const table = await s.page.evaluate(() => {
      const { THREE, table, groups } = window.kr5.three;
      const shown = (o) => { for (; o; o = o.parent) if (!o.visible) return false; return true; };
      const meshes = [];
      for (const g of [table, groups.y.node]) g.traverse((o) => { if (o.isMesh && shown(o)) meshes.push(o); });
      const box = new THREE.Box3().setFromObject(groups.y.node);
      const ray = new THREE.Raycaster();
      const ties = [], seen = new Set();
      for (let i = 0; i < 40; i++) {
        for (let k = 0; k < 40; k++) {
          const x = box.min.x + ((box.max.x - box.min.x) * (i + 0.37)) / 40, z = box.min.z + ((box.max.z - box.min.z) * (k + 0.37)) / 40;
          ray.set(new THREE.Vector3(x, box.max.y + 0.5, z), new THREE.Vector3(0, -1, 0));
          const hits = ray.intersectObjects(meshes, false);
          if (!hits.length) continue;
          seen.add(hits[0].object.name);
          if (hits.length > 1 && hits[1].object !== hits[0].object && hits[1].distance - hits[0].distance < 1e-5)
            ties.push([hits[0].object.name, hits[1].object.name, x.toFixed(3), z.toFixed(3)]);
        }
      }
      return { ties, seen: [...seen] };
    });
    if (table.ties.length) await fail('surfaces of the table at one depth: ' + JSON.stringify(table.ties.slice(0, 3)));
    if (!table.seen.includes('table_slots')) await fail('the table\'s slots are not seen from above: ' + JSON.stringify(table.seen));
    const variance = await pixelVariance(s.page);
    if (!(variance > 100)) await fail('the 3D view looks blank (pixel variance ' + variance + ')');
    await s.noErrors('the page');
    return { variance: Math.round(variance) };
  },

  // Picking in the scene: a click on the blank shows that cell; away from it, the nearest point
  // of the trail homing left.
  async picking(s) {
    await s.open();
    await home(s);
    await placeBlank(s);
    await s.sceneUp();
    const pickAt = async (f) => {
      const [x, y] = await s.page.evaluate(f);
      await s.page.mouse.click(x, y);
    };
    await until('the drawn blank', () => s.page.evaluate(() => window.kr5.scene.playback.stock.active && window.kr5.three && window.kr5.three.stockGroup.children.length > 0));
    await pickAt(() => {
      const st = window.kr5.scene.playback.stock;
      return window.kr5.three.screenOf(st.at[0], st.at[1], st.z + st.height);
    });
    await until('the picked cell', async () => /^X \S+ {2}Y \S+ {2}Z \S+\nNot cut here yet$/.test(await s.text('pick')), 5000);
    await pickAt(() => {
      const st = window.kr5.scene.playback.stock;
      const far = window.kr5.scene.playback.trail.points.reduce((a, p) => (Math.hypot(p.x - st.at[0], p.y - st.at[1]) > Math.hypot(a.x - st.at[0], a.y - st.at[1]) ? p : a));
      return window.kr5.three.screenOf(far.x, far.y, far.z);
    });
    await until('the picked trail point', async () => /^X \S+ {2}Y \S+ {2}Z \S+\nFeed /.test(await s.text('pick')), 5000);
    await s.noErrors('the page');
    return {};
  },

  // Models that fail, then recordings in the page: the machine then takes no commands.
  async playback(s) {
    // A model without the reference tool's slide; a model that cannot be loaded.
    await s.page.route('**/out/web/kr5.glb', (r) => r.fulfill({ body: glbWithoutSlide(), contentType: 'model/gltf-binary' }));
    await s.page.goto(s.base);
    await until('the reference tool message', async () => (await s.consoleText()).includes('The reference tool was not found in the 3D model: the tool may be drawn in the wrong place'));
    await s.page.unroute('**/out/web/kr5.glb');
    await s.page.route('**/out/web/kr5.glb', (r) => r.fulfill({ status: 404, body: 'not found\n' }));
    await s.open();
    await until('the model message', async () => (await s.text('view-msg')).startsWith('The 3D model could not be loaded: /out/web/kr5.glb: '));

    // A file that is no recording, then one that plays.
    await s.page.setInputFiles('#replay-file', { name: 'bad.mcap', mimeType: 'application/octet-stream', buffer: Buffer.from('not a recording') });
    await until('the recording refusal', async () => (await s.consoleText()).includes('Cannot open bad.mcap: Not an MCAP file'));
    await s.page.setInputFiles('#replay-file', { name: 'run.mcap', mimeType: 'application/octet-stream', buffer: await recording() });
    await until('the playback', async () => (await s.text('conn')) === 'Playing back run.mcap');
    // The recording's states do not hide its controls: after a few animation frames they are
    // there, and pause, speed and seek work on the recording.
    await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    if (await s.page.evaluate(() => document.getElementById('timeline').hidden)) await fail('the playback controls are hidden');
    const player = () => s.page.evaluate(() => { const p = window.kr5.playback.player; return { playing: p.playing, speed: p.speed, t: p.t }; });
    await s.page.evaluate(() => document.getElementById('play').click());
    await until('the paused recording', async () => !(await player()).playing);
    await s.page.evaluate(() => {
      for (const [id, v] of [['play-speed', '5'], ['seek', '45']]) {
        const e = document.getElementById(id);
        e.value = v;
        e.dispatchEvent(new Event('change'));
      }
    });
    await until('the speed and the seek', async () => { const p = await player(); return p.speed === 5 && p.t === 45; });
    if (await s.page.evaluate(() => document.getElementById('timeline').hidden)) await fail('the playback controls went away');
    const n = (await s.sent()).length;
    await s.page.click('#home');
    await until('the playback note', async () => (await s.consoleText()).includes('(Playing back a recording: no simulation, the machine takes no commands)'));
    if ((await s.sent()).length !== n) await fail('sent during playback');
    return {};
  },

  // The page's labels in the language chosen on it. (Choosing saves the setting: the harness
  // gives the twin a state folder of its own.)
  async language(s) {
    await s.open();
    const labels = () => s.page.evaluate(() => ['home', 'job-start'].map((id) => document.getElementById(id).textContent)
      .concat(document.getElementById('home').closest('section').querySelector('h2').textContent));
    for (const [tag, want] of [['de', ['Referenzfahrt', 'Zyklusstart', 'Handbetrieb']], ['ja', ['原点復帰', 'サイクルスタート', '手動操作']]]) {
      await s.page.selectOption('#lang', tag);
      await until(tag + ' labels', async () => JSON.stringify(await labels()) === JSON.stringify(want));
    }
    await s.noErrors('the page');
    return {};
  },

  // The WebGPU renderer, asked for by the address, draws the same scene without falling back.
  async webgpu(s) {
    await s.open('&render=webgpu');
    await s.sceneUp();
    const variance = await pixelVariance(s.page);
    if (!(variance > 100)) await fail('the WebGPU view looks blank (pixel variance ' + variance + ')');
    if ((await s.consoleText()).includes('WebGPU is not used')) await fail('no WebGPU: ' + (await s.consoleText()));
    await s.noErrors('the WebGPU page');
    return { webgpu_variance: Math.round(variance) };
  },
};

const [name, kr5sim] = process.argv.slice(2);
if (!parts[name] || !kr5sim) {
  process.stderr.write('usage: node browser.mjs ' + Object.keys(parts).join('|') + ' KR5SIM\n');
  process.exit(2);
}
const s = await start(kr5sim, name);
try {
  await s.end(await parts[name](s));
} catch (e) {
  await fail(String(e && e.stack));
}
