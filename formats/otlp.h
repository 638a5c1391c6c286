// The OTLP logs messages, with their protobuf binary encoding and their OTLP JSON encoding.
// Written by hand: one fixed message family needs no protobuf runtime. The writers emit the
// fields in field-number order and leave proto3's defaults out, as the published definitions'
// own encoders do (minimal varints in protobuf; 64-bit integers as decimal strings and an
// empty repeated field left out in JSON); the readers skip fields they do not know.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

namespace ZEM::Formats {

// The field numbers of each message, the one place they are written.
struct AnyValueField {
    enum : int {
        StringValue = 1,
        BoolValue = 2,
        IntValue = 3,
        DoubleValue = 4,
        ArrayValue = 5,
        KvlistValue = 6,
        BytesValue = 7
    };
};
struct ArrayValueField {
    enum : int { Values = 1 };
};
struct KeyValueListField {
    enum : int { Values = 1 };
};
struct KeyValueField {
    enum : int { Key = 1, Value = 2 };
};
struct ResourceField {
    enum : int { Attributes = 1 };
};
struct InstrumentationScopeField {
    enum : int { Name = 1, Version = 2 };
};
struct LogRecordField {
    enum : int { TimeUnixNano = 1, Body = 5, Attributes = 6, ObservedTimeUnixNano = 11, EventName = 12 };
};
struct ScopeLogsField {
    enum : int { Scope = 1, LogRecords = 2 };
};
struct ResourceLogsField {
    enum : int { Resource = 1, ScopeLogs = 2 };
};
struct ExportLogsServiceRequestField {
    enum : int { ResourceLogs = 1 };
};
struct ExportLogsServiceResponseField {
    enum : int { PartialSuccess = 1 };
};
struct ExportLogsPartialSuccessField {
    enum : int { RejectedLogRecords = 1, ErrorMessage = 2 };
};
// google.rpc.Status, the body of an OTLP/HTTP error answer.
struct StatusField {
    enum : int { Code = 1, Message = 2 };
};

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

// logs.v1.LogRecord, the fields ZEM writes. The body is always written.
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

// Values nested deeper than this are refused by both readers.
constexpr int maxDepth = 100;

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
bool decodeRequest(const QByteArray& data, LogsRequest* request, QString* error = nullptr);
// collector.logs.v1.ExportLogsServiceResponse: its partial success.
bool decodeResponse(const QByteArray& data, qint64* rejectedLogRecords, QString* errorMessage);
// google.rpc.Status: its message.
bool decodeStatus(const QByteArray& data, QString* message);

} // namespace Protobuf

namespace Json {

// The JSON text of a LogRecord, a Resource holding `attributes`, an InstrumentationScope.
QByteArray logRecord(const LogRecord& record);
QByteArray resource(const std::vector<KeyValue>& attributes);
QByteArray scope(const QString& name, const QString& version);
// Appends a LogRecord's JSON text to `out`.
void appendLogRecord(QByteArray& out, const LogRecord& record);

QByteArray encodeRequest(const LogsRequest& request);

// A reader of untrusted text: false (with the first fault in `error`) when the input is not
// an ExportLogsServiceRequest in OTLP JSON. Members it does not know are skipped; integers
// are taken as decimal strings or as numbers. Qt's parser keeps no sign of a zero: -0 reads
// as 0.
bool decodeRequest(const QByteArray& data, LogsRequest* request, QString* error = nullptr);

} // namespace Json
} // namespace ZEM::Formats
