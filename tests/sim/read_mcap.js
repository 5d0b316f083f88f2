// Reads a recording with the published MCAP reader (twin/web: npm ci) and checks it whole:
// every record walks, the indexed reader accepts footer, summary CRC and statistics, the 13
// channels have JSON Schema schemas, every message is UTF-8 JSON, and the messages per topic
// are the run summary's "recording" counts. Exit 0 good, 1 bad, 77 reader not installed.
//   node read_mcap.js FILE.mcap SUMMARY.json
'use strict';
const fs = require('fs');
const path = require('path');

let core, nodejs;
try {
  const root = path.join(__dirname, '../../twin/web/node_modules');
  core = require(path.join(root, '@mcap/core'));
  nodejs = require(path.join(root, '@mcap/nodejs'));
} catch (e) {
  process.stderr.write('read_mcap: @mcap/core is not installed (cd twin/web && npm ci)\n');
  process.exit(77);
}

function fail(why) {
  process.stderr.write(`read_mcap: ${why}\n`);
  process.exit(1);
}

async function main() {
  const [file, summaryFile] = process.argv.slice(2);
  const bytes = fs.readFileSync(file);

  const stream = new core.McapStreamReader({ validateCrcs: true });
  stream.append(new Uint8Array(bytes));
  const counts = {}, topics = {}, ops = {};
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (let rec; (rec = stream.nextRecord());) {
    ops[rec.type] = (ops[rec.type] || 0) + 1;
    if (rec.type === 'Channel') topics[rec.id] = rec.topic;
    if (rec.type === 'Message') {
      const topic = topics[rec.channelId];
      if (!topic) fail(`a message on channel ${rec.channelId} before its channel`);
      let text;
      try {
        text = decoder.decode(rec.data);
        JSON.parse(text);
      } catch (e) {
        fail(`${topic} sequence ${rec.sequence}: not UTF-8 JSON (${e.message})`);
      }
      counts[topic] = (counts[topic] || 0) + 1;
    }
  }
  if (!stream.done()) fail('the stream reader did not reach the end magic');
  for (const op of ['Header', 'Footer', 'DataEnd', 'Statistics', 'Metadata'])
    if (!ops[op]) fail(`no ${op} record`);

  const handle = await fs.promises.open(file, 'r');
  const indexed = await core.McapIndexedReader.Initialize({ readable: new nodejs.FileHandleReadable(handle) });
  await handle.close();
  if (indexed.channelsById.size !== 13) fail(`${indexed.channelsById.size} channels`);
  for (const [, s] of indexed.schemasById)
    if (s.encoding !== 'jsonschema') fail(`schema ${s.name} is ${s.encoding}`);
  const stats = indexed.statistics;
  if (!stats) fail('the summary has no statistics');
  let sum = 0n;
  for (const [, n] of stats.channelMessageCounts) sum += n;
  if (sum !== stats.messageCount) fail(`statistics: ${stats.messageCount} messages, channels sum to ${sum}`);

  const summary = JSON.parse(fs.readFileSync(summaryFile, 'utf8'));
  const want = summary.recording.channels;
  for (const topic of Object.keys(want))
    if ((counts[topic] || 0) !== want[topic]) fail(`${topic}: ${counts[topic] || 0} messages, the summary says ${want[topic]}`);
  process.stdout.write(JSON.stringify({ messages: Number(stats.messageCount), topics: counts }) + '\n');
}

main().catch((e) => fail(e.stack || String(e)));
