// zemctl report: delivered records into a database of their own, and the answers a product
// team reads from it, as a page or as text.
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSaveFile>
#include <QtCore/QTimeZone>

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

// Being set decides, not the value: an empty --db is passed on as it is and doesn't fall back to
// the default.
QString databaseFile(QCommandLineParser& parser)
{
    return parser.isSet(QStringLiteral("db")) ? parser.value(QStringLiteral("db")) : defaultDatabase();
}

// An option that isn't given reads as an empty string, which for --from and --to skips the day
// check. Module and version are passed on as typed.
Filter filterOf(QCommandLineParser& parser)
{
    Filter filter{parser.value(QStringLiteral("from")), parser.value(QStringLiteral("to")),
                  parser.value(QStringLiteral("module")), parser.value(QStringLiteral("ver"))};
    for (const QString& day : {filter.from, filter.to})
        if (!day.isEmpty() && dayNumber(day) < 0)
            throw Failure(QStringLiteral("\"%1\" is not a day (yyyy-mm-dd)").arg(day), true);
    return filter;
}

// The option's own default of 10 goes through the same check, so an absent --top needs no case
// here. 0, 1001 and "ten" are all refused.
int topOf(QCommandLineParser& parser)
{
    bool ok = false;
    const int top = parser.value(QStringLiteral("top")).toInt(&ok);
    if (!ok || top < 1 || top > 1000)
        throw Failure(QStringLiteral("--top takes a number from 1 to 1000"), true);
    return top;
}

// Reads the files one after another into one database. A file that fails, or that holds problems,
// doesn't stop the ones after it; it only turns the exit code to 1.
int import(QCommandLineParser& parser, const QStringList& files)
{
    if (files.isEmpty())
        throw Failure(QStringLiteral("import takes one or more files"), true);
    Database database(databaseFile(parser));
    bool clean = true;
    for (const QString& file : files) {
        // The counts and the listed number start afresh for each file, so the limit of listed
        // problems holds per file, not per run.
        Imported imported;
        int listed = 0;
        const QString shown = QDir::toNativeSeparators(file);
        // Handed to importFile, which reports through it while reading. It holds listed and shown
        // by reference, so it must not outlive this turn of the loop.
        const auto problem = [&](const Problem& found) {
            if (++listed > listedProblems)
                return;
            // A record number of 0 or less means the problem has no record to name, so only file
            // and line are shown.
            err(found.record > 0 ? QStringLiteral("%1:%2: record %3: %4")
                                       .arg(shown)
                                       .arg(found.line)
                                       .arg(found.record)
                                       .arg(found.message)
                                 : QStringLiteral("%1:%2: %3").arg(shown).arg(found.line).arg(found.message));
        };
        QString error;
        const bool read = importFile(database, file, problem, imported, &error);
        const FileCounts& counts = imported.counts;
        const qint64 added = imported.added;
        // A file that couldn't be read gets its error and no "import:" line, since its counts may
        // cover only part of it.
        if (!read) {
            err(error);
            clean = false;
            continue;
        }
        // With 25 problems, 20 were printed by the callback and this line tells of the other 5.
        if (counts.problems > listedProblems)
            err(QStringLiteral("%1: %2 more problems").arg(shown).arg(counts.problems - listedProblems));
        // What was already there is derived, not counted: 100 records of which 70 were added leave
        // 30.
        QString line = QStringLiteral("import: %1: %2 records, %3 new, %4 already there")
                           .arg(shown)
                           .arg(counts.records)
                           .arg(added)
                           .arg(counts.records - added);
        // Skipped entries are mentioned but leave the exit code alone; problems, just below, make
        // it 1.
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

// The keys come back in the order typed, repeats included. Callers use this before they open the
// database too, so that an empty key fails early.
QStringList valueKeys(QCommandLineParser& parser)
{
    const QStringList keys = parser.values(QStringLiteral("with-values"));
    for (const QString& key : keys)
        if (key.isEmpty())
            throw Failure(QStringLiteral("--with-values takes a payload key"), true);
    return keys;
}

// JSON numbers are held here as doubles, exact for whole numbers up to 2^53. A missing or
// non-numeric value gives 0, so callers can print a figure without testing for it.
qint64 whole(const QJsonValue& value)
{
    return qint64(value.toDouble());
}

// Takes a share, not a percentage: 0.4237 gives "42.4%".
QString percent(double share)
{
    return QString::number(share * 100, 'f', 1) + QLatin1Char('%');
}

// Turns --funnel and --tz into settings for the database's queries. An option that isn't given
// leaves its member of Views as constructed.
Views viewsOf(QCommandLineParser& parser)
{
    Views views;
    if (parser.isSet(QStringLiteral("funnel"))) {
        // The order of the steps is kept, as it is what the funnel measures. Spaces around a code
        // are trimmed, so "101, 102" gives 101 and 102, while "101,,102" fails on its empty middle
        // piece.
        for (const QString& step : parser.value(QStringLiteral("funnel")).split(QLatin1Char(','))) {
            bool ok = false;
            const int code = step.trimmed().toInt(&ok);
            if (!ok || code < 0)
                throw Failure(QStringLiteral("--funnel takes action codes separated by commas, not \"%1\"")
                                  .arg(parser.value(QStringLiteral("funnel"))),
                              true);
            views.funnel << code;
        }
    }
    if (parser.isSet(QStringLiteral("tz"))) {
        const QString name = parser.value(QStringLiteral("tz"));
        // An unknown name gives an invalid QTimeZone rather than an error, hence the test before
        // it is stored.
        const QTimeZone zone(name.toUtf8());
        if (!zone.isValid())
            throw Failure(
                QStringLiteral("--tz: \"%1\" is not a time zone (for example Asia/Shanghai or UTC+08:00)")
                    .arg(name),
                true);
        views.zone = zone;
    }
    return views;
}

// The summary, with the comparison period's figures when --compare FROM..TO is given.
QJsonObject summaryOf(QCommandLineParser& parser, Database& database)
{
    // Shared by summary and csv, so both show the same figures for the same options.
    const Filter filter = filterOf(parser);
    const int top = topOf(parser);
    QJsonObject figures = database.summary(filter, top, valueKeys(parser), viewsOf(parser));
    if (parser.isSet(QStringLiteral("compare"))) {
        const QString period = parser.value(QStringLiteral("compare"));
        const QStringList ends = period.split(QStringLiteral(".."));
        // A copy of the main filter, so the comparison keeps its module and version and differs in
        // its days alone.
        Filter then = filter;
        if (ends.size() == 2) {
            then.from = ends[0];
            then.to = ends[1];
        }
        // The count of ends is tested first: "a..b..c" splits into three and leaves the copied
        // days in place, which could pass the other tests. A period of one day, with both ends
        // equal, is allowed.
        if (ends.size() != 2 || dayNumber(then.from) < 0 || dayNumber(then.to) < 0 ||
            dayNumber(then.from) > dayNumber(then.to))
            throw Failure(
                QStringLiteral("--compare takes a period FROM..TO (yyyy-mm-dd..yyyy-mm-dd), not \"%1\"")
                    .arg(period),
                true);
        // The finished figures are an input of the comparison, so this must follow the summary
        // call. The "compare" entry exists only when the option was given, and the text and csv
        // outputs rely on that.
        figures.insert(QStringLiteral("compare"), database.compare(figures, then, top));
    }
    return figures;
}

int summary(QCommandLineParser& parser)
{
    // Read here as well as in summaryOf, because the text below lists values key by key in this
    // order, and an empty key then fails before the database is opened.
    const QStringList keys = valueKeys(parser);
    const QString file = databaseFile(parser);
    Database database(file, Database::Access::Read);
    const QJsonObject figures = summaryOf(parser, database);
    // JSON carries the whole summary object, while the text below shows only part of it.
    if (parser.isSet(QStringLiteral("json"))) {
        out(QString::fromUtf8(QJsonDocument(figures).toJson(QJsonDocument::Indented)));
        return 0;
    }
    const auto number = [&](const char* key) {
        return QString::number(whole(figures.value(QLatin1String(key))));
    };
    QString text = QStringLiteral("records   %1\ninstalls  %2\nsessions  %3\ndays      %4")
                       .arg(number("records"), number("installs"), number("sessions"), number("days"));
    // Without any day there is no first or last one to name, so the range is left out.
    if (whole(figures.value(QStringLiteral("days"))) > 0)
        text += QStringLiteral(" (%1 to %2)")
                    .arg(figures.value(QStringLiteral("firstDay")).toString(),
                         figures.value(QStringLiteral("lastDay")).toString());
    text += QStringLiteral("\n\ntop actions (records, share of installs):\n");
    for (const QJsonValue value : figures.value(QStringLiteral("top")).toArray()) {
        const QJsonObject action = value.toObject();
        // Numbers are padded to fixed widths to line up. Adoption may be something other than a
        // number, which is shown as "not known" and not as 0%. Name and group go in through one
        // call, which replaces both in a single pass, so a "%5" inside a name stays as it is.
        text += QStringLiteral("  %1  %2  %3  %4 [%5]\n")
                    .arg(action.value(QStringLiteral("code")).toInt(), 5)
                    .arg(whole(action.value(QStringLiteral("records"))), 8)
                    .arg(action.value(QStringLiteral("adoption")).isDouble()
                             ? percent(action.value(QStringLiteral("adoption")).toDouble())
                             : QStringLiteral("not known"),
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
    // Without --compare the entry is missing, toObject gives an empty object and the whole section
    // is left out.
    const QJsonObject compared = figures.value(QStringLiteral("compare")).toObject();
    if (!compared.isEmpty()) {
        // Only the plus has to be added, as a negative number brings its own sign: 12 gives "+12",
        // -3 gives "-3" and 0 stays "0".
        const auto signedNumber = [](double value) {
            return (value > 0 ? QStringLiteral("+") : QString()) + QString::number(qint64(value));
        };
        // A null change gives no text at all, not a zero. Otherwise the share is turned into a
        // signed percentage: 0.125 gives " (+12.5%)".
        const auto relative = [](const QJsonValue& value) {
            return value.isNull() ? QString()
                                  : QStringLiteral(" (%1%2%)")
                                        .arg(value.toDouble() > 0 ? QStringLiteral("+") : QString())
                                        .arg(value.toDouble() * 100, 0, 'f', 1);
        };
        text += QStringLiteral("\ncompared with %1 to %2 (now, then, change):\n")
                    .arg(compared.value(QStringLiteral("from")).toString(),
                         compared.value(QStringLiteral("to")).toString());
        for (const QJsonValue value : compared.value(QStringLiteral("figures")).toArray()) {
            const QJsonObject row = value.toObject();
            // The negative width pads on the right, so the figure names line up on the left and
            // the numbers on the right.
            text += QStringLiteral("  %1  %2  %3  %4%5\n")
                        .arg(row.value(QStringLiteral("figure")).toString(), -8)
                        .arg(whole(row.value(QStringLiteral("value"))), 8)
                        .arg(whole(row.value(QStringLiteral("then"))), 8)
                        .arg(signedNumber(row.value(QStringLiteral("change")).toDouble()))
                        .arg(relative(row.value(QStringLiteral("relative"))));
        }
        for (const QJsonValue value : compared.value(QStringLiteral("top")).toArray()) {
            const QJsonObject row = value.toObject();
            // The code takes 8 places here, not 5 as in the list above, to stand in the same
            // column as the figure names. The name is filled in last, so a "%" and digit in it
            // can't be taken for a later placeholder.
            text += QStringLiteral("  %1  %2  %3  %4%5  %6\n")
                        .arg(row.value(QStringLiteral("code")).toInt(), 8)
                        .arg(whole(row.value(QStringLiteral("records"))), 8)
                        .arg(whole(row.value(QStringLiteral("then"))), 8)
                        .arg(signedNumber(row.value(QStringLiteral("change")).toDouble()))
                        .arg(relative(row.value(QStringLiteral("relative"))))
                        .arg(row.value(QStringLiteral("name")).toString());
        }
    }
    const QJsonObject values = figures.value(QStringLiteral("values")).toObject();
    // Goes by the keys as typed, not by the object's own sorted order. A key with no values still
    // gets its heading, which shows that it was looked for.
    for (const QString& key : keys) {
        text += QStringLiteral("\nvalues of %1 (records):\n").arg(key);
        for (const QJsonValue value : values.value(key).toArray())
            text += QStringLiteral("  %1  %2\n")
                        .arg(whole(value.toObject().value(QStringLiteral("records"))), 8)
                        .arg(value.toObject().value(QStringLiteral("value")).toString());
    }
    // Names and recorded values are in the text by now, so one call to printable covers them all.
    // Add new sections above it.
    out(printable(text));
    return 0;
}

// The summary's tables, each a list of flat rows, and their columns in order.
struct CsvTable {
    // The NAME typed after csv. Except for "values" and the two compare tables, it is also the key
    // of the rows in the summary object, so the two must change together.
    const char* name;
    // Serves twice: written as the header line as it stands, and split at the commas into the keys
    // looked up in each row. A column that doesn't match a row's key comes out empty, without an
    // error.
    const char* columns;
};
// A new table whose rows lie directly under its name in the summary needs only an entry here. A
// name starting with "compare" is treated apart by csvRows and by the check in csv.
const CsvTable csvTables[] = {
    {"top", "code,name,group,records,installs,adoption"},
    {"unknownCodes", "code,records"},
    {"activeInstallsByDay", "day,installs"},
    {"activeInstallsByWeek", "week,installs"},
    {"retentionByWeek", "cohort,cohortInstalls,week,weeksLater,installs,share"},
    {"funnel", "step,code,name,sessions,share"},
    {"nextActions", "code,name,rank,next,nextName,count"},
    {"hourWeekday", "weekday,hour,records"},
    {"adoptionByVersion", "week,version,installs,share"},
    {"values", "key,value,records"},
    {"compareFigures", "figure,value,then,change,relative"},
    {"compareTop", "code,name,records,then,change,relative"},
};

// Gives one finished cell, quoted only where needed. Null and missing values make an empty cell,
// so an unknown share can be told from 0. Values that are neither number nor string also come out
// empty, as toString gives no text for them.
QByteArray csvCell(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return QByteArray();
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Whole numbers are written in full, since 12 significant digits would turn 1234567890123
        // into 1.23456789012e+12. Fractions such as shares keep up to 12 digits.
        return number == double(qint64(number)) ? QByteArray::number(qint64(number))
                                                : QByteArray::number(number, 'g', 12);
    }
    QByteArray text = value.toString().toUtf8();
    // Text that a spreadsheet would take for a formula (a name or a recorded value such as
    // "=HYPERLINK(…)", "+1", "-1", "@SUM(…)") is written as text: a leading apostrophe, the cell
    // quoted. Numbers are written above and stay numbers, negative ones included.
    const bool formula = !text.isEmpty() && QByteArray("=+-@\t\r").contains(text.at(0));
    // This branch goes on to the quoting below whatever else the text holds, so the string "-1"
    // becomes "'-1" inside quotes. Other text returns early unless it has a comma, quote or line
    // break.
    if (formula)
        text.prepend('\'');
    else if (!text.contains(',') && !text.contains('"') && !text.contains('\n') && !text.contains('\r'))
        return text;
    // Quotes inside the cell must be doubled before the outer ones are added: a"b becomes "a""b".
    text.replace('"', "\"\"");
    return '"' + text + '"';
}

// The rows of table `name` of a summary.
QJsonArray csvRows(const QJsonObject& figures, const QString& name)
{
    // The summary keeps values grouped by key, so they are flattened here: under key "k", a row
    // with value "a" and records 3 becomes one with key "k", value "a" and records 3. Keys come in
    // the object's sorted order.
    if (name == QLatin1String("values")) {
        QJsonArray rows;
        const QJsonObject values = figures.value(QStringLiteral("values")).toObject();
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            for (const QJsonValue value : it.value().toArray()) {
                QJsonObject row = value.toObject();
                row.insert(QStringLiteral("key"), it.key());
                rows.append(row);
            }
        return rows;
    }
    // Both compare tables lie one level down, inside the "compare" object, under "top" and
    // "figures".
    if (name.startsWith(QLatin1String("compare")))
        return figures.value(QStringLiteral("compare"))
            .toObject()
            .value(name == QLatin1String("compareTop") ? QStringLiteral("top") : QStringLiteral("figures"))
            .toArray();
    // A table missing from the summary gives an empty array, and csv then writes the header line
    // alone.
    return figures.value(name).toArray();
}

// Checks the name and the options it needs, builds the same summary as the summary command, then
// writes one table of it to standard output or to --out.
int csv(QCommandLineParser& parser, const QString& name)
{
    const CsvTable* table = nullptr;
    QStringList names;
    // Runs to the end even after a match, because the error below lists every name.
    for (const CsvTable& candidate : csvTables) {
        names << QLatin1String(candidate.name);
        if (name == QLatin1String(candidate.name))
            table = &candidate;
    }
    if (!table)
        throw Failure(QStringLiteral("csv takes one of %1").arg(names.join(QStringLiteral(", "))), true);
    // These tables need an option of their own. Without it the result would be a bare header that
    // looks like a period with no data, so it is refused before the database is opened.
    if (name == QLatin1String("values") && !parser.isSet(QStringLiteral("with-values")))
        throw Failure(QStringLiteral("csv values takes --with-values KEY"), true);
    if (name.startsWith(QLatin1String("compare")) && !parser.isSet(QStringLiteral("compare")))
        throw Failure(QStringLiteral("csv %1 takes --compare FROM..TO").arg(name), true);
    Database database(databaseFile(parser), Database::Access::Read);
    const QJsonObject figures = summaryOf(parser, database);
    const QList<QByteArray> columns = QByteArray(table->columns).split(',');
    QByteArray text = QByteArray(table->columns) + "\r\n";
    for (const QJsonValue value : csvRows(figures, name)) {
        const QJsonObject row = value.toObject();
        // The table's columns drive the loop, not the row's members, so each line has as many
        // cells as the header even when a row lacks some of them.
        for (int i = 0; i < columns.size(); ++i) {
            if (i > 0)
                text += ',';
            text += csvCell(row.value(QLatin1String(columns[i])));
        }
        text += "\r\n";
    }
    const QString target = parser.value(QStringLiteral("out"));
    if (target.isEmpty()) {
        out(QString::fromUtf8(text));
        return 0;
    }
    // A file starts with UTF-8's byte order mark, by which spreadsheets know Chinese text.
    QSaveFile file(target);
    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failure
    // leaves an earlier file of that name as it was. Unlike the failures about options, this one
    // is thrown without the second argument.
    if (!file.open(QIODevice::WriteOnly) || file.write("\xEF\xBB\xBF" + text) < 0 || !file.commit())
        throw Failure(
            QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(target), file.errorString()));
    return 0;
}

// Checks all that can be checked without data first, then has the database gather the page's data
// and wraps it with reportPage into one file.
int html(QCommandLineParser& parser)
{
    const Filter filter = filterOf(parser);
    const int top = topOf(parser);
    const QStringList keys = valueKeys(parser);
    const QString target = parser.value(QStringLiteral("out"));
    if (target.isEmpty())
        throw Failure(QStringLiteral("html takes --out FILE"), true);
    // Tested before the database is opened, so the costly gathering of data isn't done for a page
    // that can't be built.
    if (!hasChartLibrary())
        reportPage(QByteArray()); // says why
    const QString file = databaseFile(parser);
    Database database(file, Database::Access::Read);
    // Tells the reader of the page how it was made. Only the database's file name goes in, not its
    // folder: /data/report.db is shown as report.db.
    const QJsonObject about{{QStringLiteral("filter"), QJsonObject{{QStringLiteral("from"), filter.from},
                                                                   {QStringLiteral("to"), filter.to},
                                                                   {QStringLiteral("module"), filter.module},
                                                                   {QStringLiteral("ver"), filter.version}}},
                            {QStringLiteral("madeBy"), QStringLiteral("zemctl " ZEM_VERSION_STRING)},
                            {QStringLiteral("source"), QFileInfo(file).fileName()}};
    Views views = viewsOf(parser);
    // viewsOf knows only the options. The budget concerns the page alone, so it is set here,
    // before pageData uses it.
    views.pageDataBudget = pageDataBudget();
    const QByteArray data = database.pageData(filter, top, keys, about, views);
    QSaveFile page(target);
    // The page is built after the file is opened. If reportPage throws, QSaveFile goes away
    // without a commit and the target stays untouched.
    if (!page.open(QIODevice::WriteOnly) || page.write(reportPage(data)) < 0 || !page.commit())
        throw Failure(
            QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(target), page.errorString()));
    out(QStringLiteral("report: %1\n").arg(QDir::toNativeSeparators(QFileInfo(target).absoluteFilePath())));
    return 0;
}

// The first argument picks the action. import takes all that follows as files, while the others
// demand an exact count, so a stray argument is refused and not ignored.
int reportCommand(QCommandLineParser& parser, const QStringList& args)
{
    // value(0) gives an empty string for an empty list, so a bare "report" reaches the failure at
    // the end, where args[0] would be out of range.
    const QString what = args.value(0);
    if (what == QLatin1String("import"))
        return import(parser, args.mid(1));
    if (what == QLatin1String("summary") && args.size() == 1)
        return summary(parser);
    if (what == QLatin1String("html") && args.size() == 1)
        return html(parser);
    if (what == QLatin1String("csv") && args.size() == 2)
        return csv(parser, args[1]);
    throw Failure(QStringLiteral("report takes import FILE..., summary, csv NAME or html --out FILE"), true);
}

Command make()
{
    // Defaults given here are part of the parsing: "10" for top is what topOf reads when the
    // option is absent. The others have none and read as empty, which filterOf, csv and html take
    // as not given.
    return {QStringLiteral("report"),
            QStringLiteral(
                "import FILE... | summary [--json] | csv NAME [--out FILE] | html --out FILE  [--db FILE] "
                "[filters]"),
            QStringLiteral(
                "Delivered records and what they tell. import adds the actions of OTLP files (JSON lines,\n"
                "protobuf, gzip or zstd) and reference collector lines to the database, each record once;\n"
                "summary prints the headline figures and top actions (--json: with every view); csv writes\n"
                "one table of the summary (top, activeInstallsByDay, retentionByWeek, funnel, ...) as CSV;\n"
                "html writes one self-contained page with charts and its own filters.\n"
                "Counts only: no payload text unless --with-values KEY."),
            {{QStringLiteral("db"),
              QStringLiteral("The database (default: report.db in the user's data folder)."),
              QStringLiteral("FILE")},
             {QStringLiteral("out"),
              QStringLiteral("html: the page to write; csv: the file (default: standard output)."),
              QStringLiteral("FILE")},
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
             {QStringLiteral("funnel"),
              QStringLiteral("The funnel's steps: how many sessions reach each, in order."),
              QStringLiteral("CODE,CODE,...")},
             {QStringLiteral("tz"),
              QStringLiteral("The time zone of hourWeekday's hours and weekdays (default UTC)."),
              QStringLiteral("ZONE")},
             {QStringLiteral("compare"),
              QStringLiteral("Also the headline figures and top actions of this period, with the change."),
              QStringLiteral("FROM..TO")},
             {QStringLiteral("with-values"),
              QStringLiteral("Also count the values of payload KEY (repeatable); shows them."),
              QStringLiteral("KEY")}},
            reportCommand};
}

// Constructed during static initialisation, which hands make over before main runs. No other code
// here refers to make or reportCommand by name, so removing this object would drop the command
// without a compile error.
const Registration registration(&make);

} // namespace
} // namespace ZEM::Zemctl
