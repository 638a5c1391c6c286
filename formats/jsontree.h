// A JSON text read whole in the strict grammar into a flat list of its values, each a span of
// the text: nothing is decoded or copied until it is asked for, so a request of many records
// costs one small entry a value beside its text.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringView>
#include <QtCore/QVector>

#include "formats/jsonlexer.h"

namespace ZEM::Formats {

class JsonTree {
public:
    // A value: a container's members follow it (an object's as key, value, key, value...),
    // and `next` is the index past all of them.
    struct Node {
        quint32 offset;
        quint32 size;
        quint32 next;
        JsonToken::Kind kind;
        quint8 flags;
    };

    // Containers nested deeper than this are refused.
    static constexpr int maxDepth = 512;

    // `text` (at most 2^32 - 1 units) read whole; false with `error` ("at offset N: why")
    // where it is not one JSON value. The tree keeps a view of the text, which must outlive
    // it.
    bool read(QStringView text, QString* error);

    static constexpr int root = 0;
    JsonToken::Kind kind(int node) const { return node < 0 ? JsonToken::End : nodes[node].kind; }
    bool isObject(int node) const { return kind(node) == JsonToken::BeginObject; }
    bool isArray(int node) const { return kind(node) == JsonToken::BeginArray; }
    bool isString(int node) const { return kind(node) == JsonToken::String; }
    bool isNumber(int node) const { return kind(node) == JsonToken::Number; }

    // A container's first member (an object's first key), and the one after `node`; -1 past
    // the last.
    int first(int container) const
    {
        return container >= 0 && nodes[container].next > quint32(container) + 1 ? container + 1 : -1;
    }
    int after(int container, int node) const
    {
        return nodes[node].next < nodes[container].next ? int(nodes[node].next) : -1;
    }

    // The value of an object's last member named `key` (the one a reader keeping one of each
    // keeps); -1 where there is none or `object` is not an object.
    int member(int object, QStringView key) const;

    // A string's text, its escapes read; empty for any other value.
    QString string(int node) const;
    // The same, appended to `out`, whose room a caller may keep from one string to the next.
    void appendString(int node, QString& out) const;
    // Whether a string is `text`, without decoding one that has no escape.
    bool equals(int node, QStringView other) const
    {
        if (node < 0 || nodes[node].kind != JsonToken::String)
            return false;
        const Node& n = nodes[node];
        if (n.flags & escapedFlag)
            return string(node) == other;
        return qsizetype(n.size) == other.size() && sameUnits(text.utf16() + n.offset, other.utf16(), n.size);
    }
    bool toDouble(int node, double& value) const;
    // A number without fraction or exponent, within 64 bits.
    bool toInteger(int node, qint64& value) const;

    // The value as compact JSON text, appended to `out`: strings and numbers as Qt writes them,
    // an object's members in the text's order, of a repeated key only the last.
    void writeCompact(int node, QString& out) const;

private:
    static constexpr quint8 escapedFlag = 1;
    // Keys are short, and most that differ differ in their first unit: a loop beats a call.
    static bool sameUnits(const char16_t* a, const char16_t* b, quint32 count)
    {
        for (quint32 i = 0; i < count; ++i) {
            if (a[i] != b[i])
                return false;
        }
        return true;
    }
    JsonToken token(int node) const;
    bool sameKey(int a, int b) const;
    bool readValue(const JsonToken& token, int depth);

    QStringView text;
    JsonLexer lexer{QStringView(), JsonGrammar::Strict};
    QVector<Node> nodes;
    bool depthExceeded = false;
};

} // namespace ZEM::Formats
