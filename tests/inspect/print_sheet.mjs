// A setup sheet printed by headless chromium (playwright-core driving the system's chromium): the
// page as an A4 PDF, a picture of the first top view, and each top view's drawing height in mm
// (inside its border).
//   node print_sheet.mjs SHEET.html OUT.pdf VIEW.png  -> {"view_mm":[...]}
// Exit 77 (a skip) without twin/web's packages or without chromium.
import { pathToFileURL } from 'node:url';
import { findChromium, webPackage } from '../web/harness.mjs';

const { chromium } = await webPackage('playwright-core/index.mjs');
const executablePath = findChromium();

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
