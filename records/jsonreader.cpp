#include "records/jsonreader.h"

#include "formats/jsonlexer.h"

#include "records/jsonwriter.h"

#include <QtCore/QVarLengthArray>

#include <algorithm>
#include <iterator>

// Read by hand rather than with QJsonDocument: parsing into Qt's object model, completing it
// with QJsonObject::insert and writing it again costs about ten times what reading the text
// straight into the payload writer does. The reader follows Qt 5's rules exactly, so that the
// payload stays what the plain Qt code gives for the same text.
namespace ZEM {
namespace {

using Formats::JsonToken;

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
    // Qt skips a byte-order mark only with something after it; alone it is refused either
    // way.
    explicit Reader(QStringView text)
        : text(!text.isEmpty() && text[0].unicode() == 0xfeff ? text.mid(1) : text),
          lexer(this->text, Formats::JsonGrammar::Qt5)
    {
    }

    // The top-level object's members into `top`; false where Qt's reader gives no object.
    bool read(Node& top)
    {
        if (lexer.next().kind != JsonToken::BeginObject || !object(top))
            return false;
        return lexer.next().kind == JsonToken::End;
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
    bool value(const JsonToken& token, Node& node)
    {
        switch (token.kind) {
        case JsonToken::Null:
            node.kind = Node::Null;
            return true;
        case JsonToken::True:
            node.kind = Node::True;
            return true;
        case JsonToken::False:
            node.kind = Node::False;
            return true;
        case JsonToken::String:
            node.kind = Node::String;
            return string(token, node.text);
        case JsonToken::BeginArray:
            return array(node);
        case JsonToken::BeginObject:
            return object(node);
        case JsonToken::Number:
            node.kind = Node::Number;
            return lexer.toDouble(token, node.number);
        default:
            return false;
        }
    }

    // After an object's member or an array's element: true with `closed` set at its closing
    // `close`, true at a ',', false at anything else or at the end.
    bool next(JsonToken::Kind close, bool& closed)
    {
        const JsonToken::Kind kind = lexer.next().kind;
        closed = kind == close;
        return closed || kind == JsonToken::ValueSeparator;
    }

    // After the opening bracket.
    bool object(Node& node)
    {
        if (++depth > nestingLimit)
            return false;
        const int mark = pending.size();
        const JsonToken& token = lexer.next(); // the lexer's own, each next() the next one
        if (token.kind != JsonToken::EndObject) {
            for (;;) {
                if (token.kind != JsonToken::String)
                    return false;
                Node member;
                if (!string(token, member.key) || lexer.next().kind != JsonToken::NameSeparator ||
                    !value(lexer.next(), member))
                    return false;
                pending.append(member);
                bool closed = false;
                if (!next(JsonToken::EndObject, closed))
                    return false;
                if (closed)
                    break;
                lexer.next();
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
        const JsonToken& token = lexer.next();
        if (token.kind != JsonToken::EndArray) {
            for (;;) {
                Node element;
                if (!value(token, element))
                    return false;
                pending.append(element);
                bool closed = false;
                if (!next(JsonToken::EndArray, closed))
                    return false;
                if (closed)
                    break;
                lexer.next();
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

    // A string stands as it is in the text unless it holds an escape or a lone surrogate
    // (which reaches Qt's reader as '?').
    bool string(const JsonToken& token, Piece& piece)
    {
        if (!token.escaped && !token.lone) {
            piece = Piece{int(token.offset), int(token.size), false, false, !token.control};
            return true;
        }
        piece = Piece{store.size(), 0, true, token.escaped, false};
        if (!lexer.decode(token, store))
            return false;
        piece.size = store.size() - piece.offset;
        return true;
    }

    QStringView text;
    Formats::JsonLexer lexer;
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
