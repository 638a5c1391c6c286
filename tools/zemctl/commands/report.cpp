// zemctl report: delivered records into a database of their own, and the answers a product
// team reads from it, as a page or as text.
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSaveFile>

#include "ZEMVersion.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"
#include "tools/zemctl/report/html.h"
#include "tools/zemctl/report/store.h"

namespace ZEM::Zemctl {
namespace {

using namespace report;

// Problems listed a file; the rest are counted.
constexpr int listedProblems = 20;

QString databaseFile(QCommandLineParser& parser)
{
    return parser.isSet(QStringLiteral("db")) ? parser.value(QStringLiteral("db")) : defaultDatabase();
}

Filter filterOf(QCommandLineParser& parser)
{
    Filter filter{parser.value(QStringLiteral("from")), parser.value(QStringLiteral("to")),
                  parser.value(QStringLiteral("module")), parser.value(QStringLiteral("ver"))};
    for (const QString& day : {filter.from, filter.to})
        if (!day.isEmpty() && dayNumber(day) < 0)
            throw Failure(QStringLiteral("\"%1\" is not a day (yyyy-mm-dd)").arg(day), true);
    return filter;
}

int topOf(QCommandLineParser& parser)
{
    bool ok = false;
    const int top = parser.value(QStringLiteral("top")).toInt(&ok);
    if (!ok || top < 1 || top > 1000)
        throw Failure(QStringLiteral("--top takes a number from 1 to 1000"), true);
    return top;
}

int import(QCommandLineParser& parser, const QStringList& files)
{
    if (files.isEmpty())
        throw Failure(QStringLiteral("import takes one or more files"), true);
    Database database(databaseFile(parser));
    bool clean = true;
    for (const QString& file : files) {
        Imported imported;
        int listed = 0;
        const QString shown = QDir::toNativeSeparators(file);
        const auto problem = [&](const Problem& found) {
            if (++listed > listedProblems)
                return;
            err(found.record > 0 ? QStringLiteral("%1:%2: record %3: %4")
                                       .arg(shown)
                                       .arg(found.line)
                                       .arg(found.record)
                                       .arg(found.message)
                                 : QStringLiteral("%1:%2: %3").arg(shown).arg(found.line).arg(found.message));
        };
        QString error;
        const bool read = importFile(database, file, problem, imported, error);
        const FileCounts& counts = imported.counts;
        const qint64 added = imported.added;
        if (!read) {
            err(error);
            clean = false;
            continue;
        }
        if (counts.problems > listedProblems)
            err(QStringLiteral("%1: %2 more problems").arg(shown).arg(counts.problems - listedProblems));
        QString line = QStringLiteral("import: %1: %2 records, %3 new, %4 already there")
                           .arg(shown)
                           .arg(counts.records)
                           .arg(added)
                           .arg(counts.records - added);
        if (counts.skipped)
            line += QStringLiteral(", %1 not actions").arg(counts.skipped);
        if (counts.problems) {
            line += QStringLiteral(", %1 problems").arg(counts.problems);
            clean = false;
        }
        out(line + QLatin1Char('\n'));
    }
    return clean ? 0 : 1;
}

QStringList valueKeys(QCommandLineParser& parser)
{
    const QStringList keys = parser.values(QStringLiteral("with-values"));
    for (const QString& key : keys)
        if (key.isEmpty())
            throw Failure(QStringLiteral("--with-values takes a payload key"), true);
    return keys;
}

qint64 whole(const QJsonValue& value)
{
    return qint64(value.toDouble());
}

QString percent(double share)
{
    return QString::number(share * 100, 'f', 1) + QLatin1Char('%');
}

int summary(QCommandLineParser& parser)
{
    const Filter filter = filterOf(parser);
    const int top = topOf(parser);
    const QStringList keys = valueKeys(parser);
    const QString file = databaseFile(parser);
    Database database(file, Database::Access::Read);
    const QJsonObject figures = database.summary(filter, top, keys);
    if (parser.isSet(QStringLiteral("json"))) {
        out(QString::fromUtf8(QJsonDocument(figures).toJson(QJsonDocument::Indented)));
        return 0;
    }
    const auto number = [&](const char* key) {
        return QString::number(whole(figures.value(QLatin1String(key))));
    };
    QString text = QStringLiteral("records   %1\ninstalls  %2\nsessions  %3\ndays      %4")
                       .arg(number("records"), number("installs"), number("sessions"), number("days"));
    if (whole(figures.value(QStringLiteral("days"))) > 0)
        text += QStringLiteral(" (%1 to %2)")
                    .arg(figures.value(QStringLiteral("firstDay")).toString(),
                         figures.value(QStringLiteral("lastDay")).toString());
    text += QStringLiteral("\n\ntop actions (records, share of installs):\n");
    for (const QJsonValue value : figures.value(QStringLiteral("top")).toArray()) {
        const QJsonObject action = value.toObject();
        text += QStringLiteral("  %1  %2  %3  %4 [%5]\n")
                    .arg(action.value(QStringLiteral("code")).toInt(), 5)
                    .arg(whole(action.value(QStringLiteral("records"))), 8)
                    .arg(whole(figures.value(QStringLiteral("installs"))) > 0
                             ? percent(action.value(QStringLiteral("adoption")).toDouble())
                             : QStringLiteral("-"),
                         6)
                    .arg(action.value(QStringLiteral("name")).toString(),
                         action.value(QStringLiteral("group")).toString());
    }
    const QJsonArray unknown = figures.value(QStringLiteral("unknownCodes")).toArray();
    if (!unknown.isEmpty()) {
        text += QStringLiteral("\ncodes not in the catalogue (records):\n");
        for (const QJsonValue value : unknown)
            text += QStringLiteral("  %1  %2\n")
                        .arg(value.toObject().value(QStringLiteral("code")).toInt(), 5)
                        .arg(whole(value.toObject().value(QStringLiteral("records"))), 8);
    }
    const QJsonObject values = figures.value(QStringLiteral("values")).toObject();
    for (const QString& key : keys) {
        text += QStringLiteral("\nvalues of %1 (records):\n").arg(key);
        for (const QJsonValue value : values.value(key).toArray())
            text += QStringLiteral("  %1  %2\n")
                        .arg(whole(value.toObject().value(QStringLiteral("records"))), 8)
                        .arg(value.toObject().value(QStringLiteral("value")).toString());
    }
    out(text);
    return 0;
}

int html(QCommandLineParser& parser)
{
    const Filter filter = filterOf(parser);
    const int top = topOf(parser);
    const QStringList keys = valueKeys(parser);
    const QString target = parser.value(QStringLiteral("out"));
    if (target.isEmpty())
        throw Failure(QStringLiteral("html takes --out FILE"), true);
    if (!hasChartLibrary())
        reportPage(QByteArray()); // says why
    const QString file = databaseFile(parser);
    Database database(file, Database::Access::Read);
    const QJsonObject about{{QStringLiteral("filter"), QJsonObject{{QStringLiteral("from"), filter.from},
                                                                   {QStringLiteral("to"), filter.to},
                                                                   {QStringLiteral("module"), filter.module},
                                                                   {QStringLiteral("ver"), filter.version}}},
                            {QStringLiteral("madeBy"), QStringLiteral("zemctl " ZEM_VERSION_STRING)},
                            {QStringLiteral("source"), QFileInfo(file).fileName()}};
    const QByteArray data = database.pageData(filter, top, keys, about);
    QSaveFile page(target);
    if (!page.open(QIODevice::WriteOnly) || page.write(reportPage(data)) < 0 || !page.commit())
        throw Failure(
            QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(target), page.errorString()));
    out(QStringLiteral("report: %1\n").arg(QDir::toNativeSeparators(QFileInfo(target).absoluteFilePath())));
    return 0;
}

int reportCommand(QCommandLineParser& parser, const QStringList& args)
{
    const QString what = args.value(0);
    if (what == QLatin1String("import"))
        return import(parser, args.mid(1));
    if (what == QLatin1String("summary") && args.size() == 1)
        return summary(parser);
    if (what == QLatin1String("html") && args.size() == 1)
        return html(parser);
    throw Failure(QStringLiteral("report takes import FILE..., summary or html --out FILE"), true);
}

Command make()
{
    return {QStringLiteral("report"),
            QStringLiteral("import FILE... | summary [--json] | html --out FILE  [--db FILE] [filters]"),
            QStringLiteral(
                "Delivered records and what they tell. import adds the actions of OTLP files (JSON lines,\n"
                "protobuf, gzip or zstd) and reference collector lines to the database, each record once;\n"
                "summary prints the headline figures and top actions; html writes one self-contained page\n"
                "with charts and its own filters. Counts only: no payload text unless --with-values KEY."),
            {{QStringLiteral("db"),
              QStringLiteral("The database (default: report.db in the user's data folder)."),
              QStringLiteral("FILE")},
             {QStringLiteral("out"), QStringLiteral("html: the page to write."), QStringLiteral("FILE")},
             {QStringLiteral("json"), QStringLiteral("summary as a JSON object.")},
             {QStringLiteral("from"), QStringLiteral("Only records from this day on (UTC)."),
              QStringLiteral("YYYY-MM-DD")},
             {QStringLiteral("to"), QStringLiteral("Only records up to this day (UTC)."),
              QStringLiteral("YYYY-MM-DD")},
             {QStringLiteral("module"), QStringLiteral("Only records of this module (pcode)."),
              QStringLiteral("PCODE")},
             {QStringLiteral("ver"), QStringLiteral("Only records of this version (ver)."),
              QStringLiteral("VER")},
             {QStringLiteral("top"), QStringLiteral("How many top actions (default 10)."),
              QStringLiteral("N"), QStringLiteral("10")},
             {QStringLiteral("with-values"),
              QStringLiteral("Also count the values of payload KEY (repeatable); shows them."),
              QStringLiteral("KEY")}},
            reportCommand};
}

const Registration registration(&make);

} // namespace
} // namespace ZEM::Zemctl
