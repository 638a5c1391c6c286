#include "records/jsonreader.h"

#include "records/jsonunits.h"
#include "records/jsonwriter.h"

#include <QtCore/QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

// Read by hand rather than with QJsonDocument: parsing into Qt's object model, completing it
// with QJsonObject::insert and writing it again costs about ten times what reading the text
// straight into the payload writer does. The reader follows Qt 5's rules exactly, so that the
// payload stays what the plain Qt code gives for the same text.
namespace ZEM {
namespace {

// Qt's reader refuses a document nested deeper than this, counting the top level.
constexpr int nestingLimit = 1024;

// A piece of text: a view into the record's text, or into the reader's store where the
// text had to be decoded.
struct Piece {
    int offset = 0;
    int size = 0;
    bool decoded = false;
    // Qt's reader keeps a string with an escape as UTF-16 and every other as UTF-8; the two
    // compare differently when it orders an object's keys.
    bool utf16 = false;
    // Nothing in it needs escaping: it is written as it stands.
    bool plain = false;
};

struct Node {
    enum Kind : quint8 { Null, False, True, Number, String, Array, Object };
    Kind kind = Null;
    Piece key; // an object's member
    Piece text;
    double number = 0;
    int first = 0; // a container's children, in Reader::nodes
    int count = 0;
};

inline bool isHigh(char16_t unit)
{
    return unit >= 0xd800 && unit < 0xdc00;
}
inline bool isLow(char16_t unit)
{
    return unit >= 0xdc00 && unit < 0xe000;
}

// The next code point of `text` from `at`; a surrogate that is not half of a pair stands for
// `lone`.
inline char32_t nextPoint(QStringView text, qsizetype& at, char32_t lone)
{
    const char16_t unit = text[at++].unicode();
    if (isHigh(unit) && at < text.size() && isLow(text[at].unicode()))
        return QChar::surrogateToUcs4(unit, text[at++].unicode());
    return unit >= 0xd800 && unit < 0xe000 ? lone : unit;
}

inline int sign(qsizetype difference)
{
    return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

// The length of a text in UTF-8; it holds no lone surrogate.
qsizetype utf8Size(QStringView text)
{
    qsizetype size = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        size += unit < 0x80 ? 1 : unit < 0x800 || (unit >= 0xd800 && unit < 0xe000) ? 2 : 3;
    }
    return size;
}

// Two keys kept as UTF-16: code unit by code unit, then the shorter first.
int compareUnits(QStringView a, QStringView b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return a[i].unicode() < b[i].unicode() ? -1 : 1;
    }
    return sign(a.size() - b.size());
}

// Two keys kept as UTF-8: byte by byte as a C string comparison goes, which stops at a NUL
// both hold, and then by length in bytes. Keys that differ only after a shared NUL compare
// equal, and the reader keeps one of them. UTF-8's byte order is code point order, which is
// code unit order except where a surrogate (a code point past U+FFFF) meets a unit from
// U+E000 up.
int compareBytes(QStringView a, QStringView b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char16_t x = a[i].unicode();
        const char16_t y = b[i].unicode();
        if (x != y) {
            const bool xPair = x >= 0xd800 && x < 0xe000;
            const bool yPair = y >= 0xd800 && y < 0xe000;
            if (xPair != yPair && (xPair ? y : x) >= 0xe000)
                return xPair ? 1 : -1;
            return x < y ? -1 : 1;
        }
        if (x == 0)
            return sign(utf8Size(a) - utf8Size(b));
    }
    // One is a prefix of the other.
    return sign(a.size() - b.size());
}

// A key kept as UTF-8 against one kept as UTF-16: code point by code point, a lone surrogate
// in the UTF-16 one reading as U+FFFD, then the longer last.
int compareMixed(QStringView utf8, QStringView utf16)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < utf8.size() && j < utf16.size()) {
        const char32_t x = nextPoint(utf8, i, u'?');
        const char32_t y = nextPoint(utf16, j, 0xfffd);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return int(i < utf8.size()) - int(j < utf16.size());
}

class Reader {
public:
    explicit Reader(QStringView text) : text(text), at(text.utf16()), end(at + text.size()) {}

    // The top-level object's members into `top`; false where Qt's reader gives no object.
    bool read(Node& top)
    {
        // Qt skips a byte-order mark only with something after it; alone it is refused
        // either way.
        if (at != end && *at == 0xfeff)
            ++at;
        skipSpace();
        if (at == end || *at != u'{')
            return false;
        ++at;
        if (!object(top))
            return false;
        skipSpace();
        return at == end;
    }

    QStringView view(const Piece& piece) const
    {
        return (piece.decoded ? QStringView(store) : text).mid(piece.offset, piece.size);
    }
    // The text as Qt hands it out: a string it keeps as UTF-8 is decoded with fromUtf8, which
    // drops a byte-order mark at its start. Qt orders the keys with the mark.
    QStringView written(const Piece& piece) const
    {
        const QStringView all = view(piece);
        return !piece.utf16 && !all.isEmpty() && all[0].unicode() == 0xfeff ? all.mid(1) : all;
    }

    // Every container's children, each container's together, in Qt's order.
    QVarLengthArray<Node, 64> nodes;

private:
    void skipSpace()
    {
        while (at != end && (*at == u' ' || *at == u'\t' || *at == u'\n' || *at == u'\r'))
            ++at;
    }

    bool literal(QStringView rest)
    {
        if (end - at < rest.size() || QStringView(at, rest.size()) != rest)
            return false;
        at += rest.size();
        return true;
    }

    bool value(Node& node)
    {
        switch (*at) {
        case u'n':
            node.kind = Node::Null;
            return literal(u"null");
        case u't':
            node.kind = Node::True;
            return literal(u"true");
        case u'f':
            node.kind = Node::False;
            return literal(u"false");
        case u'"':
            ++at;
            node.kind = Node::String;
            return string(node.text);
        case u'[':
            ++at;
            return array(node);
        case u'{':
            ++at;
            return object(node);
        case u',':
        case u']':
        case u'}':
            return false;
        default:
            return number(node);
        }
    }

    // After an object's member or an array's element: its closing `close`, taken and `closed`
    // set, or a ',' taken with the spaces after it; false at anything else or at the end.
    bool next(char16_t close, bool& closed)
    {
        skipSpace();
        if (at == end)
            return false;
        closed = *at == close;
        if (!closed && *at != u',')
            return false;
        ++at;
        if (!closed)
            skipSpace();
        return closed || at != end;
    }

    // After the opening bracket.
    bool object(Node& node)
    {
        if (++depth > nestingLimit)
            return false;
        const int mark = pending.size();
        skipSpace();
        if (at == end)
            return false;
        if (*at == u'}') {
            ++at;
        } else {
            for (;;) {
                if (*at != u'"')
                    return false;
                ++at;
                Node member;
                if (!string(member.key))
                    return false;
                skipSpace();
                if (at == end || *at != u':')
                    return false;
                ++at;
                skipSpace();
                if (at == end || !value(member))
                    return false;
                pending.append(member);
                bool closed = false;
                if (!next(u'}', closed))
                    return false;
                if (closed)
                    break;
            }
        }
        --depth;
        settle(node, mark, Node::Object);
        return true;
    }

    bool array(Node& node)
    {
        if (++depth > nestingLimit)
            return false;
        const int mark = pending.size();
        skipSpace();
        if (at == end)
            return false;
        if (*at == u']') {
            ++at;
        } else {
            for (;;) {
                Node element;
                if (!value(element))
                    return false;
                pending.append(element);
                bool closed = false;
                if (!next(u']', closed))
                    return false;
                if (closed)
                    break;
            }
        }
        --depth;
        settle(node, mark, Node::Array);
        return true;
    }

    // The children read since `mark` become the container's, together in `nodes`.
    void settle(Node& node, int mark, Node::Kind kind)
    {
        node.kind = kind;
        node.first = nodes.size();
        node.count = pending.size() - mark;
        nodes.append(pending.constData() + mark, node.count);
        pending.resize(mark);
        if (kind == Node::Object && node.count > 1)
            order(node);
    }

    int compareKeys(const Node& a, const Node& b) const
    {
        const QStringView x = view(a.key);
        const QStringView y = view(b.key);
        if (a.key.utf16)
            return b.key.utf16 ? compareUnits(x, y) : -compareMixed(y, x);
        return b.key.utf16 ? compareMixed(x, y) : compareBytes(x, y);
    }

    // Qt's reader sorts an object's members with std::sort, which is not stable, and keeps
    // the last of each run of equal keys in the sorted order: the same calls on the members
    // in the same order give the same members in the same order.
    void order(Node& node)
    {
        Node* const first = nodes.data() + node.first;
        Node* const last = first + node.count;
        // Keys kept as UTF-8 alone compare as a strict weak order: members already in strictly
        // ascending order are what the sort and the pruning leave as they are. The service's
        // records come so.
        bool ascending = !first->key.utf16;
        for (const Node* member = first + 1; ascending && member != last; ++member)
            ascending = !member->key.utf16 && compareBytes(view(member[-1].key), view(member->key)) < 0;
        if (ascending)
            return;
        std::sort(first, last, [this](const Node& a, const Node& b) { return compareKeys(a, b) < 0; });
        using Reverse = std::reverse_iterator<Node*>;
        Node* const kept = std::unique(Reverse(last), Reverse(first), [this](const Node& a, const Node& b) {
                               return compareKeys(a, b) == 0;
                           }).base();
        node.count -= int(kept - first);
        node.first += int(kept - first);
    }

    // After the opening quote. The text stands as it is unless it holds an escape or a lone
    // surrogate (which reaches Qt's reader as '?').
    bool string(Piece& piece)
    {
        const char16_t* const start = at;
        bool escaped = false;
        bool lone = false;
        bool control = false;
        while (at != end) {
            at += plainUnitRun(at, end);
            if (at == end)
                break;
            const char16_t unit = *at;
            if (unit == u'"')
                break;
            ++at;
            if (unit == u'\\') {
                escaped = true;
                break;
            }
            if (unit < 0x20)
                control = true;
            else if (isHigh(unit) && at != end && isLow(*at))
                ++at;
            else if (unit >= 0xd800 && unit < 0xe000)
                lone = true;
        }
        if (!escaped) {
            if (at == end)
                return false;
            ++at;
            if (!lone) {
                piece = Piece{int(start - text.utf16()), int(at - 1 - start), false, false, !control};
                return true;
            }
        }
        at = start;
        piece = Piece{store.size(), 0, true, escaped, false};
        while (at != end && *at != u'"') {
            char16_t unit = *at++;
            if (unit == u'\\') {
                if (at == end)
                    return false;
                unit = *at++;
                switch (unit) {
                case u'b':
                    unit = 0x08;
                    break;
                case u'f':
                    unit = 0x0c;
                    break;
                case u'n':
                    unit = 0x0a;
                    break;
                case u'r':
                    unit = 0x0d;
                    break;
                case u't':
                    unit = 0x09;
                    break;
                case u'u':
                    if (!hex(unit))
                        return false;
                    break;
                default:
                    // Any other ASCII character stands for itself; Qt reads a non-ASCII one
                    // as a lone UTF-8 byte and refuses the text. A lone surrogate is '?'.
                    if (unit >= 0x80) {
                        if (unit < 0xd800 || unit >= 0xe000 || (isHigh(unit) && at != end && isLow(*at)))
                            return false;
                        unit = u'?';
                    }
                }
                store.append(QChar(unit));
                continue;
            }
            if (isHigh(unit) && at != end && isLow(*at)) {
                store.append(QChar(unit));
                unit = *at++;
            } else if (unit >= 0xd800 && unit < 0xe000) {
                unit = u'?';
            }
            store.append(QChar(unit));
        }
        if (at == end)
            return false;
        ++at;
        piece.size = store.size() - piece.offset;
        return true;
    }

    bool hex(char16_t& unit)
    {
        if (end - at < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char16_t digit = *at++;
            unit <<= 4;
            if (digit >= u'0' && digit <= u'9')
                unit |= digit - u'0';
            else if (digit >= u'a' && digit <= u'f')
                unit |= digit - u'a' + 10;
            else if (digit >= u'A' && digit <= u'F')
                unit |= digit - u'A' + 10;
            else
                return false;
        }
        return true;
    }

    // Qt takes the longest run that looks like a number, with a lone "0" as the whole part,
    // and any whole part, fraction or exponent digits empty; the run must then read as a
    // double, neither overflowing nor underflowing to zero.
    bool number(Node& node)
    {
        const char16_t* const start = at;
        bool nonzero = false;
        const auto digits = [&] {
            while (at != end && *at >= u'0' && *at <= u'9')
                nonzero |= *at++ != u'0';
        };
        if (at != end && *at == u'-')
            ++at;
        if (at != end && *at == u'0')
            ++at;
        else
            digits();
        if (at != end && *at == u'.') {
            ++at;
            digits();
        }
        if (at != end && (*at == u'e' || *at == u'E')) {
            ++at;
            if (at != end && (*at == u'-' || *at == u'+'))
                ++at;
            const bool mantissa = nonzero;
            digits();
            nonzero = mantissa;
        }
        if (at == end)
            return false;
        QVarLengthArray<char, 64> ascii(int(at - start));
        for (int i = 0; i < ascii.size(); ++i)
            ascii[i] = char(start[i]);
        const char* const last = ascii.constData() + ascii.size();
        double value = 0;
        const auto result = std::from_chars(ascii.constData(), last, value);
        if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value) ||
            (value == 0 && nonzero))
            return false;
        node.kind = Node::Number;
        node.number = value;
        return true;
    }

    QStringView text;
    const char16_t* at;
    const char16_t* const end;
    // The children of the containers still open.
    QVarLengthArray<Node, 32> pending;
    QString store;
    int depth = 0;
};

void writeString(JsonWriter& writer, const Reader& reader, const Piece& piece)
{
    const QStringView text = reader.written(piece);
    if (!piece.plain) {
        writer.string(text);
        return;
    }
    writer.raw(u"\"");
    writer.raw(text);
    writer.raw(u"\"");
}

// Qt's toJson layout, as JsonWriter writes a QJsonValue.
void writeValue(JsonWriter& writer, const Reader& reader, const Node& node, int depth)
{
    switch (node.kind) {
    case Node::Null:
        writer.raw(u"null");
        return;
    case Node::False:
        writer.raw(u"false");
        return;
    case Node::True:
        writer.raw(u"true");
        return;
    case Node::Number:
        writer.number(node.number);
        return;
    case Node::String:
        writeString(writer, reader, node.text);
        return;
    case Node::Array:
    case Node::Object:
        break;
    }
    const bool object = node.kind == Node::Object;
    writer.raw(object ? QStringView(u"{\n") : QStringView(u"[\n"));
    for (int i = 0; i < node.count; ++i) {
        const Node& child = reader.nodes[node.first + i];
        writer.indent(depth + 1);
        if (object) {
            writeString(writer, reader, child.key);
            writer.raw(u": ");
        }
        writeValue(writer, reader, child, depth + 1);
        writer.raw(i + 1 == node.count ? QStringView(u"\n") : QStringView(u",\n"));
    }
    writer.indent(depth);
    writer.raw(object ? QStringView(u"}") : QStringView(u"]"));
}

// The keys completion adds, in the order the provider is asked, and what it is asked for.
// Made once, so that asking the provider copies no text.
constexpr QStringView completedKeys[] = {u"pcode", u"dognum",     u"projectid", u"prjname", u"sessionid",
                                         u"gid",   u"trigertime", u"ver",       u"ver2"};
constexpr int completedCount = int(sizeof completedKeys / sizeof *completedKeys);
const QString askedKeys[completedCount] = {
    QStringLiteral("ModuleID"),   QStringLiteral("dognum"),    QStringLiteral("projectid"),
    QStringLiteral("prjname"),    QStringLiteral("sessionid"), QStringLiteral("gid"),
    QStringLiteral("trigertime"), QStringLiteral("ver"),       QStringLiteral("ver2")};

// A member of the completed record: one of the text's, or an added one.
struct Member {
    QStringView key; // as Qt compares it
    const Node* node;
    int added;
};

} // namespace

QString jsonRecordPayload(QStringView text, const RecordContext& context)
{
    Reader reader(text);
    Node top;
    QVarLengthArray<Member, 32> members;
    if (reader.read(top)) {
        for (int i = 0; i < top.count; ++i)
            members.append(
                Member{reader.view(reader.nodes[top.first + i].key), &reader.nodes[top.first + i], -1});
    }

    // Placed as QJsonObject::insert places a key: at the first member not below it, by code
    // units. The text's keys stand in Qt's reading order, which agrees with that for keys
    // in ASCII such as these.
    QString answers[completedCount];
    for (int added = 0; added < completedCount; ++added) {
        const QStringView key = completedKeys[added];
        const Member* const place =
            std::lower_bound(members.cbegin(), members.cend(), key, [](const Member& member, QStringView k) {
                // Most keys differ from the added ones at the first unit.
                if (!member.key.isEmpty() && member.key[0] != k[0])
                    return member.key[0] < k[0];
                return compareUnits(member.key, k) < 0;
            });
        if (place != members.cend() && place->key == key)
            continue;
        if (context.provider)
            answers[added] = context.provider->value(askedKeys[added]);
        members.insert(int(place - members.cbegin()), Member{key, nullptr, added});
    }

    qsizetype expected = 2 * text.size() + 32;
    for (const QString& answer : answers)
        expected += answer.size() + 24;
    JsonWriter writer(expected);
    writer.raw(u"{\n");
    for (int i = 0; i < members.size(); ++i) {
        const Member& member = members[i];
        writer.raw(i ? QStringView(u",\n    ") : QStringView(u"    "));
        if (member.added < 0) {
            writeString(writer, reader, member.node->key);
            writer.raw(u": ");
            writeValue(writer, reader, *member.node, 1);
            continue;
        }
        // The added keys need no escaping, and an empty answer is two quotes.
        writer.raw(u"\"");
        writer.raw(member.key);
        writer.raw(u"\": ");
        if (answers[member.added].isEmpty())
            writer.raw(u"\"\"");
        else
            writer.string(answers[member.added]);
    }
    writer.raw(u"\n}\n");
    return writer.take();
}

} // namespace ZEM
