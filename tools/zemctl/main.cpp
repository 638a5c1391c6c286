// zemctl: drives the ZEM library as a host does, to look up the catalogue, see the record
// the library dispatches for an action, run a stream of actions, and register collectors.
#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextStream>

#include <cstdio>
#include <functional>
#include <map>

#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/comserver/comserver.h"
#include "tools/zemctl/host.h"

namespace zemctl {
namespace {

const QString progId = QString::fromLatin1(ZEMCollectorProgId);

void out(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void err(const QString& text)
{
    const QByteArray bytes = (QStringLiteral("zemctl: ") + text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

// A command's own parser: its synopsis, description and options, with --help and --library.
struct Command {
    QString name, synopsis, description;
    QList<QCommandLineOption> options;
    std::function<int(QCommandLineParser&, const QStringList&)> run;
};

QCommandLineOption libraryOption()
{
    return {QStringLiteral("library"),
            QStringLiteral("The ZEM library to load (default: the one installed with zemctl)."),
            QStringLiteral("PATH")};
}

int parseCode(const QString& text)
{
    bool ok = false;
    const int code = text.toInt(&ok);
    if (!ok)
        throw Failure(QStringLiteral("\"%1\" is not an action code (a whole number)").arg(text), true);
    return code;
}

void applyContext(QCommandLineParser& parser, ContextProvider& provider)
{
    if (parser.isSet(QStringLiteral("context")))
        provider.load(parser.value(QStringLiteral("context")));
    for (const QString& assignment : parser.values(QStringLiteral("set")))
        provider.set(assignment);
}

QJsonObject parseRecord(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Failure(QStringLiteral("bad JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        throw Failure(QStringLiteral("a record must be a JSON object"));
    return document.object();
}

// The payloads the collector received through Log, in order.
QStringList loggedPayloads(const PrivateCollector& collector)
{
    QStringList payloads;
    for (const QJsonObject& line : collector.lines()) {
        if (line.value(QStringLiteral("method")) == QLatin1String("Log"))
            payloads << line.value(QStringLiteral("payload")).toString();
    }
    return payloads;
}

int catalogue(QCommandLineParser& parser, const QStringList& args)
{
    QList<int> codes;
    for (const QString& arg : args)
        codes << parseCode(arg);
    const bool listAll = codes.isEmpty();
    if (listAll) {
        // The library is asked about every code up to 99999; only catalogue codes dispatch.
        for (int code = 1; code <= 99999; ++code)
            codes << code;
    }
    Library library(parser.value(QStringLiteral("library")));
    qputenv("ZEM_TRACE", "off");
    PrivateCollector collector(library, QString(), true);
    IZEM* zem = library.client();
    zem->initialize(QStringLiteral("zemctl"), QStringLiteral("catalogue"));
    ContextProvider provider;
    zem->setValueProvider(&provider);
    QList<int> found;
    int missing = 0;
    for (int code : codes) {
        const int before = provider.recordsBuilt;
        zem->logActionByCode(code, QStringLiteral("zemctl"));
        if (provider.recordsBuilt != before) {
            found << code;
        } else if (!listAll) {
            err(QStringLiteral("code %1 is not in the catalogue").arg(code));
            ++missing;
        }
    }
    zem->setValueProvider(nullptr);
    zem->shutdown();

    const QStringList payloads = loggedPayloads(collector);
    const QString find = parser.value(QStringLiteral("find"));
    QJsonArray rows;
    QString table;
    for (int i = 0; i < payloads.size() && i < found.size(); ++i) {
        const QJsonObject record = QJsonDocument::fromJson(payloads[i].toUtf8()).object();
        const QString name = record.value(QStringLiteral("fnname")).toString();
        const QString group = record.value(QStringLiteral("fngroup")).toString();
        if (!find.isEmpty() && !name.contains(find, Qt::CaseInsensitive) &&
            !group.contains(find, Qt::CaseInsensitive))
            continue;
        rows.append(QJsonObject{{QStringLiteral("code"), found[i]},
                                {QStringLiteral("name"), name},
                                {QStringLiteral("group"), group}});
        table += QStringLiteral("%1  %2  [%3]\n").arg(found[i], 5).arg(name, group);
    }
    if (parser.isSet(QStringLiteral("json")))
        out(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Indented)).trimmed() +
            QLatin1Char('\n'));
    else
        out(table);
    return missing ? 1 : 0;
}

int record(QCommandLineParser& parser, const QStringList& args)
{
    const bool json = parser.isSet(QStringLiteral("json"));
    if (args.size() > 1 || (args.isEmpty() && !json))
        throw Failure(QStringLiteral("record takes one CODE, or --json OBJECT (with an optional CODE)"),
                      true);
    const int code = args.isEmpty() ? -1 : parseCode(args.first());
    QJsonObject given;
    if (json)
        given = parseRecord(parser.value(QStringLiteral("json")));
    ContextProvider provider;
    applyContext(parser, provider);
    bool modeOk = true;
    const int mode =
        parser.isSet(QStringLiteral("mode")) ? parser.value(QStringLiteral("mode")).toInt(&modeOk) : -1;
    if (!modeOk)
        throw Failure(QStringLiteral("--mode takes a whole number"), true);

    Library library(parser.value(QStringLiteral("library")));
    qputenv("ZEM_TRACE", "off");
    PrivateCollector collector(library, QString(), true);
    IZEM* zem = library.client();
    zem->setMode(mode);
    zem->setValueProvider(&provider);
    zem->initialize(QStringLiteral("zemctl"), QStringLiteral("record"));
    const QString topic = parser.value(QStringLiteral("topic"));
    if (json)
        zem->logAction(topic, given, code);
    else
        zem->logActionByCode(code, topic);
    zem->setValueProvider(nullptr);
    zem->shutdown();

    const QStringList payloads = loggedPayloads(collector);
    if (payloads.isEmpty())
        throw Failure(QStringLiteral("code %1 is not in the catalogue; nothing was dispatched").arg(code));
    out(payloads.first());
    return 0;
}

// One input line of `run`; false with `problem` set when the line is bad.
bool runLine(IZEM* zem, ContextProvider& provider, const QString& topic, const QString& line,
             QString& problem)
{
    static const QRegularExpression codeLine(QStringLiteral("^(-?\\d+)\\s*(.*)$"));
    const QString text = line.trimmed();
    if (text.startsWith(QLatin1String("raw ")) || text == QLatin1String("raw")) {
        const QString rest = line.mid(line.indexOf(QLatin1String("raw")) + 3);
        const QString body = rest.startsWith(QLatin1Char(' ')) ? rest.mid(1) : rest;
        const int space = body.indexOf(QLatin1Char(' '));
        zem->sendRaw(space < 0 ? body : body.left(space), space < 0 ? QString() : body.mid(space + 1));
        return true;
    }
    try {
        if (text.startsWith(QLatin1Char('{'))) {
            QJsonObject record = parseRecord(text);
            zem->logAction(topic, record, -1);
            return true;
        }
        const QRegularExpressionMatch match = codeLine.match(text);
        if (!match.hasMatch()) {
            problem = QStringLiteral("expected a code, a JSON record or \"raw TOPIC PAYLOAD\"");
            return false;
        }
        bool ok = false;
        const int code = match.captured(1).toInt(&ok);
        if (!ok) {
            problem = QStringLiteral("\"%1\" is out of the range of action codes").arg(match.captured(1));
            return false;
        }
        if (!match.captured(2).isEmpty()) {
            QJsonObject record = parseRecord(match.captured(2));
            zem->logAction(topic, record, code);
            return true;
        }
        const int before = provider.recordsBuilt;
        zem->logActionByCode(code, topic);
        if (provider.recordsBuilt == before) {
            problem = QStringLiteral("code %1 is not in the catalogue").arg(code);
            return false;
        }
        return true;
    } catch (const Failure& failure) {
        problem = QString::fromStdString(failure.what());
        return false;
    }
}

int run(QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        throw Failure(QStringLiteral("run takes no arguments; actions come from --input or standard input"),
                      true);
    const bool registered = parser.isSet(QStringLiteral("registered"));
    if (registered && parser.isSet(QStringLiteral("collector")))
        throw Failure(QStringLiteral("--registered and --collector exclude each other"), true);
    ContextProvider provider;
    applyContext(parser, provider);
    QFile input;
    if (parser.isSet(QStringLiteral("input"))) {
        input.setFileName(parser.value(QStringLiteral("input")));
        if (!input.open(QIODevice::ReadOnly | QIODevice::Text))
            throw Failure(QStringLiteral("cannot read %1: %2").arg(input.fileName(), input.errorString()));
    } else if (!input.open(stdin, QIODevice::ReadOnly | QIODevice::Text)) {
        throw Failure(QStringLiteral("cannot read standard input"));
    }
    const QString output = parser.isSet(QStringLiteral("collector"))
                               ? parser.value(QStringLiteral("collector"))
                               : QStringLiteral("-");
    if (!registered)
        checkWritable(output);

    Library library(parser.value(QStringLiteral("library")));
    std::unique_ptr<PrivateCollector> collector;
    if (registered) {
        CLSID clsid{};
        if (FAILED(CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId.utf16()), &clsid)))
            throw Failure(
                QStringLiteral("no collector is registered under %1 (see zemctl register)").arg(progId));
    } else {
        collector = std::make_unique<PrivateCollector>(library, output, false);
    }
    IZEM* zem = library.client();
    zem->setValueProvider(&provider);
    zem->initialize(QStringLiteral("zemctl"), QStringLiteral("run"));
    if (parser.isSet(QStringLiteral("module")))
        zem->registerModule(parser.value(QStringLiteral("module")));
    const QString topic = parser.value(QStringLiteral("topic"));
    int number = 0;
    int bad = 0;
    QTextStream lines(&input);
    lines.setCodec("UTF-8");
    while (!lines.atEnd()) {
        const QString line = lines.readLine();
        ++number;
        if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char('#')))
            continue;
        QString problem;
        if (!runLine(zem, provider, topic, line, problem)) {
            err(QStringLiteral("line %1: %2; skipped").arg(number).arg(problem));
            ++bad;
        }
    }
    zem->shutdown();
    zem->setValueProvider(nullptr);
    return bad ? 1 : 0;
}

zemcom::Scope scopeOf(QCommandLineParser& parser)
{
    if (parser.isSet(QStringLiteral("user")) && parser.isSet(QStringLiteral("machine")))
        throw Failure(QStringLiteral("--user and --machine exclude each other"), true);
    return parser.isSet(QStringLiteral("machine")) ? zemcom::Scope::Machine : zemcom::Scope::User;
}

QString scopeName(zemcom::Scope scope)
{
    return scope == zemcom::Scope::User ? QStringLiteral("the user") : QStringLiteral("the machine");
}

typedef HRESULT (*DllGetClassObjectFn)(REFCLSID, REFIID, LPVOID*);

int registerCollector(QCommandLineParser& parser, const QStringList& args)
{
    if (args.size() > 1)
        throw Failure(QStringLiteral("register takes at most one LIBRARY"), true);
    const zemcom::Scope scope = scopeOf(parser);
    QString path;
    CLSID clsid = CLSID_ZEMReferenceCollector;
    if (args.isEmpty()) {
        path = Library(parser.value(QStringLiteral("library"))).collectorPath();
    } else {
        path = QFileInfo(args.first()).absoluteFilePath();
        if (!parser.isSet(QStringLiteral("clsid")))
            throw Failure(QStringLiteral("give the class id of %1 with --clsid").arg(args.first()), true);
    }
    if (parser.isSet(QStringLiteral("clsid"))) {
        const QString text = parser.value(QStringLiteral("clsid"));
        if (FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.utf16()), &clsid)))
            throw Failure(
                QStringLiteral("\"%1\" is not a class id like {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")
                    .arg(text),
                true);
    }
    // The server must load and make its class, so that a broken registration is never written.
    QLibrary server(path);
    if (!server.load())
        throw Failure(QStringLiteral("cannot load %1: %2").arg(path, server.errorString()));
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(server.resolve("DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (!getClassObject ||
        FAILED(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory))) || !factory)
        throw Failure(QStringLiteral("%1 does not serve the class %2").arg(path, zemcom::guidText(clsid)));
    factory->Release();
    if (!zemcom::registerServer(clsid, progId, path, scope))
        throw Failure(
            QStringLiteral("cannot write the registration for %1 (permission?)").arg(scopeName(scope)));
    out(QStringLiteral("registered %1 as %2 %3 for %4\n")
            .arg(path, progId, zemcom::guidText(clsid), scopeName(scope)));
    return 0;
}

int unregisterCollector(QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        throw Failure(QStringLiteral("unregister takes no arguments"), true);
    const zemcom::Scope scope = scopeOf(parser);
    const QString registered = zemcom::registeredClass(progId, scope);
    CLSID clsid{};
    if (registered.isEmpty() ||
        FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(registered.utf16()), &clsid)))
        throw Failure(
            QStringLiteral("no collector is registered under %1 for %2").arg(progId, scopeName(scope)));
    if (!zemcom::unregisterServer(clsid, progId, scope))
        throw Failure(
            QStringLiteral("cannot remove the registration for %1 (permission?)").arg(scopeName(scope)));
    out(QStringLiteral("removed %1 %2 for %3\n").arg(progId, registered, scopeName(scope)));
    return 0;
}

QList<Command> commands()
{
    const QCommandLineOption context{QStringLiteral("context"),
                                     QStringLiteral("JSON object answering the provider's keys."),
                                     QStringLiteral("FILE")};
    const QCommandLineOption set{QStringLiteral("set"),
                                 QStringLiteral("Answer KEY with VALUE (repeatable; wins over --context)."),
                                 QStringLiteral("KEY=VALUE")};
    const QCommandLineOption topic{QStringLiteral("topic"),
                                   QStringLiteral("Topic of the records (default: zemctl)."),
                                   QStringLiteral("TOPIC"), QStringLiteral("zemctl")};
    const QCommandLineOption user{QStringLiteral("user"),
                                  QStringLiteral("For the current user (the default).")};
    const QCommandLineOption machine{QStringLiteral("machine"),
                                     QStringLiteral("For every user of the machine.")};
    return {
        {QStringLiteral("catalogue"),
         QStringLiteral("[CODE...] [--find TEXT] [--json]"),
         QStringLiteral("Lists the rows of the action catalogue, as the library gives them, in code order:\n"
                        "the codes named, or all. --find keeps rows whose name or group holds TEXT."),
         {{QStringLiteral("find"), QStringLiteral("Only rows whose name or group holds TEXT."),
           QStringLiteral("TEXT")},
          {QStringLiteral("json"), QStringLiteral("Print a JSON array of {code, name, group}.")}},
         catalogue},
        {QStringLiteral("record"),
         QStringLiteral("CODE | --json OBJECT [CODE] [--mode N] [--context FILE] [--set KEY=VALUE...]"),
         QStringLiteral("Prints the payload that the library dispatches for the action with CODE, or for\n"
                        "the JSON record OBJECT (completed with CODE's catalogue fields when given)."),
         {{QStringLiteral("json"), QStringLiteral("The record to log."), QStringLiteral("OBJECT")},
          {QStringLiteral("mode"), QStringLiteral("The client's mode (4 puts SH_ before names)."),
           QStringLiteral("N")},
          context,
          set,
          topic},
         record},
        {QStringLiteral("run"),
         QStringLiteral(
             "[--collector OUTPUT | --registered] [--context FILE] [--module NAME] [--input FILE]"),
         QStringLiteral("A host run: set-up, an optional module registration, one action per input line,\n"
                        "take-down. A line is a catalogue code (1010), a code and a JSON record\n"
                        "(1010 {\"prjname\":\"x\"}), a JSON record ({...}), or \"raw TOPIC PAYLOAD\".\n"
                        "Blank lines and lines starting with # are skipped. Bad lines are reported with\n"
                        "their number and skipped; the exit status is then 1. The reference collector\n"
                        "writes each call as a JSON line to OUTPUT (default: standard output)."),
         {{QStringLiteral("collector"),
           QStringLiteral("File the reference collector appends to (- for stdout)."),
           QStringLiteral("OUTPUT")},
          {QStringLiteral("registered"),
           QStringLiteral("Use the collector registered on this machine instead.")},
          {QStringLiteral("module"), QStringLiteral("Register the module NAME after set-up."),
           QStringLiteral("NAME")},
          {QStringLiteral("input"), QStringLiteral("Read actions from FILE instead of standard input."),
           QStringLiteral("FILE")},
          context,
          set,
          topic},
         run},
        {QStringLiteral("register"),
         QStringLiteral("[--user | --machine] [LIBRARY --clsid GUID]"),
         QStringLiteral("Registers a collector library under ZEM.ZEMClient.2, as an installer would:\n"
                        "the reference collector installed with zemctl, or LIBRARY serving GUID."),
         {user,
          machine,
          {QStringLiteral("clsid"), QStringLiteral("Class id that LIBRARY serves."), QStringLiteral("GUID")}},
         registerCollector},
        {QStringLiteral("unregister"),
         QStringLiteral("[--user | --machine]"),
         QStringLiteral("Removes the registration of ZEM.ZEMClient.2 for the user or the machine."),
         {user, machine},
         unregisterCollector},
    };
}

QString overview(const QList<Command>& all)
{
    QString text = QStringLiteral(
        "Usage: zemctl COMMAND [OPTIONS]\n\nDrives the ZEM library as a host does.\n\nCommands:\n");
    for (const Command& command : all)
        text += QStringLiteral("  %1 %2\n").arg(command.name, -11).arg(command.synopsis);
    return text + QStringLiteral("\nzemctl COMMAND --help describes each.\n");
}

} // namespace
} // namespace zemctl

int main(int argc, char** argv)
{
    using namespace zemctl;
    QCoreApplication app(argc, argv);
    prepareConsole();
    const QStringList arguments = QCoreApplication::arguments();
    const QList<Command> all = commands();
    if (arguments.size() < 2 || arguments[1] == QLatin1String("--help") ||
        arguments[1] == QLatin1String("-h")) {
        out(overview(all));
        return arguments.size() < 2 ? 2 : 0;
    }
    auto command =
        std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == arguments[1]; });
    if (command == all.end()) {
        err(QStringLiteral("unknown command \"%1\"\n").arg(arguments[1]) + overview(all));
        return 2;
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(command->description);
    parser.addOptions(command->options);
    parser.addOption(libraryOption());
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("ARGS"), command->synopsis);
    QStringList commandLine = arguments;
    commandLine[0] = QStringLiteral("zemctl ") + command->name;
    commandLine.removeAt(1);
    if (!parser.parse(commandLine)) {
        err(parser.errorText() + QStringLiteral(" (see zemctl %1 --help)").arg(command->name));
        return 2;
    }
    if (parser.isSet(help)) {
        out(QStringLiteral("Usage: zemctl %1 %2\n\n%3\n\n")
                .arg(command->name, command->synopsis, command->description) +
            parser.helpText().section(QLatin1Char('\n'), 3));
        return 0;
    }
    try {
        return command->run(parser, parser.positionalArguments());
    } catch (const Failure& failure) {
        err(QString::fromStdString(failure.what()) +
            (failure.usage ? QStringLiteral(" (see zemctl %1 --help)").arg(command->name) : QString()));
        return failure.usage ? 2 : 1;
    }
}
