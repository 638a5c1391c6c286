/*
 * Collects the commands that register themselves at start-up and gives them their shared options,
 * output and parsing. Each Registration adds a maker to one list, and commands() calls the makers
 * later and sorts the results. Output leaves as UTF-8 bytes; what goes to a terminal or to
 * standard error has its control characters escaped first.
 */
#include "tools/zemctl/command.h"

#include <algorithm>
#include <cstdio>

#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

// A static inside a function exists from its first use, so registrations in other files may run in
// whatever order.
QList<Command (*)()>& makers()
{
    static QList<Command (*)()> registered;
    return registered;
}

} // namespace

Registration::Registration(Command (*make)())
{
    makers().append(make);
}

QList<Command> commands()
{
    QList<Command> all;
    for (Command (*make)() : makers())
        all.append(make());
    // The order in which files register is not defined, so sorting keeps the list stable.
    std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
    return all;
}

namespace options {

QCommandLineOption context()
{
    return {QStringLiteral("context"), QStringLiteral("JSON object answering the provider's keys."),
            QStringLiteral("FILE")};
}
QCommandLineOption set()
{
    return {QStringLiteral("set"), QStringLiteral("Answer KEY with VALUE (repeatable; wins over --context)."),
            QStringLiteral("KEY=VALUE")};
}
QCommandLineOption topic()
{
    return {QStringLiteral("topic"), QStringLiteral("Topic of the records (default: zemctl)."),
            QStringLiteral("TOPIC"), QStringLiteral("zemctl")};
}
QCommandLineOption user()
{
    return {QStringLiteral("user"), QStringLiteral("For the current user (the default).")};
}
QCommandLineOption machine()
{
    return {QStringLiteral("machine"), QStringLiteral("For every user of the machine.")};
}

} // namespace options

QString printable(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (code == '\n' || code == '\t' || (code >= 0x20 && code < 0x7f) || code > 0x9f)
            shown += c;
        else if (code < 0x80)
            shown += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
    }
    return shown;
}

void out(const QString& text)
{
    // Piped output stays unescaped for other programs to read.
    const QByteArray bytes = (outputIsTerminal() ? printable(text) : text).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void rewriteLine(const QString& text)
{
    // The carriage return is added after escaping, or it would be printed as \x0d.
    const QByteArray bytes = (QLatin1Char('\r') + printable(text)).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void err(const QString& text)
{
    const QByteArray bytes = (QStringLiteral("zemctl: ") + printable(text) + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

int parseCode(const QString& text)
{
    bool ok = false;
    const int code = text.toInt(&ok);
    if (!ok)
        throw Failure(QStringLiteral("\"%1\" is not an action code (a whole number)").arg(text), true);
    return code;
}

} // namespace ZEM::Zemctl
