// zemctl catalogue: the catalogue rows, as the library gives them.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

// Finds catalogue rows by logging: each code is dispatched under a provider that counts the
// records built, and the name and group are then read from the payloads the private collector
// received.
int catalogue(QCommandLineParser& parser, const QStringList& args)
{
    QList<int> codes;
    for (const QString& arg : args)
        codes << parseCode(arg);
    // Taken before the loop below fills codes; later it also keeps the codes of a full scan that
    // build no record from being reported as missing.
    const bool listAll = codes.isEmpty();
    if (listAll) {
        // The library is asked about every code up to 99999; only catalogue codes dispatch.
        for (int code = 1; code <= 99999; ++code)
            codes << code;
    }
    // The parser must define --library besides the options make() lists: Qt only warns and yields
    // an empty string for an option it does not know.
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
        // A changed counter means that this call built a record, so found grows in step with the
        // dispatched payloads.
        if (provider.recordsBuilt != before) {
            found << code;
        } else if (!listAll) {
            err(QStringLiteral("code %1 is not in the catalogue").arg(code));
            ++missing;
        }
    }
    // The provider is a local declared after the library, so it is destroyed first; it is detached
    // before that can happen.
    zem->setValueProvider(nullptr);
    zem->shutdown();

    const QStringList payloads = collector.loggedPayloads();
    const QString find = parser.value(QStringLiteral("find"));
    QJsonArray rows;
    QString table;
    // Payload i is paired with found[i] by position alone, so both lists must keep dispatch order;
    // the double bound stops at the shorter one.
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
        // Width 5 right-aligns the code, so 42 takes three leading spaces. Name and group go in
        // with one arg call, so a "%3" inside a name is not replaced.
        table += QStringLiteral("%1  %2  [%3]\n").arg(found[i], 5).arg(name, group);
    }
    if (parser.isSet(QStringLiteral("json")))
        out(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Indented)).trimmed() +
            QLatin1Char('\n'));
    else
        out(table);
    return missing ? 1 : 0;
}

Command make()
{
    return {
        QStringLiteral("catalogue"),
        QStringLiteral("[CODE...] [--find TEXT] [--json]"),
        QStringLiteral("Lists the rows of the action catalogue, as the library gives them, in code order:\n"
                       "the codes named, or all. --find keeps rows whose name or group holds TEXT."),
        {{QStringLiteral("find"), QStringLiteral("Only rows whose name or group holds TEXT."),
          QStringLiteral("TEXT")},
         {QStringLiteral("json"), QStringLiteral("Print a JSON array of {code, name, group}.")}},
        catalogue};
}

const Registration registration(&make);

} // namespace
} // namespace ZEM::Zemctl
