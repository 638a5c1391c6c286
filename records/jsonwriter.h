// Indented JSON text written straight into a QString: exactly what
// QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)) gives for the same
// object, without the document, the UTF-8 buffer and its decoding.
#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/QStringView>

#include <cstring>

namespace ZEM {

class JsonWriter {
public:
    // `expected` is a first guess of the text's length; the text grows past it as needed.
    explicit JsonWriter(qsizetype expected = 256);

    // A whole document: "{\n", the members, "}\n".
    void document(const QJsonObject& object);

    // Pieces of a document, for callers that lay the members out themselves.
    void raw(QStringView text) // copied as it stands
    {
        reserve(text.size());
        copy(text);
    }
    void string(QStringView text);                     // quoted and escaped
    void string(QStringView prefix, QStringView text); // the same, `prefix` (no escapes) first
    void number(double value);                         // as Qt writes a JSON number; non-finite is null
    void integer(int value);                           // the same, for a whole number held as an int
    void value(const QJsonValue& value, int depth);
    void indent(int depth); // four spaces a level

    QString take();

private:
    void object(const QJsonObject& object, int depth);
    void array(const QJsonArray& array, int depth);
    void members(const QJsonObject& object, int depth);
    void reserve(qsizetype more)
    {
        if (end - at < more)
            grow(more);
    }
    void grow(qsizetype more);
    void copy(QStringView piece) // room already reserved
    {
        // An empty view may have no data at all.
        if (piece.isEmpty())
            return;
        std::memcpy(static_cast<void*>(at), piece.data(), size_t(piece.size()) * sizeof(QChar));
        at += piece.size();
    }
    void digitsOf(const char* first, const char* last);

    QString text;
    QChar* at = nullptr;
    QChar* end = nullptr;
};

// The object as the indented record text.
QString indentedJson(const QJsonObject& object);

} // namespace ZEM
