/*
 * Drops or hashes listed top-level keys of JSON payloads while the rest of the text stays as
 * written. payloadMembers runs a Scanner over the payload and cuts it into views, one per member;
 * applyKeyLists rebuilds the object from those views, so kept numbers, escapes and spacing are
 * never re-serialised. The overload for records settles what happens without a salt, then hands
 * each Log or Register body to the overload for one text. Equal values hash alike under one salt,
 * so hashed records can still be matched with each other.
 */
#include "peers/forwarder/privacy.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QRandomGenerator>

namespace ZEM::Forwarder {

namespace {

bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
           c == QLatin1Char('\r');
}

// Reads JSON's grammar far enough to find where each value ends; values are not checked
// beyond that, as the payload goes on as the text it is.
class Scanner {
public:
    explicit Scanner(QStringView text) : text(text) {}

    void skipSpace()
    {
        while (at < text.size() && isSpace(text[at]))
            ++at;
    }
    // Steps over `c` when it is the next character after any space. On a mismatch only the space
    // is consumed, so the caller can try another character from there.
    bool take(QChar c)
    {
        skipSpace();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        skipSpace();
        return at == text.size();
    }
    // A string, its characters decoded into `decoded` when given.
    bool string(QString* decoded)
    {
        skipSpace();
        if (at >= text.size() || text[at] != QLatin1Char('"'))
            return false;
        ++at;
        while (at < text.size()) {
            const QChar c = text[at++];
            if (c == QLatin1Char('"'))
                return true;
            if (c != QLatin1Char('\\')) {
                if (decoded)
                    decoded->append(c);
                continue;
            }
            if (at >= text.size())
                return false;
            const QChar e = text[at++];
            QChar out;
            switch (e.unicode()) {
            case 'b':
                out = QLatin1Char('\b');
                break;
            case 'f':
                out = QLatin1Char('\f');
                break;
            case 'n':
                out = QLatin1Char('\n');
                break;
            case 'r':
                out = QLatin1Char('\r');
                break;
            case 't':
                out = QLatin1Char('\t');
                break;
            case 'u': {
                if (at + 4 > text.size())
                    return false;
                bool ok = false;
                const ushort unit = text.mid(at, 4).toString().toUShort(&ok, 16);
                if (!ok)
                    return false;
                at += 4;
                // One escape gives one UTF-16 unit. A character beyond the first plane takes two
                // escapes, and their units join into a pair as they are appended in turn.
                out = QChar(unit);
                break;
            }
            default:
                out = e; // \" \\ \/, and as Qt reads it, \x for any other x
            }
            if (decoded)
                decoded->append(out);
        }
        return false;
    }
    // Any value: its end is found by the brackets and strings it holds.
    bool value()
    {
        skipSpace();
        if (at >= text.size())
            return false;
        const QChar first = text[at];
        if (first == QLatin1Char('"'))
            return string(nullptr);
        if (first == QLatin1Char('{') || first == QLatin1Char('[')) {
            int depth = 0;
            while (at < text.size()) {
                const QChar c = text[at];
                // Strings are passed over whole, so that a bracket inside one, as in {"a":"}"},
                // does not change the depth.
                if (c == QLatin1Char('"')) {
                    if (!string(nullptr))
                        return false;
                    continue;
                }
                ++at;
                // Both kinds of bracket share one count and are not matched by kind: [1} ends here
                // as [1] does.
                if (c == QLatin1Char('{') || c == QLatin1Char('['))
                    ++depth;
                else if ((c == QLatin1Char('}') || c == QLatin1Char(']')) && --depth == 0)
                    return true;
            }
            return false;
        }
        const qsizetype start = at;
        while (at < text.size() && !isSpace(text[at]) && text[at] != QLatin1Char(',') &&
               text[at] != QLatin1Char('}') && text[at] != QLatin1Char(']'))
            ++at;
        // A bare value needs at least one character, so {"a":} is refused.
        return at > start;
    }

    QStringView text;
    qsizetype at = 0;
};

} // namespace

bool payloadMembers(QStringView payload, std::vector<PayloadMember>* members)
{
    members->clear();
    Scanner scan(payload);
    if (!scan.take(QLatin1Char('{')))
        return false;
    // An empty object succeeds with no members. Past this test a member must follow, so a comma
    // before the closing bracket fails at the next key.
    if (!scan.take(QLatin1Char('}'))) {
        do {
            PayloadMember member;
            // Space is skipped before the position is taken, so that `whole` begins at the key's
            // quote; applyKeyLists measures the layout from there.
            scan.skipSpace();
            const qsizetype keyStart = scan.at;
            if (!scan.string(&member.key) || !scan.take(QLatin1Char(':')))
                return false;
            scan.skipSpace();
            const qsizetype start = scan.at;
            if (!scan.value())
                return false;
            // Both views point into the caller's text, which must outlive the members.
            member.value = payload.mid(start, scan.at - start);
            member.whole = payload.mid(keyStart, scan.at - keyStart);
            members->push_back(std::move(member));
        } while (scan.take(QLatin1Char(',')));
        if (!scan.take(QLatin1Char('}')))
            return false;
    }
    if (!scan.atEnd()) {
        members->clear();
        return false;
    }
    return true;
}

// A string loses its quotes and escapes here, so "5" and 5 give the same text and therefore the
// same hash.
QString memberText(QStringView value)
{
    QString text;
    Scanner scan(value);
    if (value.startsWith(QLatin1Char('"')) && scan.string(&text))
        return text;
    return value.toString();
}

QString newHashSalt()
{
    // Eight 32-bit words from the system's generator make 256 random bits, written as 64 hex
    // digits.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

QString hashedValue(const QString& salt, const QString& text)
{
    // The key is the salt's text as it stands, not the bytes its hex digits spell. Decoding it
    // first would change the hash of every value.
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text.toUtf8(), salt.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString applyKeyLists(const QString& payload, const KeyLists& lists, const QString& salt)
{
    if (lists.empty())
        return payload;
    std::vector<PayloadMember> members;
    if (!payloadMembers(payload, &members))
        return payload;
    bool changed = false;
    // Keys are compared after their escapes are decoded, so a listed key is found however the
    // payload spells it.
    for (const PayloadMember& member : members)
        changed = changed || lists.dropKeys.contains(member.key) || lists.hashKeys.contains(member.key);
    if (!changed)
        return payload;
    // Laid out as it was: the space before the first member stands before each, and the space
    // after the last before the closing bracket (Qt's indented form stays so).
    const QStringView text(payload);
    // A listed key was found, so there is at least one member and front() and back() are valid.
    // The views share the payload's buffer, which makes the pointer differences offsets in it.
    const qsizetype firstAt = members.front().whole.data() - text.data();
    const qsizetype lastEnd = members.back().whole.data() - text.data() + members.back().whole.size();
    const QStringView lead =
        text.mid(text.indexOf(QLatin1Char('{')) + 1).left(firstAt - text.indexOf(QLatin1Char('{')) - 1);
    const QStringView tail = text.mid(lastEnd, text.lastIndexOf(QLatin1Char('}')) - lastEnd);
    QString out(QLatin1Char('{'));
    bool first = true;
    for (const PayloadMember& member : members) {
        // Dropping is tested before hashing, so a key on both lists is dropped. The comma is
        // written before each kept member but the first: {"a":1, "b":2} without a becomes {"b":2},
        // and an object that loses all its members keeps just its brackets and outer space.
        if (lists.dropKeys.contains(member.key))
            continue;
        if (!first)
            out += QLatin1Char(',');
        out += lead;
        first = false;
        if (!lists.hashKeys.contains(member.key)) {
            out += member.whole; // as it stood, from its key to its value's end
            continue;
        }
        out += member.whole.left(member.whole.size() - member.value.size()); // the key and the colon
        // This matches the bare null alone; the string "null" still has its quotes here and is
        // hashed.
        if (member.value == QLatin1String("null"))
            out += QLatin1String("null"); // nothing to hide
        else
            out += QLatin1Char('"') + hashedValue(salt, memberText(member.value)) + QLatin1Char('"');
    }
    out += tail;
    out += QLatin1Char('}');
    return out;
}

void applyKeyLists(std::vector<Record>& records, const KeyLists& lists, const QString& salt)
{
    if (lists.empty())
        return;
    // Without the store's salt (it could not be read) a hashed value could be guessed back
    // from its few possible values: those keys are dropped instead.
    KeyLists applied = lists;
    if (salt.isEmpty()) {
        applied.dropKeys += applied.hashKeys;
        applied.hashKeys.clear();
    }
    for (Record& record : records) {
        // The relay methods carry a value or data in `body` rather than a payload, so theirs is
        // left as it is.
        if (record.method == Method::Log || record.method == Method::Register)
            record.body = applyKeyLists(record.body, applied, salt);
    }
}

} // namespace ZEM::Forwarder
