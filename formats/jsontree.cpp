/*
 * Turns a JSON text into a flat vector of nodes in one recursive pass, then answers lookups and
 * writes compact text from that vector. read() clears the earlier state and drives the lexer,
 * while readValue() appends a node as each value begins and sets a container's `next` once it is
 * closed. Lookups step from node to node by index; strings and numbers go back to the lexer as
 * rebuilt tokens when their content is wanted. The text view, the lexer and the nodes therefore
 * belong together, and node numbers hold only until the next read().
 */
#include "formats/jsontree.h"

#include <QtCore/QSet>
#include <QtCore/QVarLengthArray>

#include <limits>

#include "formats/jsontext.h"

namespace ZEM::Formats {
namespace {

// Four bits of a node's one flags byte. equals() in the header tests the first through
// escapedFlag, so Escaped has to keep that constant's value.
enum Flag : quint8 {
    Escaped = 1, // JsonTree::escapedFlag
    Lone = 2,
    Integral = 4,
    Nonzero = 8
};

// An integral, nonzero number gives 4 | 8 = 12. token() unpacks the same bits, so a flag added
// here is needed there too.
quint8 flagsOf(const JsonToken& token)
{
    return quint8((token.escaped ? Escaped : 0) | (token.lone ? Lone : 0) | (token.integral ? Integral : 0) |
                  (token.nonzero ? Nonzero : 0));
}

// Past this many members a repeated key is looked for in a set rather than member by member.
constexpr int smallObject = 16;

} // namespace

// Rebuilds what the lexer needs to decode a value long after it has moved on. Unlike kind(), it
// takes no -1: `node` must be an index in the list.
JsonToken JsonTree::token(int node) const
{
    const Node& n = nodes[node];
    JsonToken token;
    token.kind = n.kind;
    token.offset = n.offset;
    token.size = n.size;
    token.escaped = n.flags & Escaped;
    token.lone = n.flags & Lone;
    token.integral = n.flags & Integral;
    token.nonzero = n.flags & Nonzero;
    return token;
}

bool JsonTree::read(QStringView source, QString* error)
{
    nodes.clear();
    depthExceeded = false;
    text = source;
    // Nodes keep offsets and sizes as quint32, so the length is checked before any are stored.
    if (quint64(text.size()) >= std::numeric_limits<quint32>::max()) {
        *error = QStringLiteral("at offset 0: the text is too long");
        return false;
    }
    lexer = JsonLexer(text, JsonGrammar::Strict);
    const JsonToken& first = lexer.next();
    if (first.kind == JsonToken::End) {
        *error = QStringLiteral("at offset 0: no value");
        return false;
    }
    // One value must be followed by the end: `1 2` is refused because a second number comes where
    // End is due.
    if (readValue(first, 0)) {
        const JsonToken& last = lexer.next();
        if (last.kind == JsonToken::End)
            return true;
    }
    *error = QStringLiteral("at offset %1: %2")
                 .arg(lexer.last().offset)
                 .arg(lexer.last().kind == JsonToken::End ? QStringLiteral("the text ends early")
                      : depthExceeded                     ? QStringLiteral("nested too deeply")
                                                          : QStringLiteral("unexpected text"));
    return false;
}

bool JsonTree::readValue(const JsonToken& token, int depth)
{
    // The index is kept rather than a reference, as appending the members below can move the
    // vector's storage. `next` starts at index + 1, which is already right for a scalar and for an
    // empty container.
    const int index = nodes.size();
    nodes.append(
        Node{quint32(token.offset), quint32(token.size), quint32(index + 1), token.kind, flagsOf(token)});
    switch (token.kind) {
    case JsonToken::String:
    case JsonToken::Number:
    case JsonToken::True:
    case JsonToken::False:
    case JsonToken::Null:
        return true;
    case JsonToken::BeginObject:
    case JsonToken::BeginArray:
        break;
    default:
        return false;
    }
    // The root has depth 0, so 512 containers one inside another are read and the 513th is
    // refused. A scalar within the 512th has already returned above. This also bounds the
    // recursion, here and in writeCompact().
    if (depth >= maxDepth) {
        depthExceeded = true;
        return false;
    }
    // Taken before the lexer moves on, because `token` may be the lexer's own and change with its
    // next token.
    const bool object = token.kind == JsonToken::BeginObject;
    const JsonToken::Kind close = object ? JsonToken::EndObject : JsonToken::EndArray;
    const JsonToken& next = lexer.next(); // the lexer's own, each next() the next one
    if (next.kind != close) {
        for (;;) {
            if (object) {
                // The key becomes a string node, which is always one entry long, so its value
                // starts at key + 1. member() and writeCompact() count on that.
                if (next.kind != JsonToken::String || !readValue(next, depth + 1) ||
                    lexer.next().kind != JsonToken::NameSeparator)
                    return false;
                if (!readValue(lexer.next(), depth + 1))
                    return false;
            } else if (!readValue(next, depth + 1)) {
                return false;
            }
            const JsonToken::Kind kind = lexer.next().kind;
            if (kind == close)
                break;
            if (kind != JsonToken::ValueSeparator)
                return false;
            // Brings `next` to the member after the comma. The closing bracket is not accepted
            // here, so `[1,]` fails in readValue() and `{"a":1,}` on the test for a key.
            lexer.next();
        }
    }
    // For `[1,[2],3]` the inner array is node 2 and gets 4, the index of the 3; the outer one gets
    // 5. after() can so step over a whole subtree at once.
    nodes[index].next = quint32(nodes.size());
    return true;
}

bool JsonTree::sameKey(int a, int b) const
{
    const Node& x = nodes[a];
    const Node& y = nodes[b];
    if (!(x.flags & Escaped) && !(y.flags & Escaped))
        return x.size == y.size && sameUnits(text.utf16() + x.offset, text.utf16() + y.offset, x.size);
    return string(a) == string(b);
}

int JsonTree::member(int object, QStringView key) const
{
    if (!isObject(object))
        return -1;
    int found = -1;
    // Stepping from the value, not the key, skips whatever is nested in it. The walk goes on after
    // a match: `{"a":1,"a":2}` gives node 4, the 2.
    for (int name = first(object); name >= 0; name = after(object, name + 1)) {
        if (equals(name, key))
            found = name + 1;
    }
    return found;
}

QString JsonTree::string(int node) const
{
    if (!isString(node))
        return QString();
    const Node& n = nodes[node];
    if (!(n.flags & Escaped))
        return text.mid(n.offset, n.size).toString();
    QString out;
    lexer.decode(token(node), out); // read once already: it decodes
    return out;
}

void JsonTree::appendString(int node, QString& out) const
{
    if (!isString(node))
        return;
    const Node& n = nodes[node];
    if (!(n.flags & Escaped))
        out += text.mid(n.offset, n.size);
    else
        lexer.decode(token(node), out); // read once already: it decodes
}

// For a node that is not a number `value` is left as it was.
bool JsonTree::toDouble(int node, double& value) const
{
    return isNumber(node) && lexer.toDouble(token(node), value);
}

bool JsonTree::toInteger(int node, qint64& value) const
{
    return isNumber(node) && lexer.toInteger(token(node), value);
}

// A node of -1, as member() gives for an absent key, has kind End and is written as null.
void JsonTree::writeCompact(int node, QString& out) const
{
    switch (kind(node)) {
    case JsonToken::String:
        if (nodes[node].flags & Escaped)
            appendJsonString(out, string(node));
        else
            appendJsonString(out, text.mid(nodes[node].offset, nodes[node].size));
        return;
    case JsonToken::Number: {
        double value = 0;
        toDouble(node, value); // read once already: it fits a double
        appendJsonNumber(out, value);
        return;
    }
    case JsonToken::True:
        out += QLatin1String("true");
        return;
    case JsonToken::False:
        out += QLatin1String("false");
        return;
    case JsonToken::BeginArray:
        out += QLatin1Char('[');
        for (int item = first(node); item >= 0; item = after(node, item)) {
            if (item != node + 1)
                out += QLatin1Char(',');
            writeCompact(item, out);
        }
        out += QLatin1Char(']');
        return;
    case JsonToken::BeginObject:
        break;
    default:
        out += QLatin1String("null");
        return;
    }
    // A key kept once, at its last place: the members are walked from the last.
    QVarLengthArray<int, smallObject> names;
    for (int name = first(node); name >= 0; name = after(node, name + 1))
        names.append(name);
    QVarLengthArray<int, smallObject> written; // from the last
    QSet<QString> seen;
    for (int i = names.size() - 1; i >= 0; --i) {
        const int name = names[i];
        bool repeated = false;
        // Few keys are compared pairwise, without decoding those that have no escape. Past 16 the
        // set avoids a quadratic number of comparisons, at the price of decoding each key.
        if (names.size() <= smallObject) {
            for (int j = 0; j < written.size() && !repeated; ++j)
                repeated = sameKey(written[j], name);
        } else {
            const QString key = string(name);
            repeated = seen.contains(key);
            seen.insert(key);
        }
        if (!repeated)
            written.append(name);
    }
    out += QLatin1Char('{');
    // `written` runs from the last member, so going backwards restores the text's order:
    // `{"a":1,"b":2,"a":3}` becomes `{"b":2,"a":3}`.
    for (int i = written.size() - 1; i >= 0; --i) {
        writeCompact(written[i], out);
        out += QLatin1Char(':');
        writeCompact(written[i] + 1, out);
        if (i)
            out += QLatin1Char(',');
    }
    out += QLatin1Char('}');
}

} // namespace ZEM::Formats
