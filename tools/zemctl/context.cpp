/*
 * Turns a context file into a table of text answers by key, keeping whole numbers as they were
 * typed, where a double could lose digits. readContextFile() limits the size, reads the bytes and
 * hands them to parseContext(). There Qt's JSON reader judges the text first, and only then does
 * MemberScanner walk the same bytes for the literal numbers, because the scanner relies on a valid
 * object. Problems come back as phrases without a subject, which readContextFile() puts after the
 * file name in a Failure.
 */
#include "tools/zemctl/context.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

#include <cmath>
#include <cstring>

#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

// Qt's JSON reader keeps numbers as doubles, so the text of each top-level number is taken
// from the source itself. `json` is already known to be a valid object.
class MemberScanner {
public:
    // Keeps a reference to the bytes, so they must outlive the scanner.
    explicit MemberScanner(const QByteArray& json) : text(json)
    {
        if (text.startsWith("\xEF\xBB\xBF"))
            at = 3;
    }

    // The literal text of each top-level number member, by key; `repeated` is a key that
    // stands more than once, if any (Qt's reader keeps one of them, not always the last).
    QHash<QString, QByteArray> numbers(QString& repeated)
    {
        QHash<QString, QByteArray> found;
        QSet<QString> keys;
        skipSpace();
        ++at; // {
        // Takes one member a turn: key, colon, value and an optional comma. Each turn begins at
        // the key's opening quote.
        for (;;) {
            skipSpace();
            if (at >= text.size() || text[at] == '}')
                break;
            const QString key = decodeString(stringToken());
            if (keys.contains(key) && repeated.isNull())
                repeated = key;
            keys.insert(key);
            skipSpace();
            ++at; // :
            skipSpace();
            // A zero stands for the end of the text. strchr() also finds the terminator of its
            // string, so this case goes to skipValue(), which stops at once, and not to the number
            // branch.
            const char first = at < text.size() ? text[at] : '\0';
            if (first == '"') {
                stringToken();
                found.remove(key);
            } else if (!std::strchr("[{tfn", first)) { // a number, however Qt's reader spells it
                const int start = at;
                // The zero test is needed because strchr() would accept a zero byte as one of the
                // number characters.
                while (at < text.size() && text[at] != '\0' && std::strchr("+-.eE0123456789", text[at]))
                    ++at;
                found.insert(key, text.mid(start, at - start));
            } else {
                skipValue();
                found.remove(key);
            }
            skipSpace();
            if (at < text.size() && text[at] == ',')
                ++at;
        }
        return found;
    }

private:
    void skipSpace()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    // Must start on an opening quote; returns the token with both quotes and leaves `at` after it.
    // A backslash steps over two bytes, so the escaped quote in "a\"b" does not end the token.
    QByteArray stringToken()
    {
        const int start = at++;
        while (at < text.size() && text[at] != '"')
            at += text[at] == '\\' ? 2 : 1;
        ++at;
        return text.mid(start, at - start);
    }
    static QString decodeString(const QByteArray& token)
    {
        // Qt's reader takes only an array or an object as a document, so the token is wrapped in
        // brackets and read back as element 0.
        return QJsonDocument::fromJson('[' + token + ']').array().at(0).toString();
    }
    // Arrays, objects and literals: to the next top-level separator.
    void skipValue()
    {
        // Stops on the separator without taking it, since numbers() handles it. In [1,{"a":"]"}],
        // the depth goes 1, 2, 1, 0 and the last comma ends the value; strings are stepped over
        // whole, so the bracket inside one is not counted.
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                stringToken();
                continue;
            }
            if (c == '[' || c == '{')
                ++depth;
            else if (c == ']' || c == '}') {
                if (depth == 0)
                    return;
                --depth;
            } else if (c == ',' && depth == 0)
                return;
            ++at;
        }
    }

    const QByteArray& text;
    int at = 0;
};

// Accepts digits with an optional leading minus. "1.0", "1e3" and a lone "-" are refused.
bool isIntegerLiteral(const QByteArray& literal)
{
    if (literal.isEmpty() || literal == "-")
        return false;
    for (int i = literal.startsWith('-') ? 1 : 0; i < literal.size(); ++i) {
        if (literal[i] < '0' || literal[i] > '9')
            return false;
    }
    return true;
}

// A whole number is returned as typed, so 12345678901234567890 keeps all its digits. Other
// spellings go through the double: 1e3 becomes "1000" and 0.50 becomes "0.5". Negative zero is
// written "0".
QString numberText(double value, const QByteArray& literal)
{
    if (isIntegerLiteral(literal))
        return QString::fromLatin1(literal == "-0" ? QByteArray("0") : literal);
    // Integral values that a double holds exactly are written as integers.
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
        return QString::number(qint64(value));
    // Gives the fewest digits that read back as the same double, so 0.1 stays "0.1".
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// Adds to `answers`, replacing keys already there. On false `problem` is set, and members before
// the refused one may already have been added.
bool parseContext(const QByteArray& json, QHash<QString, QString>& answers, QString& problem)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        problem =
            QStringLiteral("is not valid JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset);
        return false;
    }
    if (!document.isObject()) {
        problem = QStringLiteral("must hold a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    QString repeated;
    const QHash<QString, QByteArray> literals = MemberScanner(json).numbers(repeated);
    // Refused because it would be unclear which of the values was meant, and the literal could
    // belong to a different one than Qt kept.
    if (!repeated.isNull()) {
        problem = QStringLiteral("has \"%1\" more than once").arg(repeated);
        return false;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isString()) {
            answers.insert(it.key(), it->toString());
        } else if (it->isDouble()) {
            // A key without a literal gives an empty one, which numberText() does not take as an
            // integer, so the double is used.
            answers.insert(it.key(), numberText(it->toDouble(), literals.value(it.key())));
        } else {
            problem = QStringLiteral("has \"%1\", which is neither a string nor a number").arg(it.key());
            return false;
        }
    }
    return true;
}

QHash<QString, QString> readContextFile(const QString& file)
{
    const QFileInfo info(file);
    if (!info.exists())
        throw Failure(QStringLiteral("cannot read context file %1: no such file").arg(file));
    if (!info.isFile())
        throw Failure(QStringLiteral("cannot read context file %1: not a regular file").arg(file));
    if (info.size() > maxContextBytes)
        throw Failure(
            QStringLiteral("context file %1 is larger than %2 bytes").arg(file).arg(maxContextBytes));
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("cannot read context file %1: %2").arg(file, source.errorString()));
    // The file may have grown since it was measured.
    const QByteArray json = source.read(maxContextBytes + 1);
    // One byte past the limit was asked for, which is enough to tell an oversized file without
    // reading the rest.
    if (json.size() > maxContextBytes)
        throw Failure(
            QStringLiteral("context file %1 is larger than %2 bytes").arg(file).arg(maxContextBytes));
    QHash<QString, QString> answers;
    QString problem;
    if (!parseContext(json, answers, problem))
        throw Failure(QStringLiteral("context file %1 %2").arg(file, problem));
    return answers;
}

} // namespace ZEM::Zemctl
