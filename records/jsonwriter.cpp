#include "records/jsonwriter.h"

#include <charconv>

#include "formats/jsontext.h"

namespace ZEM {

JsonWriter::JsonWriter(qsizetype expected)
{
    text.resize(expected > 16 ? expected : 16);
    at = text.data();
    end = at + text.size();
}

void JsonWriter::grow(qsizetype more)
{
    const qsizetype used = at - text.constData();
    const qsizetype wanted = used + more;
    text.resize(wanted > 2 * text.size() ? wanted : 2 * text.size());
    at = text.data() + used;
    end = text.data() + text.size();
}

QString JsonWriter::take()
{
    text.resize(at - text.constData());
    at = end = nullptr;
    return std::move(text);
}

void JsonWriter::indent(int depth)
{
    reserve(4 * qsizetype(depth));
    for (int i = 4 * depth; i > 0; --i)
        *at++ = QLatin1Char(' ');
}

void JsonWriter::string(QStringView piece)
{
    string(QStringView(), piece);
}

void JsonWriter::string(QStringView prefix, QStringView piece)
{
    reserve(prefix.size() + piece.size() + 2);
    *at++ = QLatin1Char('"');
    copy(prefix);
    at = Formats::writeJsonEscaped(piece, at, [this](QChar* reached, qsizetype more) {
        at = reached;
        reserve(more + 1); // and the closing quote
        return at;
    });
    *at++ = QLatin1Char('"');
}

void JsonWriter::digitsOf(const char* first, const char* last)
{
    reserve(last - first);
    while (first != last)
        *at++ = QLatin1Char(*first++);
}

void JsonWriter::integer(int value)
{
    char digits[12];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    digitsOf(digits, result.ptr);
}

void JsonWriter::number(double value)
{
    char digits[Formats::maxJsonNumberText];
    digitsOf(digits, digits + Formats::jsonNumberText(value, digits));
}

void JsonWriter::value(const QJsonValue& member, int depth)
{
    switch (member.type()) {
    case QJsonValue::Bool:
        raw(member.toBool() ? QStringView(u"true") : QStringView(u"false"));
        break;
    case QJsonValue::Double:
        number(member.toDouble());
        break;
    case QJsonValue::String:
        string(member.toString());
        break;
    case QJsonValue::Array:
        array(member.toArray(), depth);
        break;
    case QJsonValue::Object:
        object(member.toObject(), depth);
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        raw(u"null");
        break;
    }
}

// Qt opens a container with a line break even when it is empty, and closes it on a line of
// its own: an empty object nested one level deep is "{\n    }".
void JsonWriter::object(const QJsonObject& object, int depth)
{
    raw(u"{\n");
    members(object, depth + 1);
    indent(depth);
    raw(u"}");
}

void JsonWriter::members(const QJsonObject& object, int depth)
{
    // A QJsonObject keeps its members in ascending key order.
    for (auto member = object.constBegin(), last = object.constEnd(); member != last;) {
        indent(depth);
        string(member.key());
        raw(u": ");
        value(member.value(), depth);
        raw(++member == last ? QStringView(u"\n") : QStringView(u",\n"));
    }
}

void JsonWriter::array(const QJsonArray& array, int depth)
{
    raw(u"[\n");
    for (auto element = array.constBegin(), last = array.constEnd(); element != last;) {
        indent(depth + 1);
        value(*element, depth + 1);
        raw(++element == last ? QStringView(u"\n") : QStringView(u",\n"));
    }
    indent(depth);
    raw(u"]");
}

void JsonWriter::document(const QJsonObject& object)
{
    raw(u"{\n");
    members(object, 1);
    raw(u"}\n");
}

QString indentedJson(const QJsonObject& object)
{
    JsonWriter writer(64 + 48 * qsizetype(object.size()));
    writer.document(object);
    return writer.take();
}

} // namespace ZEM
