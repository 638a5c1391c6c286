// zemctl's commands. Each command lives in a file of its own under commands/, where it
// declares its options once, with its synopsis and description, and registers itself:
//
//     namespace { ZEM::Zemctl::Registration registration(&make); }   // make() returns the Command
//
// main.cpp parses a command's options, answers --help and --version, and runs it.
#pragma once

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace ZEM::Zemctl {

struct Command {
    QString name;
    QString synopsis;    // after "zemctl NAME"
    QString description; // lines of at most 90 characters
    QList<QCommandLineOption> options;
    // Runs with the parsed options and the positional arguments; the exit status. Throws
    // Failure for a failure to report.
    std::function<int(QCommandLineParser&, const QStringList&)> run;
};

struct Registration {
    explicit Registration(Command (*make)());
};

// Every registered command, by name.
QList<Command> commands();

// Options that several commands take, spelt the same everywhere.
namespace options {
QCommandLineOption context(); // --context FILE
QCommandLineOption set();     // --set KEY=VALUE
QCommandLineOption topic();   // --topic TOPIC
QCommandLineOption user();    // --user
QCommandLineOption machine(); // --machine
} // namespace options

// A text fit for a terminal: every control character but the line feed and the tab (ESC,
// BEL, CR, NUL and the C1 controls among them) written as \xHH or \uHHHH, so that nothing
// a server or a record sent can move the cursor, retitle the window or cut the text.
QString printable(const QString& text);

// Standard output, as UTF-8 bytes; on a terminal through printable().
void out(const QString& text);
// Rewrites the terminal's current line with `text` (a progress bar).
void rewriteLine(const QString& text);
// Standard error, as "zemctl: <text>\n", through printable().
void err(const QString& text);

// An action code; a usage failure otherwise.
int parseCode(const QString& text);

} // namespace ZEM::Zemctl
