// zemctl record: the payload the library dispatches for one action.
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"
#include "tools/zemctl/runline.h"

namespace ZEM::Zemctl {
namespace {

// Logs one action through the library into a private collector and prints the payload that
// arrives. With --json the given object is logged, with the code as an addition; otherwise the
// code alone decides the record.
int record(QCommandLineParser& parser, const QStringList& args)
{
    const bool json = parser.isSet(QStringLiteral("json"));
    // Two or more words are refused, and so is an empty list unless --json supplies the record.
    if (args.size() > 1 || (args.isEmpty() && !json))
        throw Failure(QStringLiteral("record takes one CODE, or --json OBJECT (with an optional CODE)"),
                      true);
    // -1 stands for no code and is handed to logAction as such.
    const int code = args.isEmpty() ? -1 : parseCode(args.first());
    QJsonObject given;
    QString problem;
    if (json && !parseJsonObject(parser.value(QStringLiteral("json")), given, problem))
        throw Failure(problem);
    // Declared before the library, so it is destroyed after it and outlives the client that holds
    // its address.
    ContextProvider provider;
    provider.apply(parser);
    bool modeOk = true;
    // Without --mode, modeOk stays true and -1 is passed to setMode; text that is not a number is
    // a usage failure.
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
    // Detaching and shutting down come before the payloads are read, the same order as in the
    // catalogue command.
    zem->setValueProvider(nullptr);
    zem->shutdown();

    const QStringList payloads = collector.loggedPayloads();
    // No payload means that nothing was dispatched, so first() below runs on a filled list only.
    if (payloads.isEmpty())
        throw Failure(QStringLiteral("code %1 is not in the catalogue; nothing was dispatched").arg(code));
    // Written as received, with no newline added.
    out(payloads.first());
    return 0;
}

Command make()
{
    return {QStringLiteral("record"),
            QStringLiteral("CODE | --json OBJECT [CODE] [--mode N] [--context FILE] [--set KEY=VALUE...]"),
            QStringLiteral("Prints the payload that the library dispatches for the action with CODE, or for\n"
                           "the JSON record OBJECT (completed with CODE's catalogue fields when given)."),
            {{QStringLiteral("json"), QStringLiteral("The record to log."), QStringLiteral("OBJECT")},
             {QStringLiteral("mode"), QStringLiteral("The client's mode (4 puts SH_ before names)."),
              QStringLiteral("N")},
             options::context(),
             options::set(),
             options::topic()},
            record};
}

const Registration registration(&make);

} // namespace
} // namespace ZEM::Zemctl
