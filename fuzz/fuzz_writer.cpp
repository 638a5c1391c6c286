// The record writer against Qt's own indented writing: arbitrary objects, built from the
// input or parsed from it as JSON text, arbitrary host records completed in place, and
// catalogue records, with arbitrary provider answers, must come out byte for byte as toJson
// writes them. The record reader against Qt's reading: the same input as JSON text, taken as
// UTF-8 and as raw UTF-16, read and completed with and without a provider, must give what
// fromJson, completion by QJsonObject::insert and toJson give.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fuzz/support/fuzzinput.h"
#include "records/enrichment.h"
#include "records/jsonreader.h"
#include "records/jsonwriter.h"
#include "tests/support/qtrecord.h"

namespace {

// Reads the input front to back; past its end every read gives zero.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), left(size) {}
    bool empty() const { return left == 0; }
    uint8_t byte()
    {
        if (left == 0)
            return 0;
        --left;
        return *data++;
    }
    template <typename T>
    T raw()
    {
        T value{};
        uint8_t bytes[sizeof(T)] = {};
        for (uint8_t& b : bytes)
            b = byte();
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    QByteArray rest()
    {
        QByteArray all(reinterpret_cast<const char*>(data), int(left));
        left = 0;
        return all;
    }

private:
    const uint8_t* data;
    size_t left;
};

// The code units and numbers that the writer treats apart from the rest.
const char16_t specialUnits[] = {0,      0x08,   0x09,   0x0a,   0x0c,   0x0d,   0x1f,   '"',
                                 '\\',   '/',    0x7f,   0x80,   0xe9,   0x2028, 0x2029, 0x4e2d,
                                 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xe000, 0xfffe, 0xffff, 'a'};
const double specialNumbers[] = {0.0,
                                 -0.0,
                                 1e300,
                                 -1e300,
                                 1e-5,
                                 1e-4,
                                 0.1,
                                 2.75,
                                 0.001,
                                 0.0009999999999999998,
                                 99999999999999.9,
                                 9007199254740993.0,
                                 18446744073709551616.0,
                                 18446744073709549568.0,
                                 1e21,
                                 123456789012345678e3,
                                 5e-324,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 double(std::numeric_limits<int>::min())};

// Keys that enrichment adds, tests or writes around.
const char16_t* const knownTexts[] = {u"dognum", u"fncode",  u"fngroup",   u"fnname",      u"gid",
                                      u"pcode",  u"prjname", u"projectid", u"sessionid",   u"trigertime",
                                      u"ver",    u"ver2",    u"ModuleID",  u"BQItemCount", u"工程所在地",
                                      u"fn",     u"ver3",    u"",          u"Z",           u"\U0001F600"};

QString text(Input& in)
{
    const uint8_t lead = in.byte();
    if (lead >= 0xc0)
        return QString::fromUtf16(knownTexts[lead % (sizeof knownTexts / sizeof *knownTexts)]);
    const int length = lead % 24;
    QString result;
    for (int i = 0; i < length; ++i) {
        const uint8_t pick = in.byte();
        if (pick < 0x80)
            result += QChar(specialUnits[pick % (sizeof specialUnits / sizeof *specialUnits)]);
        else
            result += QChar(in.raw<uint16_t>());
    }
    return result;
}

QJsonValue value(Input& in, int depth);

QJsonArray array(Input& in, int depth)
{
    QJsonArray result;
    for (int count = in.byte() % 6; count > 0; --count)
        result.append(value(in, depth + 1));
    return result;
}

QJsonObject object(Input& in, int depth)
{
    QJsonObject result;
    for (int count = in.byte() % 8; count > 0; --count) {
        const QString key = text(in);
        result.insert(key, value(in, depth + 1));
    }
    return result;
}

QJsonValue value(Input& in, int depth)
{
    switch (in.byte() % (depth < 6 ? 10 : 8)) {
    case 0:
        return QJsonValue();
    case 1:
        return QJsonValue(bool(in.byte() & 1));
    case 2:
        return QJsonValue(in.raw<double>());
    case 3:
        return QJsonValue(specialNumbers[in.byte() % (sizeof specialNumbers / sizeof *specialNumbers)]);
    case 4:
        return QJsonValue(in.raw<qint64>());
    case 5:
        return QJsonValue(in.raw<int32_t>());
    case 6:
    case 7:
        return QJsonValue(text(in));
    case 8:
        return array(in, depth);
    default:
        return object(in, depth);
    }
}

[[noreturn]] void differ(const QByteArray& qt, const QByteArray& ours, int at)
{
    std::fprintf(stderr, "first difference at byte %d\nQt:\n%s\nwriter:\n%s\n", at, qt.constData(),
                 ours.constData());
    std::abort();
}

void compare(const QByteArray& qt, const QString& written)
{
    const QByteArray ours = written.toUtf8();
    const int common = qMin(qt.size(), ours.size());
    for (int i = 0; i < common; ++i) {
        if (qt[i] != ours[i])
            differ(qt, ours, i);
    }
    if (qt.size() != ours.size())
        differ(qt, ours, common);
    // The payload is the UTF-16 text; Qt's bytes decode to it exactly.
    if (written != QString::fromUtf8(qt))
        differ(qt, ours, -1);
}

void compare(const QJsonObject& record, const QString& written)
{
    compare(QJsonDocument(record).toJson(QJsonDocument::Indented), written);
}

void compare(const QJsonObject& record)
{
    compare(record, ZEM::indentedJson(record));
}

// Answers each key with the next text of the input.
class Provider : public IZEMValueProvider {
public:
    explicit Provider(Input& in) : in(in) {}
    QString value(const QString&) override { return text(in); }

private:
    Input& in;
};

const ZEM::CodeIndex& codeIndex()
{
    static const ZEM::CodeIndex index = ZEM::indexCodes(ZEM::ActionCatalogue, ZEM::ActionCatalogueSize);
    return index;
}

// A host's record completed in place: its payload against Qt's writing of the completed
// object.
void compareCompletedRecord(Input& in)
{
    const int pick = in.raw<uint16_t>();
    const int code =
        pick < 0x8000 ? ZEM::ActionCatalogue[pick % ZEM::ActionCatalogueSize].code : pick - 0x8000;
    const int mode = in.byte() & 1 ? 4 : -1;
    const bool asking = in.byte() & 1;
    QJsonObject record = object(in, 0);
    Provider provider(in);
    const QString payload = ZEM::completeRecord(
        record, code, ZEM::RecordContext{mode, asking ? &provider : nullptr, codeIndex()});
    compare(record, payload);
}

// A catalogue record made straight from its row against the same record completed in a
// QJsonObject.
void compareCatalogueRecord(Input& in)
{
    const ZEM::ActionEntry& row = ZEM::ActionCatalogue[in.raw<uint16_t>() % ZEM::ActionCatalogueSize];
    const int mode = in.byte() & 1 ? 4 : -1;
    const bool asking = in.byte() & 1;
    // Both ways get the same answers: the input is read twice from the same place.
    Input first = in;
    Provider firstProvider(first);
    QJsonObject record{
        {QStringLiteral("fnname"), (mode == 4 ? QStringLiteral("SH_") : QString()) + row.name.toString()},
        {QStringLiteral("fncode"), row.code},
        {QStringLiteral("fngroup"), row.group().toString()}};
    ZEM::completeRecord(record, -1, ZEM::RecordContext{mode, asking ? &firstProvider : nullptr, {}});
    Provider secondProvider(in);
    compare(record, ZEM::catalogueRecordPayload(row, mode, asking ? &secondProvider : nullptr));
}

// Answers with a text that needs escaping, different for each key.
class AwkwardProvider : public IZEMValueProvider {
public:
    QString value(const QString& key) override
    {
        return key + QStringLiteral(" \"\\\n值") + QChar(0xd800) + QChar(0);
    }
};

using zemtest::qtRecordPayload;

void compareRecordText(const QString& text)
{
    AwkwardProvider awkward;
    for (IZEMValueProvider* provider :
         {static_cast<IZEMValueProvider*>(nullptr), static_cast<IZEMValueProvider*>(&awkward)}) {
        const ZEM::RecordContext context{-1, provider, codeIndex()};
        compare(qtRecordPayload(text, provider), ZEM::jsonRecordPayload(text, context));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint8_t kind = in.byte() % 8;
    if (kind == 3) {
        compareCatalogueRecord(in);
        return 0;
    }
    if (kind == 5 || kind == 7) {
        compareCompletedRecord(in);
        return 0;
    }
    if (kind & 1) {
        // JSON text: numbers and strings as Qt's parser stores them.
        if (zemfuzz::mayNestTooDeep(data, size))
            return 0;
        const QByteArray rest = in.rest();
        compareRecordText(QString::fromUtf8(rest));
        compareRecordText(QString(reinterpret_cast<const QChar*>(rest.constData()), rest.size() / 2));
        const QJsonDocument parsed = QJsonDocument::fromJson(rest);
        if (parsed.isObject())
            compare(parsed.object());
        else if (parsed.isArray())
            compare(QJsonObject{{QStringLiteral("array"), parsed.array()}});
        return 0;
    }
    compare(object(in, 0));
    return 0;
}
