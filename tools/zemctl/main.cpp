// zemctl: drives the ZEM library as a host does, to look up the catalogue, see the record
// the library dispatches for an action, run a stream of actions, register collectors and
// tell whether they are usable. The commands are in commands/, one file each.
#include <QtCore/QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZEMVersion.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

// Serves both the parser's help option and isHelp(), so the two agree on what asks for help.
const QStringList helpNames{QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("help-all"),
                            QStringLiteral("?")};

// Takes off one or two dashes and compares the rest exactly: "-h", "--help" and "-?" count, while
// "help" and "---help" do not.
bool isHelp(const QString& argument)
{
    return argument.startsWith(QLatin1Char('-')) &&
           helpNames.contains(argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1));
}

QString version()
{
    return QStringLiteral("zemctl %1\n").arg(QStringLiteral(ZEM_VERSION_STRING));
}

QString overview(const QList<Command>& all)
{
    QString text =
        QStringLiteral("Usage: zemctl COMMAND [OPTIONS]\n\nDrives the ZEM library as a host does.\n\n"
                       "Commands:\n");
    for (const Command& command : all)
        text += QStringLiteral("  %1 %2\n").arg(command.name, -11).arg(command.synopsis);
    return text +
           QStringLiteral("\nzemctl COMMAND --help describes each; zemctl --version tells the version.\n");
}

// The command's own lines, then the options as Qt lays them out.
QString commandHelp(const Command& command, const QCommandLineParser& parser)
{
    const QString generated = parser.helpText();
    // Qt's text opens with its own usage line, which the one built here replaces. Without the
    // heading the options are left out.
    const int options = generated.indexOf(QLatin1String("Options:"));
    return QStringLiteral("Usage: zemctl %1 %2\n\n%3\n\n")
               .arg(command.name, command.synopsis, command.description) +
           (options < 0 ? QString() : generated.mid(options));
}

// Expects the program's name and the command's in the first two arguments, as runZemctl() has
// checked.
int runCommand(const Command& command, const QStringList& arguments)
{
    QCommandLineParser parser;
    // Makes "-library" mean "--library" instead of a run of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(command.options);
    parser.addOption({QStringLiteral("library"),
                      QStringLiteral("The ZEM library to load (default: the one installed with zemctl)."),
                      QStringLiteral("PATH")});
    const QCommandLineOption help(helpNames, QStringLiteral("Describe this command and do nothing else."));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Tell zemctl's version."));
    parser.addOption(help);
    parser.addOption(versionOption);
    QStringList commandLine = arguments;
    // The parser takes the first element as the program's name. Folding the command into it turns
    // "zemctl", "NAME", "x" into "zemctl NAME", "x", so the command is not counted among the
    // positional arguments.
    commandLine[0] = QStringLiteral("zemctl ") + command.name;
    commandLine.removeAt(1);
    // parse() only returns a result, where process() would print a message and exit by itself; the
    // verdict can therefore wait until help has been looked for.
    const bool parsed = parser.parse(commandLine);
    // Help wins over everything else on the line, mistakes included.
    if (std::any_of(commandLine.begin() + 1, commandLine.end(), isHelp)) {
        out(commandHelp(command, parser));
        return 0;
    }
    if (!parsed) {
        err(parser.errorText() + QStringLiteral(" (see zemctl %1 --help)").arg(command.name));
        return 2;
    }
    if (parser.isSet(versionOption)) {
        out(version());
        return 0;
    }
    try {
        return command.run(parser, parser.positionalArguments());
    } catch (const Failure& failure) {
        err(QString::fromStdString(failure.what()) +
            (failure.usage ? QStringLiteral(" (see zemctl %1 --help)").arg(command.name) : QString()));
        // Status 2 means a mistake in the command line, as for parse errors above; 1 means the
        // command itself failed.
        return failure.usage ? 2 : 1;
    }
}

int runZemctl(const QStringList& arguments)
{
    const QList<Command> all = commands();
    if (arguments.size() < 2) {
        err(QStringLiteral("no command given\n") + overview(all));
        return 2;
    }
    // Only the first argument is looked at here; help asked for after a command's name is answered
    // by runCommand().
    if (isHelp(arguments[1])) {
        out(overview(all));
        return 0;
    }
    if (arguments[1] == QLatin1String("--version")) {
        out(version());
        return 0;
    }
    const auto command =
        std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == arguments[1]; });
    if (command == all.end()) {
        err(QStringLiteral("unknown command \"%1\"\n").arg(arguments[1]) + overview(all));
        return 2;
    }
    return runCommand(*command, arguments);
}

} // namespace
} // namespace ZEM::Zemctl

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Has to come before anything is printed, since it sets how the bytes are written.
    ZEM::Zemctl::prepareConsole();
    const int status = ZEM::Zemctl::runZemctl(QCoreApplication::arguments());
    // What was printed must have arrived: a full disk or a closed pipe fails the command.
    const bool flushed = std::fflush(stdout) == 0;
    // Saved at once, because later calls may change errno.
    const int reason = errno;
    // A flush can succeed after an earlier write failed, and the stream's error flag still tells
    // of it. errno then says nothing certain about the cause, so the message leaves the reason
    // out.
    if (!flushed || std::ferror(stdout)) {
        ZEM::Zemctl::err(flushed ? QStringLiteral("cannot write to standard output")
                                 : QStringLiteral("cannot write to standard output: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(reason))));
        // A command that already failed keeps its own status; only a success turns into 1.
        return status == 0 ? 1 : status;
    }
    return status;
}
