#include "records/enrichment.h"

#include "records/jsonwriter.h"

#include <QtCore/QVarLengthArray>

namespace ZEM {
namespace {

// The provider's keys in the order it is asked: "ModuleID" for "pcode", then the eight
// context keys. Made once, so handing one to the provider copies no text.
enum Answer { modulePcode, dognum, projectid, prjname, sessionid, gid, trigertime, ver, ver2, answerCount };
const QString providerKeys[answerCount] = {
    QStringLiteral("ModuleID"),   QStringLiteral("dognum"),    QStringLiteral("projectid"),
    QStringLiteral("prjname"),    QStringLiteral("sessionid"), QStringLiteral("gid"),
    QStringLiteral("trigertime"), QStringLiteral("ver"),       QStringLiteral("ver2")};

// Every member that enrichment may add, in ascending key order, as the record holds them.
enum Slot {
    dognumSlot,
    fncodeSlot,
    fngroupSlot,
    fnnameSlot,
    gidSlot,
    pcodeSlot,
    prjnameSlot,
    projectidSlot,
    sessionidSlot,
    trigertimeSlot,
    verSlot,
    ver2Slot,
    slotCount
};
const QLatin1String insertKeys[slotCount] = {
    QLatin1String("dognum"),     QLatin1String("fncode"),    QLatin1String("fngroup"),
    QLatin1String("fnname"),     QLatin1String("gid"),       QLatin1String("pcode"),
    QLatin1String("prjname"),    QLatin1String("projectid"), QLatin1String("sessionid"),
    QLatin1String("trigertime"), QLatin1String("ver"),       QLatin1String("ver2")};
// Keys in the order a QJsonObject keeps them: by UTF-16 code units.
constexpr int compareKeys(QStringView a, QStringView b)
{
    const qsizetype common = a.size() < b.size() ? a.size() : b.size();
    for (qsizetype i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Each slot's member line up to its value, after the comma that ends the line before; the
// first member of the record skips the leading ",\n".
constexpr QStringView slotLeads[slotCount] = {
    u",\n    \"dognum\": ",    u",\n    \"fncode\": ",     u",\n    \"fngroup\": ", u",\n    \"fnname\": ",
    u",\n    \"gid\": ",       u",\n    \"pcode\": ",      u",\n    \"prjname\": ", u",\n    \"projectid\": ",
    u",\n    \"sessionid\": ", u",\n    \"trigertime\": ", u",\n    \"ver\": ",     u",\n    \"ver2\": "};
// The key within the lead, between its quotes.
constexpr QStringView leadKey(QStringView lead)
{
    return lead.mid(7, lead.size() - 10);
}
constexpr QStringView slotKeys[slotCount] = {
    leadKey(slotLeads[0]), leadKey(slotLeads[1]), leadKey(slotLeads[2]),  leadKey(slotLeads[3]),
    leadKey(slotLeads[4]), leadKey(slotLeads[5]), leadKey(slotLeads[6]),  leadKey(slotLeads[7]),
    leadKey(slotLeads[8]), leadKey(slotLeads[9]), leadKey(slotLeads[10]), leadKey(slotLeads[11])};
static_assert(compareKeys(slotKeys[ver2Slot], u"ver2") == 0,
              "a lead is \",\\n\", four spaces, the quoted key, \": \"");
// The slot each answer fills.
const Slot answerSlots[answerCount] = {pcodeSlot, dognumSlot,     projectidSlot, prjnameSlot, sessionidSlot,
                                       gidSlot,   trigertimeSlot, verSlot,       ver2Slot};

// Without a provider every answer is the same empty string: one value serves all. It is
// never destroyed, since a service thread may still be completing a record while the
// library's statics are torn down at exit.
const QJsonValue& noAnswer()
{
    static const QJsonValue* const empty = new QJsonValue(QString());
    return *empty;
}

QString contextValue(IZEMValueProvider* provider, Answer answer)
{
    return provider ? provider->value(providerKeys[answer]) : QString();
}

// What enrichment added to one record, by slot, so that writing it needs no read-back.
struct Added {
    bool present = false;
    bool number = false;
    QString text;
};

class Completion {
public:
    // The caller's keys are read once, here, and serve both the presence tests and the
    // writing; a QJsonObject hands each key out as a new QString.
    Completion(QJsonObject& record, const RecordContext& context) : record(record), context(context)
    {
        keys.reserve(record.size());
        for (auto member = record.constBegin(), last = record.constEnd(); member != last; ++member)
            keys.append(member.key());
        // Both in ascending order: one merge finds which slots the caller already holds.
        int slot = 0;
        for (qsizetype at = 0; at < keys.size() && slot < slotCount;) {
            const int order = compareKeys(keys[at], slotKeys[slot]);
            if (order < 0) {
                ++at;
            } else {
                held[slot] = order == 0;
                at += order == 0;
                ++slot;
            }
        }
    }

    // A key counts as held whatever its value: null, "", 0, false, [] and {} are kept.
    bool holds(Slot slot) const { return held[slot]; }

    void answer(Answer which)
    {
        const Slot slot = answerSlots[which];
        if (held[slot])
            return;
        QString text = contextValue(context.provider, which);
        // Apart, so that the shared empty answer is lent rather than copied.
        if (text.isNull())
            record.insert(insertKeys[slot], noAnswer());
        else
            record.insert(insertKeys[slot], QJsonValue(text));
        added[slot].present = true;
        added[slot].text = std::move(text);
    }

    // Inserted in this order, also over a caller's "fnname" or "fngroup".
    void catalogue(const ActionEntry& row)
    {
        // The catalogue's texts live as long as the library: lent, not copied.
        const auto lent = [](QStringView text) {
            return QString::fromRawData(text.data(), int(text.size()));
        };
        QString name = context.mode == 4 ? QStringLiteral("SH_") + lent(row.name) : lent(row.name);
        QString group = lent(row.group());
        record.insert(insertKeys[fnnameSlot], name);
        added[fnnameSlot] = {true, false, std::move(name)};
        record.insert(insertKeys[fncodeSlot], row.code);
        added[fncodeSlot] = {true, true, QString()};
        record.insert(insertKeys[fngroupSlot], group);
        added[fngroupSlot] = {true, false, std::move(group)};
        code = row.code;
    }

    // The completed record, written from the keys read at the start and the values added,
    // so that only the caller's own values are read back. The record holds exactly those
    // keys, one member each, in ascending order: a caller's member that the catalogue
    // replaced stands once, with the added value.
    QString payload()
    {
        // A close guess keeps the buffer small: a large one is slow to get and to give back.
        qsizetype expected = 8;
        for (const QString& key : keys)
            expected += key.size() + 24;
        for (int slot = 0; slot < slotCount; ++slot) {
            if (added[slot].present)
                expected += slotLeads[slot].size() + added[slot].text.size() + 12;
        }
        JsonWriter writer(expected);
        writer.raw(u"{\n");
        bool first = true;
        qsizetype at = 0;
        int slot = 0;
        for (auto member = record.constBegin(); at < keys.size() || slot < slotCount; ++member) {
            while (slot < slotCount && !added[slot].present)
                ++slot;
            if (slot == slotCount && at == keys.size())
                break;
            const int order = slot == slotCount   ? 1
                              : at == keys.size() ? -1
                                                  : compareKeys(slotKeys[slot], keys[at]);
            if (order <= 0) {
                writer.raw(first ? slotLeads[slot].mid(2) : slotLeads[slot]);
                if (added[slot].number)
                    writer.integer(code);
                else
                    writer.string(added[slot].text);
                ++slot;
                at += order == 0;
            } else {
                writer.raw(first ? QStringView(u"    ") : QStringView(u",\n    "));
                writer.string(keys[at]);
                writer.raw(u": ");
                writer.value(member.value(), 1);
                ++at;
            }
            first = false;
        }
        writer.raw(first ? QStringView(u"}\n") : QStringView(u"\n}\n"));
        return writer.take();
    }

private:
    QJsonObject& record;
    const RecordContext& context;
    QVarLengthArray<QString, 16> keys;
    bool held[slotCount] = {};
    Added added[slotCount];
    int code = 0;
};

} // namespace

QString completeRecord(QJsonObject& record, int code, const RecordContext& context)
{
    Completion completion(record, context);
    completion.answer(modulePcode);
    if (!completion.holds(fncodeSlot)) {
        if (const ActionEntry* row = findAction(context.index, ActionCatalogue, code))
            completion.catalogue(*row);
    }
    for (int answer = dognum; answer < answerCount; ++answer)
        completion.answer(Answer(answer));
    return completion.payload();
}

QString catalogueRecordPayload(const ActionEntry& row, int mode, IZEMValueProvider* provider)
{
    QString answers[answerCount];
    qsizetype answered = 0;
    if (provider) {
        for (int answer = modulePcode; answer < answerCount; ++answer) {
            answers[answer] = provider->value(providerKeys[answer]);
            answered += answers[answer].size();
        }
    }

    // The twelve members in ascending key order, as a QJsonObject would hold them.
    JsonWriter writer(256 + answered + row.name.size() + row.group().size());
    if (!provider) {
        // Every answer empty: the members around the catalogue's three stand as they are.
        writer.raw(u"{\n    \"dognum\": \"\",\n    \"fncode\": ");
        writer.integer(row.code);
        writer.raw(u",\n    \"fngroup\": ");
        writer.string(row.group());
        writer.raw(u",\n    \"fnname\": ");
        writer.string(mode == 4 ? QStringView(u"SH_") : QStringView(), row.name);
        writer.raw(u",\n    \"gid\": \"\",\n    \"pcode\": \"\",\n    \"prjname\": \"\",\n"
                   u"    \"projectid\": \"\",\n    \"sessionid\": \"\",\n    \"trigertime\": \"\",\n"
                   u"    \"ver\": \"\",\n    \"ver2\": \"\"\n}\n");
        return writer.take();
    }
    const auto answerMember = [&](QStringView lead, Answer answer) {
        writer.raw(lead);
        writer.string(answers[answer]);
    };
    answerMember(u"{\n    \"dognum\": ", dognum);
    writer.raw(u",\n    \"fncode\": ");
    writer.integer(row.code);
    writer.raw(u",\n    \"fngroup\": ");
    writer.string(row.group());
    writer.raw(u",\n    \"fnname\": ");
    writer.string(mode == 4 ? QStringView(u"SH_") : QStringView(), row.name);
    answerMember(u",\n    \"gid\": ", gid);
    answerMember(u",\n    \"pcode\": ", modulePcode);
    answerMember(u",\n    \"prjname\": ", prjname);
    answerMember(u",\n    \"projectid\": ", projectid);
    answerMember(u",\n    \"sessionid\": ", sessionid);
    answerMember(u",\n    \"trigertime\": ", trigertime);
    answerMember(u",\n    \"ver\": ", ver);
    answerMember(u",\n    \"ver2\": ", ver2);
    writer.raw(u"\n}\n");
    return writer.take();
}

} // namespace ZEM
