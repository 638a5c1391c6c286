// The forwarder's encodings against the OTLP readers. Arbitrary records (any UTF-16, any
// method, several services, text or structured bodies) are encoded as the uploader encodes a
// batch and must read back as the records described, their strings as UTF-8 carries them;
// arbitrary bytes must either be refused or read to a request that encodes and reads back the
// same; answers of any bytes must not upset the readers.
#include <QtCore/QString>

#include <algorithm>
#include <cmath>

#include "formats/utf8.h"
#include "fuzz/support/fuzzinput.h"
#include "peers/forwarder/otlp.h"

using namespace ZEM::Forwarder;

namespace {

// A string as it comes out of UTF-8: a lone surrogate as '?'.
QString carried(const QString& text)
{
    return ZEM::Formats::utf8Text(text.toUtf8());
}

void carry(AnyValue& value)
{
    value.string = carried(value.string);
    for (AnyValue& item : value.values)
        carry(item);
    for (KeyValue& entry : value.entries) {
        entry.key = carried(entry.key);
        carry(entry.value);
    }
}

void carry(std::vector<KeyValue>& entries)
{
    for (KeyValue& entry : entries) {
        entry.key = carried(entry.key);
        carry(entry.value);
    }
}

// What the JSON reader does not carry: a NaN's payload bits, the sign of a zero.
bool uncarried(const AnyValue& value)
{
    if (value.kind == AnyValue::Double &&
        (value.number != value.number || (value.number == 0 && std::signbit(value.number))))
        return true;
    return std::any_of(value.values.begin(), value.values.end(),
                       [](const AnyValue& v) { return uncarried(v); }) ||
           std::any_of(value.entries.begin(), value.entries.end(),
                       [](const KeyValue& e) { return uncarried(e.value); });
}

bool uncarried(const LogsRequest& request)
{
    for (const ResourceLogs& resourceLogs : request.resourceLogs) {
        for (const KeyValue& entry : resourceLogs.resource)
            if (uncarried(entry.value))
                return true;
        for (const ScopeLogs& scope : resourceLogs.scopeLogs)
            for (const LogRecord& record : scope.logRecords) {
                if (uncarried(record.body))
                    return true;
                for (const KeyValue& entry : record.attributes)
                    if (uncarried(entry.value))
                        return true;
            }
    }
    return false;
}

void records(zemfuzz::Input& input)
{
    const BodyForm form = input.flag() ? BodyForm::Structured : BodyForm::Text;
    const Resource resource{
        input.utf16(8), input.utf16(8), input.utf16(8), {{input.utf16(8), input.utf16(8)}}};
    std::vector<StoredRecord> rows;
    while (!input.empty() && rows.size() < 64) {
        StoredRecord row;
        row.row = qint64(rows.size()) + 1;
        Record& record = row.record;
        record.method = Method(input.byte() % 4);
        record.seq = qint64(input.u32()) << 31 ^ input.u32();
        record.timeNs = qint64(input.u32()) << 32 | input.u32();
        record.id = input.utf16(8);
        record.topic = input.flag() ? QString::number(qint32(input.u32())) : input.utf16(8);
        // Bodies as UTF-16 or as UTF-8 text, so that JSON objects are within reach.
        record.body = input.flag() ? input.utf16(200) : QString::fromUtf8(input.bytes(200));
        const uint8_t service = input.byte() % 3;
        record.serviceName = service ? QStringLiteral("s%1").arg(service) : QString();
        rows.push_back(row);
    }
    if (rows.empty())
        return;
    const Batch batch = encodeBatch(rows, resource, Protocol::HttpProtobuf, form);
    FUZZ_CHECK(batch.records == int(rows.size()), "a small batch holds every record");
    LogsRequest read;
    QString error;
    FUZZ_CHECK(Protobuf::decodeRequest(batch.body, &read, &error), "a batch reads back");
    // The same batch in JSON reads back as the same request.
    LogsRequest readJson;
    FUZZ_CHECK(
        Json::decodeRequest(encodeBatch(rows, resource, Protocol::HttpJson, form).body, &readJson, &error),
        "a JSON batch reads back");
    FUZZ_CHECK(Protobuf::encodeRequest(readJson) == Protobuf::encodeRequest(read) || uncarried(read),
               "both encodings say the same");
    // Grouped by service in the order each service first came, each group in row order.
    std::vector<std::vector<const StoredRecord*>> groups;
    for (const StoredRecord& row : rows) {
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const std::vector<const StoredRecord*>& g) {
                return g.front()->record.serviceName == row.record.serviceName &&
                       g.front()->record.serviceVersion == row.record.serviceVersion;
            });
        if (group == groups.end())
            groups.push_back({&row});
        else
            group->push_back(&row);
    }
    FUZZ_CHECK(read.resourceLogs.size() == groups.size(), "one resource a service");
    for (size_t g = 0; g < groups.size(); ++g) {
        const ResourceLogs& resourceLogs = read.resourceLogs[g];
        std::vector<KeyValue> attributes = resourceFor(resource, groups[g].front()->record);
        carry(attributes);
        FUZZ_CHECK(resourceLogs.resource == attributes, "the resource reads back");
        FUZZ_CHECK(resourceLogs.scopeLogs.size() == 1, "one scope a resource");
        const ScopeLogs& scope = resourceLogs.scopeLogs[0];
        FUZZ_CHECK(scope.scopeName == QLatin1String("ZEMForwarder"), "the scope is named");
        FUZZ_CHECK(scope.logRecords.size() == groups[g].size(), "each record reads back once");
        for (size_t i = 0; i < groups[g].size(); ++i) {
            const LogRecord& got = scope.logRecords[i];
            LogRecord expected = logRecordFor(groups[g][i]->record, form);
            carry(expected.body);
            carry(expected.attributes);
            FUZZ_CHECK(got.body == expected.body, "the body reads back");
            FUZZ_CHECK(got.attributes == expected.attributes, "the attributes read back");
            FUZZ_CHECK(got.timeUnixNano == expected.timeUnixNano, "the time reads back");
            FUZZ_CHECK(got.observedTimeUnixNano == expected.observedTimeUnixNano,
                       "the observed time reads back");
            FUZZ_CHECK(got.eventName == expected.eventName, "the event name reads back");
        }
    }
}

void bytes(const QByteArray& data)
{
    LogsRequest read;
    if (Protobuf::decodeRequest(data, &read)) {
        const QByteArray again = Protobuf::encodeRequest(read);
        LogsRequest reread;
        FUZZ_CHECK(Protobuf::decodeRequest(again, &reread), "what was read encodes soundly");
        FUZZ_CHECK(Protobuf::encodeRequest(reread) == again, "and reads back the same");
        LogsRequest fromJson;
        FUZZ_CHECK(Json::decodeRequest(Json::encodeRequest(read), &fromJson), "what was read writes as JSON");
        FUZZ_CHECK(Protobuf::encodeRequest(fromJson) == again || uncarried(read),
                   "and the JSON reads back the same");
    }
    qint64 rejected = 0;
    QString message;
    Protobuf::decodeResponse(data, &rejected, &message);
    Protobuf::decodeStatus(data, &message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zemfuzz::Input input(data, size);
    if (input.flag())
        bytes(input.rest());
    else
        records(input);
    return 0;
}
