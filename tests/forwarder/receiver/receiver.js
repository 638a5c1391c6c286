// An OTLP/HTTP logs receiver on 127.0.0.1 that answers as the test scripts it. Every request
// is decoded against OpenTelemetry's own protocol definitions (the protobufjs module that
// @opentelemetry/otlp-transformer generates from the opentelemetry-proto files): the JSON
// must survive fromObject/verify/toObject unchanged, so a misspelt or mistyped field shows.
//
// Commands arrive on stdin, one JSON object a line (or, with --control=PORT, over a TCP
// connection to 127.0.0.1:PORT, for a test under Wine, which cannot hand Node its pipes; the
// receiver then ends when that connection does):
//   {"cmd":"script","answers":[...]}  answers for the next requests, in order, then 200s:
//       {"status":200}, {"partial":2,"message":"..."}, {"status":429,"retryAfter":"7"},
//       {"status":400,"message":"..."}, {"status":413}, {"slowMs":500,"status":200},
//       {"hang":true}, {"reset":true}
//   {"cmd":"close"} / {"cmd":"open"}  stop listening / listen again on the same port
// Events go to stdout (or that connection), one JSON object a line: listening, closed, request,
// silentConnection.
// When tls-key.pem and tls-cert.pem lie beside it (install.sh makes them, self-signed), it
// also answers over https on a port of its own, given as tlsPort in the first listening event:
// a client that checks certificates refuses it. A third port, silentPort, never answers.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const net = require('net');
const zlib = require('zlib');
const readline = require('readline');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const proto = root.opentelemetry.proto;
const Request = proto.collector.logs.v1.ExportLogsServiceRequest;
const Response = proto.collector.logs.v1.ExportLogsServiceResponse;

let answers = [];
const options = process.argv.slice(2);
const controlOption = options.find((option) => option.startsWith('--control='));
let port = Number(options.find((option) => !option.startsWith('--')) || 0);
const control = controlOption ? net.connect(Number(controlOption.slice(10)), '127.0.0.1') : null;
const output = control || process.stdout;
let count = 0;
let inFlight = 0;
const sockets = new Set();

function emit(event) {
  output.write(JSON.stringify(event) + '\n');
}

function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = canonical(value[key]);
    return out;
  }
  return value;
}

function attributeValue(value) {
  if (!value) return null;
  if ('stringValue' in value) return value.stringValue;
  if ('intValue' in value) return String(value.intValue);
  if ('boolValue' in value) return value.boolValue;
  if ('doubleValue' in value) return value.doubleValue;
  return value;
}

function attributes(list) {
  const out = {};
  for (const attribute of list || []) out[attribute.key] = attributeValue(attribute.value);
  return out;
}

// What the request says, read through the protocol definitions.
function decode(json) {
  const message = Request.fromObject(json);
  const problem = Request.verify(message);
  if (problem) throw new Error('verify: ' + problem);
  const wire = Request.encode(message).finish();
  const back = Request.toObject(Request.decode(wire), { longs: String, enums: Number });
  const sent = JSON.stringify(canonical(json));
  const read = JSON.stringify(canonical(back));
  if (sent !== read) throw new Error('fields the protocol does not define or types it does not allow: sent ' + sent.slice(0, 400) + ' read ' + read.slice(0, 400));
  const resources = [];
  const records = [];
  for (const resourceLogs of back.resourceLogs || []) {
    const resource = attributes(resourceLogs.resource && resourceLogs.resource.attributes);
    resources.push(resource);
    for (const scopeLogs of resourceLogs.scopeLogs || []) {
      for (const record of scopeLogs.logRecords || []) {
        const attrs = attributes(record.attributes);
        records.push({
          id: attrs['zem.record.id'], seq: attrs['zem.seq'], topic: attrs['zem.topic'], method: attrs['zem.method'],
          eventName: record.eventName || '', body: record.body ? record.body.stringValue : undefined,
          timeUnixNano: record.timeUnixNano, service: resource['service.name'], attributes: attrs,
        });
      }
    }
  }
  return { resources, records };
}

function answer(req, res, body) {
  const event = {
    event: 'request', n: ++count, method: req.method, path: req.url,
    contentType: req.headers['content-type'] || '', encoding: req.headers['content-encoding'] || '',
    headers: Object.keys(req.headers), authorization: req.headers['authorization'] || '', bytes: body.length,
    inFlight: ++inFlight,
  };
  res.on('close', () => { --inFlight; });
  try {
    const raw = event.encoding === 'gzip' ? zlib.gunzipSync(body) : body;
    event.rawBytes = raw.length;
    Object.assign(event, decode(JSON.parse(raw.toString('utf8'))));
    event.valid = true;
  } catch (error) {
    event.valid = false;
    event.error = String(error.message || error);
  }
  const script = answers.length ? answers.shift() : { status: 200 };
  event.answer = script;
  emit(event);
  const reply = () => {
    if (script.hang) return;
    if (script.reset) { req.socket.destroy(); return; }
    const status = script.status || 200;
    const headers = { 'Content-Type': 'application/json' };
    if (script.retryAfter !== undefined) headers['Retry-After'] = String(script.retryAfter);
    let text;
    if (status >= 200 && status < 300) {
      const response = script.partial
        ? Response.fromObject({ partialSuccess: { rejectedLogRecords: String(script.partial), errorMessage: script.message || '' } })
        : Response.fromObject({});
      text = JSON.stringify(Response.toObject(response, { longs: String }));
    } else {
      text = JSON.stringify({ code: status === 400 ? 3 : 14, message: script.message || http.STATUS_CODES[status] });
    }
    res.writeHead(status, headers);
    res.end(text);
  };
  if (script.slowMs) setTimeout(reply, script.slowMs); else reply();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => answer(req, res, Buffer.concat(chunks)));
});
server.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

const keyFile = path.join(__dirname, 'tls-key.pem');
const certFile = path.join(__dirname, 'tls-cert.pem');
const tlsServer = fs.existsSync(keyFile) && fs.existsSync(certFile)
  ? https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => answer(req, res, Buffer.concat(chunks)));
  })
  : null;
let tlsPort = 0;

function listen() {
  server.listen(port, '127.0.0.1', () => {
    port = server.address().port;
    emit({ event: 'listening', port, tlsPort, silentPort });
  });
}

if (control) control.on('error', () => process.exit(1));
readline.createInterface({ input: control || process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  if (command.cmd === 'script') {
    answers = command.answers || [];
    emit({ event: 'scripted', answers: answers.length });
  } else if (command.cmd === 'close') {
    server.close(() => emit({ event: 'closed' }));
    for (const socket of sockets) socket.destroy();
  } else if (command.cmd === 'open') {
    listen();
  }
}).on('close', () => process.exit(0));

// A port that takes connections and never says a word: an https upload to it waits in its
// handshake until the client gives up or is stopped. Each connection is an event.
const silent = net.createServer((socket) => {
  socket.on('error', () => {});
  emit({ event: 'silentConnection' });
});
let silentPort = 0;

silent.listen(0, '127.0.0.1', () => {
  silentPort = silent.address().port;
  if (tlsServer) {
    tlsServer.listen(0, '127.0.0.1', () => {
      tlsPort = tlsServer.address().port;
      listen();
    });
  } else {
    listen();
  }
});
