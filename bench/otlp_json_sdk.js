// The OpenTelemetry JS SDK's OTLP JSON logs serializer over the batch bench_forwarder encodes:
// 500 Log records of a host's JSON record each, with a text body (the record as a string) or
// a structured one (the record as an object). Prints one line: "<text ns> <structured ns>"
// per record. Run by bench_forwarder with NODE_PATH at the receiver's locked packages.
'use strict';
const { JsonLogsSerializer } = require('@opentelemetry/otlp-transformer');
const { resourceFromAttributes } = require('@opentelemetry/resources');

const count = 500;
const resource = resourceFromAttributes({
  'service.name': 'estimator',
  'service.version': '5.1',
  'service.instance.id': '2f6c1e2b-7a4f-4d4a-8eb5-c29d0f7e1a3b',
  'telemetry.sdk.name': 'ZEMForwarder',
  'telemetry.sdk.language': 'cpp',
  'telemetry.sdk.version': '1.0.0',
  'os.type': 'linux',
  'os.version': '6.1.0',
  'os.description': 'Debian GNU/Linux 12 (bookworm)',
  'host.arch': 'amd64',
});
const scope = { name: 'ZEMForwarder', version: '1.0.0' };
const uuid = (i) => `${(0x10000000 + i).toString(16)}-7a4f-4d4a-8eb5-c29d0f7e${(0x1000 + i).toString(16)}`;

function records(structured) {
  const out = [];
  for (let i = 0; i < count; ++i) {
    const text = `{\n    "fncode": ${1000 + (i % 50)},\n    "fnname": "粘贴",\n    "pcode": "QAF",\n` +
      `    "module": "estimator.sheet",\n    "ratio": 0.${i},\n    "args": ["A1:C${i * 7}", true, null],\n` +
      `    "session": "${uuid(i)}"\n}`;
    const ns = 1700000000000000000n + BigInt(i) * 1000000n;
    const hrTime = [Number(ns / 1000000000n), Number(ns % 1000000000n)];
    out.push({
      hrTime,
      hrTimeObserved: hrTime,
      body: structured ? JSON.parse(text) : text,
      attributes: { 'zem.topic': 'ui', 'zem.method': 'Log', 'zem.record.id': uuid(i), 'zem.seq': i + 1 },
      droppedAttributesCount: 0,
      resource,
      instrumentationScope: scope,
    });
  }
  return out;
}

function nsPerRecord(batch) {
  for (let i = 0; i < 200; ++i) JsonLogsSerializer.serializeRequest(batch); // warm the JIT
  const rounds = 400;
  const start = process.hrtime.bigint();
  let bytes = 0;
  for (let i = 0; i < rounds; ++i) bytes += JsonLogsSerializer.serializeRequest(batch).length;
  const spent = Number(process.hrtime.bigint() - start);
  if (bytes === 0) throw new Error('nothing serialized');
  return spent / (rounds * count);
}

console.log(`${nsPerRecord(records(false)).toFixed(1)} ${nsPerRecord(records(true)).toFixed(1)}`);
