// A setup sheet opened in headless chromium (playwright-core driving the system's chromium): the
// errors the page logs or throws, the page's text and how many top views it draws.
//   node sheet_page.mjs SHEET.html  -> {"errors":[...],"text":"...","views":N}
// Exit 77 (a skip) without twin/web's packages or without chromium.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../twin/web');
let chromium;
try {
  ({ chromium } = await import(path.join(web, 'node_modules', 'playwright-core/index.mjs')));
} catch {
  process.stderr.write('sheet_page: twin/web packages are missing (cd twin/web && npm ci)\n');
  process.exit(77);
}
let executablePath = process.env.KR5_CHROMIUM;
for (const name of ['chromium', 'chromium-browser']) {
  if (executablePath) break;
  try {
    executablePath = execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
  } catch { /* not there */ }
}
if (!executablePath) {
  process.stderr.write('sheet_page: chromium is not installed (scripts/install-deps.sh)\n');
  process.exit(77);
}

const [sheet] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') errors.push(m.text()); });
  page.on('requestfailed', (r) => errors.push('failed to load ' + r.url()));
  await page.goto(pathToFileURL(sheet).href, { waitUntil: 'load' });
  const text = await page.evaluate(() => document.body.innerText);
  const views = await page.locator('svg').count();
  process.stdout.write(JSON.stringify({ errors, text, views }) + '\n');
} finally {
  await browser.close();
}
