// Runs the Khronos glTF validator over a .gltf (its buffer files read from beside it) or a .glb.
// Exit 0 when it found no errors, 1 when it did (the messages go to standard error), 77 when the
// validator is not installed (twin/web: npm ci).
//   node validate_gltf.js FILE
'use strict';
const fs = require('fs');
const path = require('path');

let validator;
try {
  validator = require(path.join(__dirname, '../../twin/web/node_modules/gltf-validator'));
} catch (e) {
  process.stderr.write('validate_gltf: gltf-validator is not installed (cd twin/web && npm ci)\n');
  process.exit(77);
}

const file = process.argv[2];
const bytes = new Uint8Array(fs.readFileSync(file));
const beside = (uri) => new Promise((resolve, reject) => {
  fs.readFile(path.join(path.dirname(file), decodeURIComponent(uri)), (err, data) =>
    err ? reject(err.toString()) : resolve(new Uint8Array(data)));
});
validator.validateBytes(bytes, { maxIssues: 0, externalResourceFunction: beside }).then((report) => {
  const issues = report.issues;
  for (const m of issues.messages)
    if (m.severity === 0) process.stderr.write(`${m.code}: ${m.message} (${m.pointer || ''})\n`);
  process.exit(issues.numErrors ? 1 : 0);
}, (err) => {
  process.stderr.write(`validate_gltf: ${err}\n`);
  process.exit(1);
});
