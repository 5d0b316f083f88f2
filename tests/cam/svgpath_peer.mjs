// Writes `count` random SVG path-data strings, each beside svgpath's rewriting of it into absolute
// commands with arcs turned into cubics, one pair a line separated by a tab.
// Usage: node svgpath_peer.mjs <twin/web folder> <count> <seed>
import path from 'node:path';
import { createRequire } from 'node:module';

const [web, count, seed] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const svgpath = createRequire(path.resolve(web, 'package.json'))('svgpath');

let state = seed >>> 0;
function random() {   // xorshift32, the same strings on every run
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state / 4294967296;
}
const num = (lo, hi) => Number((lo + random() * (hi - lo)).toFixed(2));
const pick = (list) => list[Math.floor(random() * list.length)];

function group(cmd) {
  const rel = cmd === cmd.toLowerCase();
  const c = () => (rel ? num(-30, 30) : num(0, 100));
  switch (cmd.toUpperCase()) {
    case 'L': case 'T': return [c(), c()];
    case 'H': case 'V': return [c()];
    case 'C': return [c(), c(), c(), c(), c(), c()];
    case 'S': case 'Q': return [c(), c(), c(), c()];
    case 'A': return [num(5, 30), num(5, 30), num(0, 360), random() < 0.5 ? 1 : 0, random() < 0.5 ? 1 : 0, c(), c()];
  }
  return [];
}

function pathData() {
  let text = `M ${num(0, 100)} ${num(0, 100)}`;
  const parts = 2 + Math.floor(random() * 7);
  for (let i = 0; i < parts; i++) {
    const cmd = pick('LHVCSQTAlhvcsqta'.split(''));
    const groups = random() < 0.2 ? 2 : 1;
    let args = [];
    for (let g = 0; g < groups; g++) args = args.concat(group(cmd));
    text += random() < 0.3 ? cmd + args.join(',') : ` ${cmd} ${args.join(' ')}`;
  }
  return text + (random() < 0.5 ? ' Z' : 'z');
}

const lines = [];
for (let i = 0; i < count; i++) {
  const original = pathData();
  lines.push(original + '\t' + svgpath(original).abs().unarc().toString());
}
process.stdout.write(lines.join('\n') + '\n');
