// The OTLP logs messages the forwarder sends and reads, and their protobuf binary encoding.
// Written by hand: one fixed message family needs no protobuf runtime. The writer emits the
// fields in field-number order, with minimal varints and proto3's defaults left out, as the
// published definitions' own encoders do; the reader skips fields it does not know.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

namespace ZEM::Forwarder {

struct KeyValue;

// common.v1.AnyValue. Empty is a value with none of its fields set (JSON null in a
// structured body).
struct AnyValue {
    enum Kind { Empty, String, Bool, Int, Double, Array, KvList, Bytes } kind = Empty;
    QString string;
    QByteArray bytes;
    qint64 integer = 0;
    double number = 0;
    bool boolean = false;
    std::vector<AnyValue> values;  // Array
    std::vector<KeyValue> entries; // KvList, in their order

    static AnyValue ofString(const QString& text);
    static AnyValue ofInt(qint64 value);
};

struct KeyValue {
    QString key;
    AnyValue value;
};

bool operator==(const AnyValue& a, const AnyValue& b);
bool operator==(const KeyValue& a, const KeyValue& b);

// logs.v1.LogRecord, the fields the forwarder writes. The body is always written.
struct LogRecord {
    quint64 timeUnixNano = 0;
    quint64 observedTimeUnixNano = 0;
    AnyValue body;
    std::vector<KeyValue> attributes;
    QString eventName;
};

struct ScopeLogs {
    QString scopeName;
    QString scopeVersion;
    std::vector<LogRecord> logRecords;
};

struct ResourceLogs {
    std::vector<KeyValue> resource;
    std::vector<ScopeLogs> scopeLogs;
};

// collector.logs.v1.ExportLogsServiceRequest.
struct LogsRequest {
    std::vector<ResourceLogs> resourceLogs;
};

namespace Protobuf {

// The bytes of a LogRecord message (without its own tag and length).
QByteArray logRecord(const LogRecord& record);
// A resource.v1.Resource message holding `attributes`.
QByteArray resource(const std::vector<KeyValue>& attributes);
// A common.v1.InstrumentationScope message.
QByteArray scope(const QString& name, const QString& version);
// Appends the tag and length of a length-delimited field whose content follows.
void openField(QByteArray& out, int field, int length);
// The tag and length's size, for a content of `length` bytes.
int fieldOverhead(int length);

QByteArray encodeRequest(const LogsRequest& request);

// Readers of untrusted bytes: false (with the first fault in `error`) when the input is not
// a sound encoding of the message. Nesting deeper than maxDepth is refused.
constexpr int maxDepth = 100;
bool decodeRequest(const QByteArray& data, LogsRequest* request, QString* error = nullptr);
// collector.logs.v1.ExportLogsServiceResponse: its partial success.
bool decodeResponse(const QByteArray& data, qint64* rejectedLogRecords, QString* errorMessage);
// google.rpc.Status, the body of an OTLP/HTTP error answer: its message.
bool decodeStatus(const QByteArray& data, QString* message);

} // namespace Protobuf
} // namespace ZEM::Forwarder
