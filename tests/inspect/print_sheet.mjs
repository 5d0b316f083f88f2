// A setup sheet printed by headless chromium (playwright-core driving the system's chromium): the
// page as an A4 PDF, a picture of the first top view, and each top view's drawing height in mm
// (inside its border).
//   node print_sheet.mjs SHEET.html OUT.pdf VIEW.png  -> {"view_mm":[...]}
// Exit 77 (a skip) without twin/web's packages or without chromium.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../twin/web');
let chromium;
try {
  ({ chromium } = await import(path.join(web, 'node_modules', 'playwright-core/index.mjs')));
} catch {
  process.stderr.write('print_sheet: twin/web packages are missing (cd twin/web && npm ci)\n');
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
  process.stderr.write('print_sheet: chromium is not installed (scripts/install-deps.sh)\n');
  process.exit(77);
}

const [sheet, pdf, picture] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(sheet).href);
  await page.pdf({ path: pdf, format: 'A4', preferCSSPageSize: true, printBackground: true });
  await page.emulateMedia({ media: 'print' });
  const views = page.locator('svg.view');
  const heights = [];
  for (let i = 0; i < await views.count(); i++) heights.push(await views.nth(i).evaluate((e) => e.clientHeight) * 25.4 / 96);
  await views.first().screenshot({ path: picture });
  process.stdout.write(JSON.stringify({ view_mm: heights }) + '\n');
} finally {
  await browser.close();
}
