// The OpenTelemetry JavaScript SDK as an independent sender: one log record, emitted through
// @opentelemetry/sdk-logs and its OTLP/HTTP exporter in the encoding asked for, with the
// resource, scope and record the command gives. The resource's telemetry.sdk.* attributes are
// the SDK's own (defaultResource), as any application using it would send them.
'use strict';
const { LoggerProvider, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { defaultResource, resourceFromAttributes } = require('@opentelemetry/resources');

// {encoding: 'protobuf'|'json', url, resource: [[key, value]...], scope: {name, version},
//  record: {body (a string) or bodyJson (JSON text, sent as the value it holds),
//  attributes: [[key, value]...], timeUnixNano (decimal string), eventName}}
// Lists of pairs and JSON text keep their order through the C++ side's QJsonObject.
async function send(command) {
  const exporterModule = command.encoding === 'json'
    ? require('@opentelemetry/exporter-logs-otlp-http')
    : require('@opentelemetry/exporter-logs-otlp-proto');
  const own = defaultResource().attributes;
  const attributes = {};
  for (const [key, value] of command.resource) {
    attributes[key] = key.startsWith('telemetry.sdk.') && key in own ? own[key] : value;
  }
  const exporter = new exporterModule.OTLPLogExporter({ url: command.url, compression: 'none' });
  const provider = new LoggerProvider({
    resource: resourceFromAttributes(attributes),
    processors: [new SimpleLogRecordProcessor(exporter)],
  });
  const record = command.record;
  const nanos = BigInt(record.timeUnixNano);
  const time = [Number(nanos / 1000000000n), Number(nanos % 1000000000n)];
  const body = record.bodyJson !== undefined ? JSON.parse(record.bodyJson) : record.body;
  const emitted = { body, attributes: Object.fromEntries(record.attributes), timestamp: time, observedTimestamp: time };
  if (record.eventName) emitted.eventName = record.eventName;
  provider.getLogger(command.scope.name, command.scope.version).emit(emitted);
  await provider.shutdown();
}

module.exports = { send };
