#include "records/enrichment.h"

#include "records/jsonwriter.h"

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
const QString slotKeys[slotCount] = {
    QStringLiteral("dognum"),     QStringLiteral("fncode"),    QStringLiteral("fngroup"),
    QStringLiteral("fnname"),     QStringLiteral("gid"),       QStringLiteral("pcode"),
    QStringLiteral("prjname"),    QStringLiteral("projectid"), QStringLiteral("sessionid"),
    QStringLiteral("trigertime"), QStringLiteral("ver"),       QStringLiteral("ver2")};
const QLatin1String insertKeys[slotCount] = {
    QLatin1String("dognum"),     QLatin1String("fncode"),    QLatin1String("fngroup"),
    QLatin1String("fnname"),     QLatin1String("gid"),       QLatin1String("pcode"),
    QLatin1String("prjname"),    QLatin1String("projectid"), QLatin1String("sessionid"),
    QLatin1String("trigertime"), QLatin1String("ver"),       QLatin1String("ver2")};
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
    Completion(QJsonObject& record, const RecordContext& context) : record(record), context(context) {}

    void answer(Answer which)
    {
        const Slot slot = answerSlots[which];
        if (record.contains(slotKeys[slot]))
            return;
        QString text = contextValue(context.provider, which);
        record.insert(insertKeys[slot], text.isNull() ? noAnswer() : QJsonValue(text));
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

    // The members of `before` and those added, merged in ascending key order. A caller's
    // member that the catalogue replaced is left out; the added one stands in its place.
    QString payload(const QJsonObject& before)
    {
        JsonWriter writer(128 + 48 * qsizetype(before.size()) + 32 * qsizetype(slotCount));
        writer.raw(u"{\n");
        bool first = true;
        const auto lead = [&](const QString& key) {
            writer.raw(first ? QStringView(u"    ") : QStringView(u",\n    "));
            first = false;
            writer.string(key);
            writer.raw(u": ");
        };
        int slot = 0;
        const auto addedBefore = [&](const QString* key) {
            for (; slot < slotCount && (!key || slotKeys[slot] < *key); ++slot) {
                if (!added[slot].present)
                    continue;
                lead(slotKeys[slot]);
                if (added[slot].number)
                    writer.integer(code);
                else
                    writer.string(added[slot].text);
            }
        };
        for (auto member = before.constBegin(), last = before.constEnd(); member != last; ++member) {
            const QString key = member.key();
            addedBefore(&key);
            if (slot < slotCount && added[slot].present && slotKeys[slot] == key)
                continue;
            lead(key);
            writer.value(member.value(), 1);
        }
        addedBefore(nullptr);
        writer.raw(first ? QStringView(u"}\n") : QStringView(u"\n}\n"));
        return writer.take();
    }

private:
    QJsonObject& record;
    const RecordContext& context;
    Added added[slotCount];
    int code = 0;
};

} // namespace

QString completeRecord(QJsonObject& record, int code, const RecordContext& context)
{
    // Shares the caller's members; the first insert gives `record` its own.
    const QJsonObject before = record;
    Completion completion(record, context);

    // A key counts as held whatever its value: null, "", 0, false, [] and {} are kept.
    completion.answer(modulePcode);
    if (!record.contains(slotKeys[fncodeSlot])) {
        if (const ActionEntry* row = findAction(context.index, ActionCatalogue, code))
            completion.catalogue(*row);
    }
    for (int answer = dognum; answer < answerCount; ++answer)
        completion.answer(Answer(answer));
    return completion.payload(before);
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
