// The report's protobuf input: an ExportLogsServiceRequest read by the OTLP reader and given
// as the object its OTLP JSON form gives, so that one path reads both.
#include <QtCore/QJsonDocument>

#include "formats/otlp.h"
#include "tools/zemctl/report/input.h"

namespace ZEM::Zemctl::report {

bool protobufRequestToJson(const QByteArray& bytes, QJsonObject& request, QString& error)
{
    Formats::LogsRequest decoded;
    if (!Formats::Protobuf::decodeRequest(bytes, &decoded, &error))
        return false;
    request = QJsonDocument::fromJson(Formats::Json::encodeRequest(decoded)).object();
    return true;
}

} // namespace ZEM::Zemctl::report
