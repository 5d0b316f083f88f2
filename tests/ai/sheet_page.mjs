// A setup sheet opened in headless chromium (playwright-core driving the system's chromium): the
// errors the page logs or throws, the page's text and how many top views it draws.
//   node sheet_page.mjs SHEET.html  -> {"errors":[...],"text":"...","views":N}
// Exit 77 (a skip) without twin/web's packages or without chromium.
import { pathToFileURL } from 'node:url';
import { findChromium, webPackage } from '../web/harness.mjs';

const { chromium } = await webPackage('playwright-core/index.mjs');
const executablePath = findChromium();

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
