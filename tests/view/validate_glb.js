// Runs the Khronos glTF validator over a GLB file and prints its report's counts as one JSON
// line. Exit 0 when it found no errors, 1 when it did (the messages go to standard error),
// 77 when the validator is not installed (twin/web: npm ci).
//   node validate_glb.js FILE
'use strict';
const fs = require('fs');
const path = require('path');

let validator;
try {
  validator = require(path.join(__dirname, '../../twin/web/node_modules/gltf-validator'));
} catch (e) {
  process.stderr.write('validate_glb: gltf-validator is not installed (cd twin/web && npm ci)\n');
  process.exit(77);
}

const file = process.argv[2];
const bytes = new Uint8Array(fs.readFileSync(file));
validator.validateBytes(bytes, { maxIssues: 0 }).then((report) => {
  const issues = report.issues;
  process.stdout.write(JSON.stringify({
    errors: issues.numErrors, warnings: issues.numWarnings,
    infos: issues.numInfos, hints: issues.numHints,
    draw_calls: report.info ? report.info.drawCallCount : 0,
    triangles: report.info ? report.info.totalTriangleCount : 0,
  }) + '\n');
  for (const m of issues.messages)
    if (m.severity === 0) process.stderr.write(`${m.code}: ${m.message} (${m.pointer || ''})\n`);
  process.exit(issues.numErrors ? 1 : 0);
}, (err) => {
  process.stderr.write(`validate_glb: ${err}\n`);
  process.exit(1);
});
