// The browser test's ending: the twin stopped with SIGTERM, and a sanitizer's report in what it
// wrote, even on its way out, fails the part. A stand-in twin prints the address with its token
// and, when stopped, what a sanitized program would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startTwin, sanitizerReport } from './harness.mjs';

const LEAK = '==7==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 24 byte(s) in 1 object(s) allocated from:\n';

function standIn(onStop, status) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kr5-harness-'));
  const file = path.join(dir, 'kr5sim');
  fs.writeFileSync(file, `#!${process.execPath}
process.on('SIGTERM', () => {
  process.stderr.write(${JSON.stringify(onStop)});
  process.exit(${status});
});
process.stderr.write('kr5sim: browser view at http://127.0.0.1:' + process.argv[3] + '/twin/web/?token=${'5a'.repeat(16)}\\n');
setInterval(() => {}, 1000);
`, { mode: 0o700 });
  return { file, dir };
}

test('a report written on the way out is found after the twin is stopped', async (t) => {
  for (const [onStop, status, report] of [
    [LEAK, 86, LEAK],
    ['kr5sim: stopped\n', 0, ''],
    ['kr5sim: stopped\n' + LEAK, 0, LEAK],
  ]) {
    const { file, dir } = standIn(onStop, status);
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const twin = await startTwin(file, (how) => assert.fail('the stand-in ended on its own: ' + how));
    assert.equal(twin.token, '5a'.repeat(16));
    assert.equal(await twin.stop(), report, JSON.stringify(onStop));
  }
});

test('sanitizer reports are told from ordinary errors', () => {
  const cases = [
    ['==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020', true],
    [LEAK, true],
    ['board.cpp:12:5: runtime error: signed integer overflow: 2147483647 + 1', true],
    ['SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior board.cpp:12:5', true],
    ['kr5sim: error: port 8080 is in use; choose another with --ws PORT', false],
    ['ALARM:1 hard limit', false],
  ];
  for (const [line, found] of cases) {
    const text = 'kr5sim: started\n' + line + '\nmore\n';
    assert.equal(sanitizerReport(text), found ? line + '\nmore\n' : '', line);
  }
});
