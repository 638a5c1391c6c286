#include "records/jsonwriter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "records/jsonunits.h"

namespace ZEM {
namespace {

constexpr double twoPow53 = 9007199254740992.0;
constexpr double twoPow64 = 18446744073709551616.0;

inline QChar hexDigit(uint nibble)
{
    return QChar(ushort(nibble < 10 ? '0' + nibble : 'a' + nibble - 10));
}

// What Qt escapes: the C0 controls, '"' and '\', and a surrogate that is not half of a pair.
// Everything else, DEL and U+2028 included, stands as itself.
inline bool plain(ushort unit)
{
    return unit >= 0x20 && unit != '"' && unit != '\\' && (unit < 0xd800 || unit >= 0xe000);
}

} // namespace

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
    const ushort* unit = reinterpret_cast<const ushort*>(piece.utf16());
    const ushort* const last = unit + piece.size();
    reserve(prefix.size() + piece.size() + 2);
    *at++ = QLatin1Char('"');
    copy(prefix);
    while (unit != last) {
        // Runs that need no escape are copied whole.
        const qsizetype run = plainUnitRun(unit, last);
        std::memcpy(static_cast<void*>(at), unit, size_t(run) * sizeof(QChar));
        at += run;
        unit += run;
        if (unit == last)
            break;
        const ushort u = *unit++;
        if (Q_LIKELY(plain(u))) {
            *at++ = QChar(u);
            continue;
        }
        if (QChar::isHighSurrogate(u) && unit != last && QChar::isLowSurrogate(*unit)) {
            *at++ = QChar(u);
            *at++ = QChar(*unit++);
            continue;
        }
        // Room for this escape and, one unit each, for everything still to come.
        reserve(6 + (last - unit) + 1);
        *at++ = QLatin1Char('\\');
        switch (u) {
        case '"':
            *at++ = QLatin1Char('"');
            break;
        case '\\':
            *at++ = QLatin1Char('\\');
            break;
        case '\b':
            *at++ = QLatin1Char('b');
            break;
        case '\f':
            *at++ = QLatin1Char('f');
            break;
        case '\n':
            *at++ = QLatin1Char('n');
            break;
        case '\r':
            *at++ = QLatin1Char('r');
            break;
        case '\t':
            *at++ = QLatin1Char('t');
            break;
        default:
            *at++ = QLatin1Char('u');
            *at++ = hexDigit(u >> 12);
            *at++ = hexDigit((u >> 8) & 0xf);
            *at++ = hexDigit((u >> 4) & 0xf);
            *at++ = hexDigit(u & 0xf);
        }
    }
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

// Qt writes a finite number in its shortest round-trip digits: as a plain integer when the
// magnitude is a whole number below 2^64 (digits past the shortest ones become zeros), and
// otherwise in whichever of the decimal and the exponent form its rule finds shorter, the
// exponent with a sign and at least two digits. Zero is "0", also for -0.0.
void JsonWriter::number(double value)
{
    if (!std::isfinite(value)) {
        raw(u"null");
        return;
    }
    const double magnitude = std::fabs(value);
    const bool whole = magnitude < twoPow64 && std::floor(magnitude) == magnitude;
    if (whole && magnitude < twoPow53) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, qint64(value));
        digitsOf(digits, result.ptr);
        return;
    }

    if (!whole && shortDecimal(value, magnitude))
        return;

    // "d.ddde[+-]x": the shortest digits that read back as the same value.
    char scientific[40];
    const auto result =
        std::to_chars(scientific, scientific + sizeof scientific, magnitude, std::chars_format::scientific);
    const char* const mark =
        static_cast<const char*>(std::memchr(scientific, 'e', size_t(result.ptr - scientific)));
    char digits[24];
    int count = 0;
    for (const char* c = scientific; c != mark; ++c) {
        if (*c != '.')
            digits[count++] = *c;
    }
    int exponent = 0;
    std::from_chars(mark + (mark[1] == '+' ? 2 : 1), result.ptr, exponent);
    const int point = exponent + 1; // digits before the decimal point

    bool decimal;
    if (whole)
        decimal = true;
    else if (point <= 0)
        decimal = 1 - point <= 4;
    else
        decimal = point <= count + 5;

    reserve(count + 32);
    if (value < 0)
        *at++ = QLatin1Char('-');
    if (!decimal) {
        *at++ = QLatin1Char(digits[0]);
        if (count > 1) {
            *at++ = QLatin1Char('.');
            for (int i = 1; i < count; ++i)
                *at++ = QLatin1Char(digits[i]);
        }
        *at++ = QLatin1Char('e');
        *at++ = QLatin1Char(exponent < 0 ? '-' : '+');
        const int shown = std::abs(exponent);
        if (shown < 10)
            *at++ = QLatin1Char('0');
        char exponentDigits[8];
        const auto written = std::to_chars(exponentDigits, exponentDigits + sizeof exponentDigits, shown);
        for (const char* c = exponentDigits; c != written.ptr; ++c)
            *at++ = QLatin1Char(*c);
        return;
    }
    if (point <= 0) {
        *at++ = QLatin1Char('0');
        *at++ = QLatin1Char('.');
        for (int i = point; i < 0; ++i)
            *at++ = QLatin1Char('0');
        for (int i = 0; i < count; ++i)
            *at++ = QLatin1Char(digits[i]);
    } else if (point < count) {
        for (int i = 0; i < count; ++i) {
            if (i == point)
                *at++ = QLatin1Char('.');
            *at++ = QLatin1Char(digits[i]);
        }
    } else {
        for (int i = 0; i < count; ++i)
            *at++ = QLatin1Char(digits[i]);
        for (int i = count; i < point; ++i)
            *at++ = QLatin1Char('0');
    }
}

// A number of at least 0.001 with a few decimals, such as 2.75, without the general search
// for the shortest digits. With k decimals, at most fifteen digits in all, the one integer
// within rounding distance of the value times 10^k is the nearest, and it stands for the
// value exactly when dividing it by 10^k gives the value back; the first such k gives the
// shortest digits, which Qt writes in the decimal form for a number of this size.
bool JsonWriter::shortDecimal(double value, double magnitude)
{
    if (magnitude < 1e-3)
        return false;
    double scale = 1;
    for (int decimals = 1; decimals <= maxShortDecimals; ++decimals) {
        scale *= 10;
        const double scaled = magnitude * scale;
        if (scaled >= 1e15)
            return false;
        const qint64 nearest = qint64(scaled + 0.5);
        if (double(nearest) / scale != magnitude)
            continue;
        char digits[24];
        const char* const last = std::to_chars(digits, digits + sizeof digits, nearest).ptr;
        const int count = int(last - digits);
        reserve(count + decimals + 3);
        if (value < 0)
            *at++ = QLatin1Char('-');
        if (count > decimals) {
            for (int i = 0; i < count - decimals; ++i)
                *at++ = QLatin1Char(digits[i]);
            *at++ = QLatin1Char('.');
            for (int i = count - decimals; i < count; ++i)
                *at++ = QLatin1Char(digits[i]);
        } else {
            *at++ = QLatin1Char('0');
            *at++ = QLatin1Char('.');
            for (int i = count; i < decimals; ++i)
                *at++ = QLatin1Char('0');
            for (int i = 0; i < count; ++i)
                *at++ = QLatin1Char(digits[i]);
        }
        return true;
    }
    return false;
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
