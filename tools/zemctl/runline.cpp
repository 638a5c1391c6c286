/*
 * Sorts one line of input into a kind with its fields, and acts on nothing. parseRunLine() tries
 * the forms in turn: blank or comment, raw, JSON record, then a code with an optional record. JSON
 * goes through parseJsonObject(), and every failure comes back as a Bad line with its problem
 * text.
 */
#include "tools/zemctl/runline.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>

namespace ZEM::Zemctl {

// On failure `object` is left as it was and only `problem` is set. The offset reported counts
// UTF-8 bytes, not characters.
bool parseJsonObject(const QString& text, QJsonObject& object, QString& problem)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        problem = QStringLiteral("bad JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset);
        return false;
    }
    if (!document.isObject()) {
        problem = QStringLiteral("a record must be a JSON object");
        return false;
    }
    object = document.object();
    return true;
}

namespace {

// Starts from a fresh RunLine, so a Bad line carries no half-parsed topic, code or record.
RunLine bad(const QString& problem)
{
    RunLine line;
    line.kind = RunLine::Bad;
    line.problem = problem;
    return line;
}

} // namespace

RunLine parseRunLine(const QString& line)
{
    static const QRegularExpression codeLine(QStringLiteral("^(-?[0-9]+)\\s*(.*)$"),
                                             QRegularExpression::DotMatchesEverythingOption);
    const QString text = line.trimmed();
    RunLine parsed;
    if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
        return parsed;

    if (text == QLatin1String("raw"))
        return bad(QStringLiteral("a raw line needs a topic: raw TOPIC PAYLOAD"));
    if (text.startsWith(QLatin1String("raw "))) {
        // From the line itself, so that the payload keeps its spaces.
        const QString body = line.mid(line.indexOf(QLatin1String("raw")) + 4);
        const int space = body.indexOf(QLatin1Char(' '));
        parsed.topic = space < 0 ? body : body.left(space);
        parsed.payload = space < 0 ? QString() : body.mid(space + 1);
        if (parsed.topic.isEmpty())
            return bad(QStringLiteral("a raw line needs a topic: raw TOPIC PAYLOAD"));
        parsed.kind = RunLine::Raw;
        return parsed;
    }
    if (text.startsWith(QLatin1Char('{'))) {
        if (!parseJsonObject(text, parsed.record, parsed.problem))
            return bad(parsed.problem);
        parsed.kind = RunLine::Record;
        return parsed;
    }
    const QRegularExpressionMatch match = codeLine.match(text);
    if (!match.hasMatch())
        return bad(QStringLiteral("expected a code, a JSON record or \"raw TOPIC PAYLOAD\""));
    bool ok = false;
    // The pattern takes any number of digits, so 3000000000 matches but does not fit an int.
    parsed.code = match.captured(1).toInt(&ok);
    if (!ok)
        return bad(QStringLiteral("\"%1\" is out of the range of action codes").arg(match.captured(1)));
    if (match.captured(2).isEmpty()) {
        parsed.kind = RunLine::Code;
        return parsed;
    }
    if (!parseJsonObject(match.captured(2), parsed.record, parsed.problem))
        return bad(parsed.problem);
    parsed.kind = RunLine::CodeRecord;
    return parsed;
}

} // namespace ZEM::Zemctl
