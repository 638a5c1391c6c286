// Records and provider answers built from the input, through logAction and
// logActionByCode. A completed record holds every member it came with (the catalogue's
// name and group replace the caller's only when the catalogue fields are written), the
// provider is asked exactly for what is missing and in order, exactly one Log goes out
// under the topic unchanged, and the host's object is completed in place to the payload.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cmath>
#include <stdexcept>

#include "records/catalogue.h"
#include "fuzz/support/fuzzhost.h"
#include "fuzz/support/fuzzinput.h"

namespace {

// The order matters: completed() asks for missing keys in this order, and the entry point compares
// that list with what the provider was really asked. The entry point also picks a key to refuse by
// index modulo 8, so the array must keep at least eight entries.
const char* const contextKeys[] = {"dognum", "projectid",  "prjname", "sessionid",
                                   "gid",    "trigertime", "ver",     "ver2"};
// Keys with a meaning to enrichment, and a few others, so that records hit them often.
const char* const knownKeys[] = {
    "pcode", "fncode",     "fnname", "fngroup", "dognum",   "projectid", "prjname", "sessionid",
    "gid",   "trigertime", "ver",    "ver2",    "ModuleID", "duration",  "pGUID",   ""};

// A type of its own lets the entry point catch only the provider's refusal; any other exception
// still leaves the run.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Provider : public IZEMValueProvider {
public:
    QString value(const QString& key) override
    {
        // Noted before the throw, so that a refused key is the last entry in asked; the check on
        // refusals counts it.
        asked << key;
        if (key == throwOn)
            throw Refusal("refused");
        // A key without an answer gives a null QString, which becomes an empty string in the
        // record.
        return answers.value(key);
    }
    QHash<QString, QString> answers;
    QString throwOn;
    QStringList asked;
};

// Containers at depth 0 and 1 may have members, while those at depth 2 are always empty, which
// bounds the recursion.
QJsonValue valueFrom(zemfuzz::Input& input, int depth)
{
    switch (input.byte() % 7) {
    case 0:
        return QJsonValue();
    case 1:
        return input.flag();
    case 2:
        return double(int32_t(input.u32()));
    case 3: {
        double number = 0;
        // Separate declarators are evaluated left to right, so low is always read first. Two u32()
        // calls inside one expression would have no fixed order, and the same input could then
        // give different numbers.
        const uint32_t low = input.u32(), high = input.u32();
        const uint64_t bits = uint64_t(high) << 32 | low;
        std::memcpy(&number, &bits, sizeof number);
        // JSON has no NaN or infinity (Qt writes them as null).
        return std::isfinite(number) ? number : 0.0;
    }
    case 4:
        if (depth < 2) {
            QJsonArray array;
            for (int n = input.byte() % 3; n > 0; --n)
                array.append(valueFrom(input, depth + 1));
            return array;
        }
        return QJsonArray();
    case 5:
        if (depth < 2) {
            QJsonObject object;
            // A key drawn twice keeps its later value, so the object can hold fewer members than
            // the count drawn.
            for (int n = input.byte() % 3; n > 0; --n)
                object.insert(input.utf16(8), valueFrom(input, depth + 1));
            return object;
        }
        return QJsonObject();
    default:
        return input.utf16(24);
    }
}

// Null means the code is outside the catalogue; callers use this both to fetch a row and to test
// membership.
const ZEM::ActionEntry* catalogueRow(int code)
{
    for (const ZEM::ActionEntry& row : ZEM::ActionCatalogue) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

int codeFrom(zemfuzz::Input& input)
{
    // A quarter of the bytes give -1, a quarter any 32-bit code, and the remaining half a code
    // from the catalogue, so that the enrichment path is reached often.
    switch (input.byte() % 4) {
    case 0:
        return -1;
    case 1:
        return int(input.u32());
    default:
        return ZEM::ActionCatalogue[input.u16() % ZEM::ActionCatalogueSize].code;
    }
}

// What the client should make of `record`, and the keys it should ask for on the way.
QJsonObject completed(QJsonObject record, int code, int mode, const Provider& provider, QStringList& asks)
{
    // Reads the answers directly instead of calling value(), so throwOn plays no part: asks
    // becomes the full list for a provider that never refuses, and the caller cuts it at the
    // refusal.
    const auto answer = [&](const QString& key) {
        asks << key;
        return provider.answers.value(key);
    };
    if (!record.contains(QLatin1String("pcode")))
        record.insert(QLatin1String("pcode"), answer(QStringLiteral("ModuleID")));
    // A record that brings its own fncode keeps its fnname and fngroup too. Without one, a known
    // code overwrites both even if the caller set them, and an unknown code leaves the record
    // alone.
    if (!record.contains(QLatin1String("fncode"))) {
        if (const ZEM::ActionEntry* row = catalogueRow(code)) {
            const QString name = row->name.toString();
            record.insert(QLatin1String("fnname"), mode == 4 ? QStringLiteral("SH_") + name : name);
            record.insert(QLatin1String("fncode"), code);
            record.insert(QLatin1String("fngroup"), row->group().toString());
        }
    }
    for (const char* key : contextKeys) {
        // Presence is what counts, not content: a member holding null or an empty string is kept
        // and not asked for.
        if (!record.contains(QLatin1String(key)))
            record.insert(QLatin1String(key), answer(QLatin1String(key)));
    }
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zemfuzz::Host& host = zemfuzz::host();
    zemfuzz::Input input(data, size);
    const uint8_t modeChoice = input.byte();
    // Every third byte value selects mode 4, the one that changes the name; the others are read as
    // signed. For example 6 gives 4, and 200 gives -56.
    const int mode = modeChoice % 3 == 0 ? 4 : int(int8_t(modeChoice));
    const QString topic = input.utf16(16);
    const bool byCode = input.byte() % 4 == 0;
    const int code = codeFrom(input);

    Provider provider;
    const bool withProvider = input.byte() % 8 != 0;
    for (const char* key :
         {"ModuleID", "dognum", "projectid", "prjname", "sessionid", "gid", "trigertime", "ver", "ver2"}) {
        if (input.flag())
            provider.answers.insert(QLatin1String(key), input.utf16(16));
    }
    const uint8_t throwChoice = input.byte();
    // Ten of the 256 byte values set a refusal: 0 picks ModuleID, and 1 to 9 wrap round the
    // context keys, so 8 picks dognum and 9 picks projectid, as 1 does.
    if (throwChoice < 10)
        provider.throwOn =
            throwChoice == 0 ? QStringLiteral("ModuleID") : QLatin1String(contextKeys[throwChoice % 8]);

    QJsonObject record;
    if (!byCode) {
        for (int members = input.byte() % 12; members > 0 && !input.empty(); --members) {
            const uint8_t keyChoice = input.byte();
            // With 16 known keys, bytes below 32 pick one, 17 giving fncode for instance; the rest
            // draw a free key.
            const QString key = keyChoice < 2 * std::size(knownKeys)
                                    ? QString::fromLatin1(knownKeys[keyChoice % std::size(knownKeys)])
                                    : input.utf16(12);
            record.insert(key, valueFrom(input, 0));
        }
    }

    IZEM* zem = host.zem;
    zem->setMode(mode);
    zem->setValueProvider(withProvider ? &provider : nullptr);
    // logAction completes its argument in place, so it gets a copy and record stays as the
    // untouched input for completed().
    QJsonObject given = record;
    try {
        if (byCode)
            zem->logActionByCode(code, topic);
        else
            zem->logAction(topic, given, code);
    } catch (const Refusal&) {
        // The provider's exception leaves the call, as the host header says.
    }
    // The provider is a local of this run, so the host must let go of it before returning.
    // Standing after the catch, this also runs when the provider refused.
    zem->setValueProvider(nullptr);
    const std::vector<CollectorCall> calls = host.takeCalls();

    // Only logActionByCode drops an unknown code; logAction with one still logs its record, just
    // without catalogue fields.
    if (byCode && !catalogueRow(code)) {
        FUZZ_CHECK(calls.empty(), "a code outside the catalogue logs nothing");
        FUZZ_CHECK(provider.asked.isEmpty(), "a code outside the catalogue asks nothing");
        return 0;
    }
    // Stays empty when no provider was set, so each missing key is then expected as an empty
    // string.
    Provider answering;
    if (withProvider)
        answering.answers = provider.answers;
    QStringList asks;
    const QJsonObject expected = completed(record, code, mode, answering, asks);
    if (withProvider) {
        // The result is -1 also when the record already held the refused key: it is never asked
        // for, and the call must complete normally. If pcode and dognum are missing and dognum is
        // refused, the index is 1 and exactly two keys must have been asked.
        const int refusedAt = provider.throwOn.isEmpty() ? -1 : int(asks.indexOf(provider.throwOn));
        if (refusedAt >= 0) {
            FUZZ_CHECK(provider.asked == asks.mid(0, refusedAt + 1), "asked in order up to the refusal");
            FUZZ_CHECK(calls.empty(), "a refused record is not dispatched");
            return 0;
        }
        FUZZ_CHECK(provider.asked == asks, "asked exactly the missing keys, in order");
    }
    FUZZ_CHECK(calls.size() == 1, "one call per record");
    FUZZ_CHECK(calls[0].method == "Log", "the record is logged");
    FUZZ_CHECK(calls[0].args.size() == 2 && calls[0].args[0] == topic, "the topic is unchanged");
    // Comparing text works because QJsonObject keeps its keys sorted, so the order in which
    // members were inserted does not show.
    FUZZ_CHECK(calls[0].args[1] == QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Indented)),
               "the payload is the record, completed");
    if (!byCode)
        FUZZ_CHECK(given == expected, "the host's record is completed in place");
    return 0;
}
