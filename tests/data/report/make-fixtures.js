// Writes the report fixture: the same few actions as a Collector's file exporter and a
// receiver would leave them, spread over files in each form zemctl report reads, with
// duplicates across files. Run once with the forwarder test receiver's node_modules on
// NODE_PATH (its protobufjs root encodes the binary request); the files are committed.
//   NODE_PATH=build/forwarder-receiver/node_modules node tests/data/report/make-fixtures.js
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');
const Request = root.opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest;
const here = __dirname;

const installs = { a: '5f0c7a4e-0000-4000-8000-00000000000a', b: '5f0c7a4e-0000-4000-8000-00000000000b' };
// id, UTC time, install, module, version, session, code, via (or null), structured body
const records = {
  r1: ['2026-03-02T08:00:00Z', 'a', '计价', '5.0.1', 'sess-a1', 1010, 'menu'],
  r2: ['2026-03-02T08:01:00Z', 'a', '计价', '5.0.1', 'sess-a1', 1010, 'shortcut'],
  r3: ['2026-03-02T08:02:00Z', 'a', '计价', '5.0.1', 'sess-a1', 1013, 'toolbar'],
  r4: ['2026-03-02T23:59:59Z', 'a', '计价', '5.0.1', 'sess-a1', 1165, null],
  r5: ['2026-03-03T09:00:00Z', 'a', '计价', '5.0.1', 'sess-a2', 1010, 'keyboard'],
  r6: ['2026-03-03T09:05:00Z', 'a', '计价', '5.0.1', 'sess-a2', 99999, null],
  r7: ['2026-03-03T10:00:00Z', 'b', 'GCL', '5.1.0', 'sess-b1', 1010, 'mouse'],
  r8: ['2026-03-03T10:30:00Z', 'b', 'GCL', '5.1.0', 'sess-b1', 1164, null],
  r9: ['2026-03-05T00:00:00Z', 'b', 'GCL', '5.1.0', 'sess-b2', 1013, 'menu'],
  r10: ['2026-03-05T11:00:00Z', 'b', 'GCL', '5.1.0', 'sess-b2', 1010, null, true],
  r11: ['2026-03-05T12:00:00Z', 'a', '计价', '5.1.0', 'sess-a3', 1165, null],
};

function id(name) { return '00000000-0000-4000-8000-' + name.replace('r', '').padStart(12, '0'); }
function str(key, value) { return { key, value: { stringValue: value } }; }

function payload(r) {
  const body = { dognum: 'D-1234', fncode: r[5], fngroup: 'g', fnname: 'n', gid: '', pcode: r[2],
                 prjname: 'Secret project', projectid: 'P-1', sessionid: r[4], trigertime: '', ver: r[3], ver2: '' };
  if (r[6]) body.via = r[6];
  return body;
}

function logRecord(name, seq) {
  const r = records[name];
  const ns = String(BigInt(Date.parse(r[0])) * 1000000n);
  const body = payload(r);
  return {
    timeUnixNano: ns, observedTimeUnixNano: ns,
    body: r[7] ? { kvlistValue: { values: Object.keys(body).map((k) =>
      ({ key: k, value: typeof body[k] === 'number' ? { intValue: String(body[k]) } : { stringValue: body[k] } })) } }
      : { stringValue: JSON.stringify(body, null, 4) },
    attributes: [str('zem.topic', r[6] ? 'ui' : 'zemctl'), str('zem.method', 'Log'), str('zem.record.id', id(name)),
                 { key: 'zem.seq', value: { intValue: String(seq) } }],
  };
}

function request(install, names, extra) {
  const logRecords = names.map((n, i) => logRecord(n, i + 1)).concat(extra || []);
  return { resourceLogs: [{
    resource: { attributes: [str('service.name', 'estimator'), str('service.version', '5.0'),
                             str('service.instance.id', installs[install])] },
    scopeLogs: [{ scope: { name: 'ZEMForwarder', version: '1.0.0' }, logRecords }] }] };
}

const registration = {
  timeUnixNano: '1772438400000000000', eventName: 'zem.register', body: { stringValue: '{"module_name":"abc"}' },
  attributes: [str('zem.method', 'Register'), str('zem.record.id', '00000000-0000-4000-8000-0000000000ff')],
};
const line = (req) => JSON.stringify(req) + '\n';

// A: plain OTLP JSON lines; a registration beside the actions.
fs.writeFileSync(path.join(here, 'otlp-a.jsonl'),
  line(request('a', ['r1', 'r2', 'r3', 'r4'], [registration])) + line(request('a', ['r5', 'r6'])));
// B: gzip; its first line repeats A's second (a batch delivered twice).
fs.writeFileSync(path.join(here, 'otlp-b.jsonl.gz'),
  zlib.gzipSync(line(request('a', ['r5', 'r6'])) + line(request('b', ['r7', 'r8']))));
// C: one request in protobuf; r10 has a structured body; r3 again.
const c = request('b', ['r9', 'r10']);
c.resourceLogs.push(request('a', ['r3']).resourceLogs[0]);
const message = Request.fromObject(c);
if (Request.verify(message)) throw new Error(Request.verify(message));
fs.writeFileSync(path.join(here, 'otlp-c.binpb'), Request.encode(message).finish());
// D: zstd, as the Collector's file exporter compresses; r7 again.
fs.writeFileSync(path.join(here, 'otlp-d.jsonl'), line(request('a', ['r11'])) + line(request('b', ['r7'])));
execFileSync('zstd', ['-q', '-f', '--rm', path.join(here, 'otlp-d.jsonl'), '-o', path.join(here, 'otlp-d.jsonl.zst')]);

// E: framed messages (a 4-byte big-endian length before each), as the file exporter writes
// with format: proto or with compression: r1 again as zstd-compressed JSON, r9 again in
// protobuf.
const frame = (bytes) => { const head = Buffer.alloc(4); head.writeUInt32BE(bytes.length); return Buffer.concat([head, bytes]); };
const zstd = (bytes) => execFileSync('zstd', ['-q', '-c'], { input: bytes });
fs.writeFileSync(path.join(here, 'otlp-e.framed'), Buffer.concat([
  frame(zstd(Buffer.from(JSON.stringify(request('a', ['r1']))))),
  frame(Buffer.from(Request.encode(Request.fromObject(request('b', ['r9']))).finish()))]));

// Faults: each line of bad.jsonl shows one (see test_zemctl_report.cpp).
const good = request('a', ['r1']);
const faulty = request('a', ['r2', 'r3', 'r4', 'r5']);
faulty.resourceLogs[0].scopeLogs[0].logRecords[0].attributes.splice(2, 1);               // no zem.record.id
faulty.resourceLogs[0].scopeLogs[0].logRecords[1].body = { stringValue: 'free text' };   // body not a record
delete faulty.resourceLogs[0].scopeLogs[0].logRecords[2].body;                          // no body
faulty.resourceLogs[0].scopeLogs[0].logRecords[3].body = { stringValue: '{"pcode":"x"}' }; // no fncode
fs.writeFileSync(path.join(here, 'bad.jsonl'),
  'this is not JSON\n' + line(faulty) + '{"unrelated":1}\n\n' + line(good) + '{"resourceLogs": [\n');
// A request cut short.
fs.writeFileSync(path.join(here, 'truncated.binpb'), Request.encode(message).finish().slice(0, 100));
