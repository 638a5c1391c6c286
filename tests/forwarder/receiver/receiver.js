// An OTLP/HTTP logs receiver on 127.0.0.1 that answers as the test scripts it. Every request
// is decoded against OpenTelemetry's own protocol definitions (the protobufjs module that
// @opentelemetry/otlp-transformer generates from the opentelemetry-proto files), in the
// encoding its Content-Type names. JSON must survive fromObject/verify/toObject unchanged, so a
// misspelt or mistyped field shows; protobuf must verify and encode again to the very bytes
// that came, so a field the definitions do not have, a wrong wire type or a non-canonical
// encoding shows. Answers go in the request's encoding.
//
// Options: PORT (else any), --accept=protobuf or --accept=json (a receiver that speaks only
// that encoding answers the other with 415), --control=PORT (below), --tls=... (at the end).
//
// Commands arrive on stdin, one JSON object a line (or, with --control=PORT, over a TCP
// connection to 127.0.0.1:PORT, for a test under Wine, which cannot hand Node its pipes; the
// receiver then ends when that connection does):
//   {"cmd":"script","answers":[...]}  answers for the next requests, in order, then 200s:
//       {"status":200}, {"partial":2,"message":"..."}, {"status":429,"retryAfter":"7"},
//       {"status":400,"message":"..."}, {"status":413}, {"slowMs":500,"status":200},
//       {"hang":true}, {"reset":true}, {"status":301,"location":"..."}, {"status":407},
//       {"endless":true} (a chunked body without end), {"huge":BYTES} (a body of that length),
//       {"trickleMs":100} (a chunked body of one byte each 100 ms, without end); these three
//       write on until the client closes the connection
//   {"cmd":"close"} / {"cmd":"open"}  stop listening / listen again on the same port
//   {"cmd":"sdk","encoding":"protobuf"|"json","url":...,"resource":{...},"scope":{...},
//    "record":{...}}  has the OpenTelemetry JavaScript SDK send one log record (sdk_sender.js);
//       answered by a "sent" event
// Events go to stdout (or that connection), one JSON object a line: listening, closed, request,
// silentConnection.
// It is also a proxy as far as a test needs one: a request in absolute form (path
// "http://host:port/...") is answered here like any other, and a CONNECT to a loopback address
// takes the next scripted answer: a 2xx (or none) opens the tunnel, any other status is sent
// instead (407 with "Proxy-Authenticate: Negotiate" and "NTLM"); each is a "connect" event
// with its target and status.
// When tls-key.pem and tls-cert.pem lie beside it (install.sh makes them, self-signed), it
// also answers over https on a port of its own, given as tlsPort in the first listening event:
// a client that checks certificates refuses it. A third port, silentPort, never answers. --tls=private serves there instead a
// certificate for 127.0.0.1 from the private CA in tls/ (install.sh makes it); --tls=mutual
// serves that one too and demands a client certificate from that CA, refusing the handshake
// without one. A request over https names the client certificate's subject (clientSubject); a
// handshake the receiver refuses is a "tlsRefused" event with OpenSSL's reason.
// With --save=FILE it also appends each valid request to FILE as one line of OTLP JSON, as
// an OpenTelemetry Collector's file exporter writes them (zemctl report import reads it).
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
const { Writer } = require('protobufjs/minimal');
const acceptOption = options.find((option) => option.startsWith('--accept='));
const accepted = acceptOption ? [acceptOption.slice(9)] : ['protobuf', 'json'];
const saveOption = options.find((option) => option.startsWith('--save='));
const control = controlOption ? net.connect(Number(controlOption.slice(10)), '127.0.0.1') : null;
const output = control || process.stdout;
let count = 0;
let inFlight = 0;
const sockets = new Set();

function emit(event) {
  output.write(JSON.stringify(event) + '\n');
}

// OTLP JSON may write a 64-bit integer as a number or a decimal string, and an empty
// repeated field as [] or not at all.
const int64Fields = new Set(['intValue', 'timeUnixNano', 'observedTimeUnixNano', 'rejectedLogRecords']);

function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) {
      if (Array.isArray(value[key]) && value[key].length === 0) continue;
      out[key] = int64Fields.has(key) && typeof value[key] === 'number' ? String(value[key]) : canonical(value[key]);
    }
    return out;
  }
  return value;
}

// A value as JSON text, a key-value list as an object with its keys in their order.
function valueJson(value) {
  if (!value) return 'null';
  if ('stringValue' in value) return JSON.stringify(value.stringValue);
  if ('boolValue' in value) return String(value.boolValue);
  if ('intValue' in value) return String(value.intValue);
  if ('doubleValue' in value) return JSON.stringify(value.doubleValue);
  if ('bytesValue' in value) return JSON.stringify(value.bytesValue);
  if ('arrayValue' in value) return '[' + ((value.arrayValue || {}).values || []).map(valueJson).join(',') + ']';
  if ('kvlistValue' in value) {
    return '{' + ((value.kvlistValue || {}).values || []).map((entry) => JSON.stringify(entry.key || '') + ':' + valueJson(entry.value)).join(',') + '}';
  }
  return 'null';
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

const objectOptions = { longs: String, enums: Number, bytes: String };

function fromJson(json) {
  const message = Request.fromObject(json);
  const problem = Request.verify(message);
  if (problem) throw new Error('verify: ' + problem);
  const wire = Request.encode(message).finish();
  const back = Request.toObject(Request.decode(wire), objectOptions);
  const sent = JSON.stringify(canonical(json));
  const read = JSON.stringify(canonical(back));
  if (sent !== read) {
    let at = 0;
    while (sent[at] === read[at]) ++at;
    const from = Math.max(0, at - 200);
    throw new Error('fields the protocol does not define or types it does not allow, from character ' + at + ': sent ' + sent.slice(from, at + 200) + ' read ' + read.slice(from, at + 200));
  }
  return wire;
}

function fromProtobuf(raw) {
  const message = Request.decode(raw);
  const problem = Request.verify(message);
  if (problem) throw new Error('verify: ' + problem);
  const again = Buffer.from(Request.encode(message).finish());
  if (!again.equals(raw)) {
    throw new Error('bytes the definitions do not read back the same: sent ' + raw.toString('hex').slice(0, 400) + ' read ' + again.toString('hex').slice(0, 400));
  }
  return raw;
}

// What the request says, read through the protocol definitions. `message` is the whole
// request with every default filled in, so that the two encodings of one request compare equal.
function decode(wire) {
  const decoded = Request.decode(wire);
  const back = Request.toObject(decoded, objectOptions);
  const message = canonical(Request.toObject(decoded, Object.assign({ defaults: true }, objectOptions)));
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
          bodyJson: record.body && !('stringValue' in record.body) ? valueJson(record.body) : undefined,
          timeUnixNano: record.timeUnixNano, service: resource['service.name'], attributes: attrs,
        });
      }
    }
  }
  return { resources, records, message };
}

function mediaType(req) {
  return (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
}

function answer(req, res, body) {
  const event = {
    event: 'request', n: ++count, method: req.method, path: req.url,
    contentType: req.headers['content-type'] || '', encoding: req.headers['content-encoding'] || '',
    headers: Object.keys(req.headers), authorization: req.headers['authorization'] || '', bytes: body.length,
    inFlight: ++inFlight,
  };
  if (req.clientSubject !== undefined) event.clientSubject = req.clientSubject;
  res.on('close', () => { --inFlight; });
  const type = mediaType(req);
  const kind = type === 'application/x-protobuf' ? 'protobuf' : type === 'application/json' ? 'json' : '';
  const protobuf = kind === 'protobuf';
  let script = null;
  if (!accepted.includes(kind)) {
    event.valid = false;
    event.error = 'unsupported media type ' + type;
    script = { status: 415, message: 'Content-Type ' + type + ' is not taken here' };
  } else {
    try {
      const raw = event.encoding === 'gzip' ? zlib.gunzipSync(body) : body;
      event.rawBytes = raw.length;
      const wire = protobuf ? fromProtobuf(raw) : fromJson(JSON.parse(raw.toString('utf8')));
      Object.assign(event, decode(wire));
      event.valid = true;
      if (saveOption) {
        const request = Request.toObject(Request.decode(wire), objectOptions);
        fs.appendFileSync(saveOption.slice(7), JSON.stringify(request) + '\n');
      }
    } catch (error) {
      event.valid = false;
      event.error = String(error.message || error);
    }
  }
  if (!script) script = answers.length ? answers.shift() : { status: 200 };
  event.answer = script;
  emit(event);
  const reply = () => {
    if (script.hang) return;
    if (script.reset) { req.socket.destroy(); return; }
    const status = script.status || 200;
    const headers = { 'Content-Type': protobuf ? 'application/x-protobuf' : 'application/json' };
    if (script.retryAfter !== undefined) headers['Retry-After'] = String(script.retryAfter);
    if (script.location !== undefined) headers['Location'] = String(script.location);
    let text;
    if (status >= 200 && status < 300) {
      const response = script.partial
        ? Response.fromObject({ partialSuccess: { rejectedLogRecords: String(script.partial), errorMessage: script.message || '' } })
        : Response.fromObject({});
      text = protobuf ? Buffer.from(Response.encode(response).finish()) : JSON.stringify(Response.toObject(response, { longs: String }));
    } else {
      const code = status === 400 ? 3 : 14;
      const message = script.message || http.STATUS_CODES[status];
      // google.rpc.Status: code (1, int32), message (2, string).
      text = protobuf ? Buffer.from(Writer.create().uint32(8).int32(code).uint32(18).string(message).finish())
        : JSON.stringify({ code, message });
    }
    if (script.endless || script.huge || script.trickleMs) {
      streamBody(res, status, headers, script);
      return;
    }
    // Sized, not chunked: Wine's WinHTTP cannot read an empty chunked body (an empty protobuf
    // answer is zero bytes).
    headers['Content-Length'] = String(Buffer.byteLength(text));
    res.writeHead(status, headers);
    res.end(text);
  };
  if (script.slowMs) setTimeout(reply, script.slowMs); else reply();
}

// A body written as fast as the client reads it (or a byte at a time), until it is all written
// or the client has gone.
function streamBody(res, status, headers, script) {
  if (script.huge) headers['Content-Length'] = String(script.huge);
  res.writeHead(status, headers);
  const chunk = Buffer.alloc(64 * 1024, 'x');
  let left = script.huge || Infinity;
  let gone = false;
  res.on('close', () => { gone = true; });
  if (script.trickleMs) {
    const timer = setInterval(() => { if (gone) clearInterval(timer); else res.write('x'); }, script.trickleMs);
    return;
  }
  const pump = () => {
    while (!gone && left > 0) {
      const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= piece.length;
      if (left === 0) { res.end(piece); return; }
      if (!res.write(piece)) { res.once('drain', pump); return; }
    }
  };
  pump();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => answer(req, res, Buffer.concat(chunks)));
});
server.on('connect', (req, socket, head) => {
  const script = answers.length ? answers.shift() : { status: 200 };
  const [host, targetPort] = [req.url.slice(0, req.url.lastIndexOf(':')), Number(req.url.slice(req.url.lastIndexOf(':') + 1))];
  const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(host);
  const status = loopback ? script.status || 200 : 403;
  emit({ event: 'connect', target: req.url, status });
  socket.on('error', () => {});
  if (status < 200 || status >= 300) {
    const challenge = status === 407 ? 'Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n' : '';
    socket.end('HTTP/1.1 ' + status + ' ' + http.STATUS_CODES[status] + '\r\n' + challenge + 'Content-Length: 0\r\n\r\n');
    return;
  }
  const upstream = net.connect(targetPort, host === '[::1]' ? '::1' : host, () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => socket.destroy());
});
server.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

const tlsOption = (options.find((option) => option.startsWith('--tls=')) || '--tls=self-signed').slice(6);
if (!['self-signed', 'private', 'mutual'].includes(tlsOption)) throw new Error('unknown --tls=' + tlsOption);
const tlsDir = path.join(__dirname, 'tls');
const keyFile = tlsOption === 'self-signed' ? path.join(__dirname, 'tls-key.pem') : path.join(tlsDir, 'server-key.pem');
const certFile = tlsOption === 'self-signed' ? path.join(__dirname, 'tls-cert.pem') : path.join(tlsDir, 'server-cert.pem');
if (tlsOption !== 'self-signed' && !fs.existsSync(certFile)) throw new Error('no ' + certFile + ' (install.sh makes it)');
const tlsOptions = fs.existsSync(keyFile) && fs.existsSync(certFile)
  ? { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) } : null;
if (tlsOptions && tlsOption === 'mutual') {
  Object.assign(tlsOptions, { ca: fs.readFileSync(path.join(tlsDir, 'ca-cert.pem')), requestCert: true, rejectUnauthorized: true });
}
const tlsServer = tlsOptions
  ? https.createServer(tlsOptions, (req, res) => {
    const chunks = [];
    const peer = req.socket.getPeerCertificate();
    req.clientSubject = peer && peer.subject ? peer.subject.CN || '' : '';
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => answer(req, res, Buffer.concat(chunks)));
  })
  : null;
if (tlsServer) {
  tlsServer.on('tlsClientError', (error) => emit({ event: 'tlsRefused', error: String(error.message || error) }));
}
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
  } else if (command.cmd === 'ping') {
    emit({ event: 'pong' }); // after every event of what came before it

  } else if (command.cmd === 'sdk') {
    require('./sdk_sender').send(command)
      .then(() => emit({ event: 'sent' }))
      .catch((error) => emit({ event: 'sent', error: String(error.message || error) }));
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
