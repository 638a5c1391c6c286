// zemctl report's protobuf reader over any bytes: it never reads past its input, and what
// it decodes obeys the wire format: an unknown field after a request changes nothing, and two
// requests one after the other decode as one holding the resource logs of both.
#include <QtCore/QJsonArray>

#include "fuzz/support/fuzzinput.h"
#include "tools/zemctl/report/input.h"

using ZEM::Zemctl::report::protobufRequestToJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QJsonObject request;
    QString error;
    if (!protobufRequestToJson(bytes, request, error)) {
        FUZZ_CHECK(!error.isEmpty(), "a request that does not decode says why");
        return 0;
    }
    const QJsonArray resources = request.value(QStringLiteral("resourceLogs")).toArray();
    QJsonObject again;
    // Field 15, a varint of 0: unknown to the reader, skipped.
    FUZZ_CHECK(protobufRequestToJson(bytes + QByteArray("\x78\x00", 2), again, error),
               "an unknown field after a request decodes");
    FUZZ_CHECK(again == request, "an unknown field changes nothing");
    QJsonObject twice;
    FUZZ_CHECK(protobufRequestToJson(bytes + bytes, twice, error), "a request twice decodes");
    QJsonArray both = resources;
    for (const QJsonValue resource : resources)
        both.append(resource);
    FUZZ_CHECK(twice.value(QStringLiteral("resourceLogs")).toArray() == both,
               "two requests decode as one with the resource logs of both");
    return 0;
}
