// zemctl report over the fixture in tests/data/report (see make-fixtures.js there): the
// same eleven actions spread over OTLP JSON lines, gzip, protobuf and zstd files, with
// duplicates across files, as a product team imports and asks about them.
#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <sqlite3.h>

#include <numeric>
#include <vector>

#ifndef _WIN32
#  include <sys/stat.h>
#endif

#include "tests/support/harness.h"

namespace {

using Result = zemtest::CommandResult;

// Takes no input text, since the report commands get their files by name on the command line.
Result zemctl(const QStringList& args)
{
    return zemtest::runCommand(QStringLiteral(ZEMCTL), args);
}

// ZEM_TEST_DATA is a string literal from the build, joined with the folder at compile time, so the
// path does not depend on the folder the tests run in.
QString fixture(const char* name)
{
    return QStringLiteral(ZEM_TEST_DATA "/report/") + QLatin1String(name);
}

// The order matters to the expected counts: a record found in several files is new in the first of
// them and "already there" in the rest. The new ones add up as 6 + 2 + 2 + 1 + 0 = 11.
const QStringList fixtureFiles{fixture("otlp-a.jsonl"), fixture("otlp-b.jsonl.gz"), fixture("otlp-c.binpb"),
                               fixture("otlp-d.jsonl.zst"), fixture("otlp-e.framed")};

// Ties the commands of a test to one database in its own sandbox: import fills it, summary reads
// it back as JSON. As the sandbox is new for each test, counts of new records start from nothing.
class ZemctlReportTest : public ::testing::Test {
protected:
    // The file does not exist until the first import makes it; a summary before that fails.
    QString db() const { return sandbox.path() + QStringLiteral("/report.db"); }
    // Returns the result unchecked, because several tests import bad files and expect status 1.
    Result import(const QStringList& files) const
    {
        return zemctl(
            QStringList{QStringLiteral("report"), QStringLiteral("import"), QStringLiteral("--db"), db()} +
            files);
    }
    // Returns the figures of the summary, narrowed by the options in filter. The status is checked
    // with EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that gives one back.
    QJsonObject summary(const QStringList& filter = {}) const
    {
        const Result result = zemctl(QStringList{QStringLiteral("report"), QStringLiteral("summary"),
                                                 QStringLiteral("--json"), QStringLiteral("--db"), db()} +
                                     filter);
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        return QJsonDocument::fromJson(result.out.toUtf8()).object();
    }
    zemtest::Sandbox sandbox;
};

// code, records, installs that used it, of 2
QJsonArray topOf(const QJsonObject& summary)
{
    // Reduces each action to a short row, code, name, group, records and adoption, so a test can
    // compare the whole table, its order included, with a JSON literal. Other fields of an action
    // are left out of the comparison.
    QJsonArray top;
    for (const QJsonValue action : summary.value(QStringLiteral("top")).toArray())
        top.append(QJsonArray{action[QStringLiteral("code")], action[QStringLiteral("name")],
                              action[QStringLiteral("group")], action[QStringLiteral("records")],
                              action[QStringLiteral("adoption")]});
    return top;
}

// Imports the five fixture files together and checks the same figures as import messages, as JSON
// and as text.
TEST_F(ZemctlReportTest, TheSummaryCountsEachRecordOnceAcrossFilesAndForms)
{
    const Result result = import(fixtureFiles);
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    // The files hold 6 + 4 + 3 + 2 + 2 = 17 records, of which 11 are new and 6 are repeats. "not
    // actions" appears only where there are some, so four of the lines end without it.
    EXPECT_EQ(result.out,
              QStringLiteral("import: %1: 6 records, 6 new, 0 already there, 1 not actions\n"
                             "import: %2: 4 records, 2 new, 2 already there\n"
                             "import: %3: 3 records, 2 new, 1 already there\n"
                             "import: %4: 2 records, 1 new, 1 already there\n"
                             "import: %5: 2 records, 0 new, 2 already there\n")
                  .arg(fixtureFiles[0], fixtureFiles[1], fixtureFiles[2], fixtureFiles[3], fixtureFiles[4]));
    const QJsonObject figures = summary();
    // Eleven and not seventeen: repeats across files and formats are counted once.
    EXPECT_EQ(figures.value(QStringLiteral("records")).toInt(), 11);
    EXPECT_EQ(figures.value(QStringLiteral("installs")).toInt(), 2);
    EXPECT_EQ(figures.value(QStringLiteral("sessions")).toInt(), 5);
    EXPECT_EQ(figures.value(QStringLiteral("days")).toInt(), 3);
    EXPECT_EQ(figures.value(QStringLiteral("firstDay")).toString(), QStringLiteral("2026-03-02"));
    EXPECT_EQ(figures.value(QStringLiteral("lastDay")).toString(), QStringLiteral("2026-03-05"));
    // Names and groups from the catalogue, not from the records (which say "n" and "g").
    EXPECT_EQ(topOf(figures),
              QJsonDocument::fromJson(R"([[1010, "粘贴", "剪切板", 5, 1], [1013, "复制", "剪切板", 2, 1],
                                          [1165, "保存", "主界面顶部的页签及通性功能", 2, 0.5],
                                          [1164, "打开", "打开", 1, 0.5]])")
                  .array());
    // A code the catalogue does not know counts in the total but has its own list. The top actions
    // add up to 5 + 2 + 2 + 1 = 10, and this one makes 11.
    EXPECT_EQ(figures.value(QStringLiteral("unknownCodes")).toArray(),
              QJsonDocument::fromJson(R"([{"code": 99999, "records": 1}])").array());

    // --top 2 shortens only the list of actions: the totals and the unknown codes stay complete.
    // The share is adoption as a percentage, 2 of 2 installs giving 100.0%.
    const Result text = zemctl({QStringLiteral("report"), QStringLiteral("summary"), QStringLiteral("--db"),
                                db(), QStringLiteral("--top"), QStringLiteral("2")});
    EXPECT_EQ(
        text.out,
        QStringLiteral("records   11\ninstalls  2\nsessions  5\ndays      3 (2026-03-02 to 2026-03-05)\n\n"
                       "top actions (records, share of installs):\n"
                       "   1010         5  100.0%  粘贴 [剪切板]\n"
                       "   1013         2  100.0%  复制 [剪切板]\n\n"
                       "codes not in the catalogue (records):\n"
                       "  99999         1\n"));
}

// Each filter must narrow records, installs, sessions and days alike, not just the record count.
// The two modules split the data cleanly: 4 + 7 records, 1 + 1 installs and 2 + 3 sessions are the
// 11, 2 and 5 of the whole.
TEST_F(ZemctlReportTest, FiltersNarrowEveryFigure)
{
    ASSERT_EQ(import(fixtureFiles).status, 0);
    struct Case {
        QStringList filter;
        // The figures expected once the filter is applied. --from and --to both include their day,
        // so the same date twice gives one day and not none.
        int records, installs, sessions, days;
        // A null pointer stands for a filter that leaves no records, so there is no first or last
        // day.
        const char* first;
        const char* last;
    } cases[] = {
        {{QStringLiteral("--module"), QStringLiteral("GCL")}, 4, 1, 2, 2, "2026-03-03", "2026-03-05"},
        {{QStringLiteral("--module"), QStringLiteral("计价")}, 7, 1, 3, 3, "2026-03-02", "2026-03-05"},
        {{QStringLiteral("--ver"), QStringLiteral("5.1.0")}, 5, 2, 3, 2, "2026-03-03", "2026-03-05"},
        {{QStringLiteral("--from"), QStringLiteral("2026-03-03"), QStringLiteral("--to"),
          QStringLiteral("2026-03-03")},
         4,
         2,
         2,
         1,
         "2026-03-03",
         "2026-03-03"},
        // 23:59:59 UTC is still the day before.
        {{QStringLiteral("--to"), QStringLiteral("2026-03-02")}, 4, 1, 1, 1, "2026-03-02", "2026-03-02"},
        {{QStringLiteral("--module"), QStringLiteral("GCL"), QStringLiteral("--ver"),
          QStringLiteral("5.0.1")},
         0,
         0,
         0,
         0,
         nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.join(QLatin1Char(' ')).toStdString());
        const QJsonObject figures = summary(c.filter);
        EXPECT_EQ(figures.value(QStringLiteral("records")).toInt(), c.records);
        EXPECT_EQ(figures.value(QStringLiteral("installs")).toInt(), c.installs);
        EXPECT_EQ(figures.value(QStringLiteral("sessions")).toInt(), c.sessions);
        EXPECT_EQ(figures.value(QStringLiteral("days")).toInt(), c.days);
        // Both days go through the same two checks, with the key's name printed when one fails.
        for (const auto& [key, day] : {std::pair{"firstDay", c.first}, std::pair{"lastDay", c.last}}) {
            const QJsonValue value = figures.value(QLatin1String(key));
            // With no records the day has to be JSON null. A key left out altogether would fail
            // here too, since an undefined QJsonValue is not null.
            EXPECT_EQ(value.isNull(), day == nullptr) << key;
            EXPECT_EQ(value.toString(), QLatin1String(day ? day : "")) << key;
        }
    }
}

// Importing the same files again must change nothing, so a team can import a whole folder each
// time without keeping track of what is new.
TEST_F(ZemctlReportTest, ASecondImportAddsNothing)
{
    ASSERT_EQ(import(fixtureFiles).status, 0);
    const QJsonObject before = summary();
    QStringList reversed = fixtureFiles;
    // The second import takes the files the other way round, so a record comes first from a
    // different file and in a different format. It must be recognised by what it is and not by
    // where it was read.
    std::reverse(reversed.begin(), reversed.end());
    const Result again = import(reversed);
    EXPECT_EQ(again.status, 0);
    // The space before the 0 keeps a figure such as "10 new" from matching. Each of the five files
    // must say so.
    EXPECT_EQ(again.out.count(QStringLiteral(" 0 new,")), 5) << again.out.toStdString();
    // Counts alone could hide a changed detail, so the whole summary is compared.
    EXPECT_EQ(summary(), before);
}

// Bad input must be told with file, line and, within a request, the record's number, and must not
// stop what follows. The files are ordered so that the good one comes last, after three with
// faults.
TEST_F(ZemctlReportTest, BadInputIsReportedByFileAndLineAndTheImportGoesOn)
{
    const QString bad = fixture("bad.jsonl"), truncated = fixture("truncated.binpb");
    const QString missing = sandbox.path() + QStringLiteral("/missing.jsonl");
    const Result result = import({bad, missing, truncated, fixture("otlp-a.jsonl")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              QStringLiteral("zemctl: %1:1: bad JSON at offset 0: unexpected text\n"
                             "zemctl: %1:2: record 1: no zem.record.id\n"
                             "zemctl: %1:2: record 2: the body is not a JSON record\n"
                             "zemctl: %1:2: record 3: the body is not a JSON record\n"
                             "zemctl: %1:2: record 4: the record has no fncode\n"
                             "zemctl: %1:3: not an ExportLogsServiceRequest (no resourceLogs)\n"
                             "zemctl: %1:6: bad JSON at offset 18: the text ends early\n"
                             "zemctl: %2 is not a regular file\n"
                             "zemctl: %3:1: the request does not decode: a length beyond the message\n")
                  .arg(bad, missing, truncated));
    // The missing file has no import line, as nothing was read from it. The good record of
    // bad.jsonl is also one of otlp-a.jsonl's, which is why that file has 5 new and 1 already
    // there.
    EXPECT_EQ(result.out, QStringLiteral("import: %1: 1 records, 1 new, 0 already there, 7 problems\n"
                                         "import: %2: 0 records, 0 new, 0 already there, 1 problems\n"
                                         "import: %3: 6 records, 5 new, 1 already there, 1 not actions\n")
                              .arg(bad, truncated, fixture("otlp-a.jsonl")));
    // 1 record from bad.jsonl and 5 from otlp-a.jsonl: what was good in a faulty file is kept.
    EXPECT_EQ(summary().value(QStringLiteral("records")).toInt(), 6);
}

// Puts a line over the limit between the two lines of a good file. The line is reported and
// skipped, and reading has to pick up at the start of the next one.
TEST_F(ZemctlReportTest, ALineTooLongToHoldIsPassedOverAndTheNextLinesRead)
{
    QFile source(fixture("otlp-a.jsonl"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = source.readAll().split('\n');
    const QString file = sandbox.path() + QStringLiteral("/long.jsonl");
    QFile long_(file);
    ASSERT_TRUE(long_.open(QIODevice::WriteOnly));
    long_.write(lines[0] + '\n');
    // Spaces between the brackets are allowed in JSON, so the long line is a well-formed request.
    // Its length is the one fault it can be reported for.
    const QByteArray block(1 << 20, ' ');
    long_.write("{\"resourceLogs\": [");
    for (int i = 0; i < 65; ++i) // past the 64 MiB a line may hold
        long_.write(block);
    // 65 blocks of 1 MiB are 68157440 bytes, above the limit of 67108864. The brackets are closed,
    // and then the second good line follows.
    long_.write("]}\n" + lines[1] + '\n');
    // zemctl opens the file by name, so what is still buffered has to be on disk first.
    long_.close();
    const Result result = import({file});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, QStringLiteral("zemctl: %1:2: a line longer than 67108864 bytes\n").arg(file));
    // The same 6 records and 1 non-action that otlp-a.jsonl gives when imported by itself: nothing
    // before or after the long line was lost, and the line adds one problem.
    EXPECT_EQ(result.out,
              QStringLiteral("import: %1: 6 records, 6 new, 0 already there, 1 not actions, 1 problems\n")
                  .arg(file));
}

// Lines of the reference collector carry no zem.record.id, yet a second reading must still find
// them already there. The Register line in the middle is read and counted as not an action.
TEST_F(ZemctlReportTest, ReferenceCollectorLinesAreCountedOnceEach)
{
    const QString lines = sandbox.path() + QStringLiteral("/collector.jsonl");
    sandbox.writeFile(
        lines,
        R"({"method":"Log","payload":"{\"fncode\":1010,\"pcode\":\"计价\",\"sessionid\":\"s\",\"ver\":\"1\"}","time":"2026-03-02T08:00:00.000Z","topic":"zemctl"}
{"method":"Register","payload":"{\"module_name\":\"abc\"}","time":"2026-03-02T08:00:00.001Z","topic":"abc"}
{"method":"Log","payload":"{\"fncode\":1013,\"pcode\":\"计价\",\"sessionid\":\"s\",\"ver\":\"1\"}","time":"2026-03-02T08:00:01.000Z","topic":"zemctl"}
)");
    // The same file is named twice in one import, so repeats must be found within a command as
    // well as between two. arg fills both places marked %1 with the path.
    EXPECT_EQ(import({lines, lines}).out,
              QStringLiteral("import: %1: 2 records, 2 new, 0 already there, 1 not actions\n"
                             "import: %1: 2 records, 0 new, 2 already there, 1 not actions\n")
                  .arg(lines));
    const QJsonObject figures = summary();
    EXPECT_EQ(figures.value(QStringLiteral("records")).toInt(), 2);
    EXPECT_EQ(figures.value(QStringLiteral("installs")).toInt(), 0); // the lines name no install
}

// A code must be a whole number an action code can hold; one beyond it is refused as the
// line's fault before it is ever turned into an int.
TEST_F(ZemctlReportTest, AnFncodeBeyondAnyActionCodeIsRefused)
{
    // The value is put into a payload that is itself a JSON text inside a JSON line. That is why a
    // code given as a string needs its quotes escaped twice here.
    const struct {
        const char* fncode;
        const char* fault; // "" where the line is an action
    } cases[] = {
        {"1010", ""},
        {"\\\"1013\\\"", ""},
        {"2147483647", ""},
        {"2147483648", "the record's fncode is beyond any action code"},
        {"9.2e18", "the record's fncode is beyond any action code"},
        {"\\\"1e400\\\"", "the record's fncode is not a whole number"},
        {"1e308", "the record's fncode is beyond any action code"},
        {"-1", "the record's fncode is not a whole number"},
        {"10.5", "the record's fncode is not a whole number"},
    };
    // The cases lie on both sides of the limit. 2147483647 is the largest int and is accepted,
    // though import does not ask whether the catalogue knows it; 2147483648 is one more. 9.2e18
    // still fits 64 bits, so a check against that width would let it pass. The text 1e400
    // overflows a double to infinity, which is no whole number, while 1e308 is finite and merely
    // too large.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fncode);
        const QString file = sandbox.path() + QStringLiteral("/code.jsonl");
        sandbox.writeFile(file, QStringLiteral(R"({"method":"Log","payload":"{\"fncode\":%1}",)"
                                               R"("time":"2026-03-02T08:00:00.000Z","topic":"t"})"
                                               "\n")
                                    .arg(QLatin1String(c.fncode))
                                    .toUtf8());
        const Result result = import({file});
        // An empty fault marks a line that is accepted: status 0 and nothing on standard error.
        if (*c.fault) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, QStringLiteral("zemctl: %1:1: %2\n").arg(file, QLatin1String(c.fault)));
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, QString());
        }
    }
}

// Reading or writing a database of a later layout could give wrong figures or spoil it, so both
// import and summary must refuse with the same message. The second half does the same for a file
// that is no database at all.
TEST_F(ZemctlReportTest, ADatabaseOfANewerSchemaIsRefused)
{
    // The import makes a proper database first, so the version number is the only thing wrong with
    // it afterwards.
    ASSERT_EQ(import({fixture("otlp-a.jsonl")}).status, 0);
    sqlite3* handle = nullptr;
    // The test opens the database through SQLite itself and raises user_version to 2, one above
    // what this zemctl reads.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(db()).constData(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before zemctl runs, so that no lock or open handle of the test gets in its way.
    sqlite3_close(handle);
    const QString message =
        QStringLiteral("zemctl: the report database %1 has schema version 2, made by a newer "
                       "zemctl; this one reads version 1 and older\n")
            .arg(db());
    // One command that would write and one that only reads.
    for (const QStringList& args : {QStringList{QStringLiteral("import"), fixture("otlp-a.jsonl")},
                                    QStringList{QStringLiteral("summary")}}) {
        const Result result =
            zemctl(QStringList{QStringLiteral("report")} + args + QStringList{QStringLiteral("--db"), db()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, message);
    }
    const QString text = sandbox.path() + QStringLiteral("/notes.txt");
    // The file must hold something: SQLite takes an empty file for a new, empty database and would
    // not complain.
    sandbox.writeFile(text, QByteArray(4096, 'x'));
    const Result notDatabase =
        zemctl({QStringLiteral("report"), QStringLiteral("summary"), QStringLiteral("--db"), text});
    EXPECT_EQ(notDatabase.status, 1);
    EXPECT_EQ(notDatabase.err,
              QStringLiteral("zemctl: not a report database %1: file is not a database\n").arg(text));
}

// Text from payloads can name customers' projects, so no form of the report may show it unless its
// key is asked for. The test looks for known pieces of such text in the text, JSON and HTML
// output.
TEST_F(ZemctlReportTest, PayloadTextIsShownOnlyForTheKeysNamed)
{
    ASSERT_EQ(import(fixtureFiles).status, 0);
    const QString page = sandbox.path() + QStringLiteral("/report.html");
    // The same database is used for the three forms, so a difference between them comes from the
    // form alone.
    const QStringList common{QStringLiteral("--db"), db()};
    const Result text = zemctl(QStringList{QStringLiteral("report"), QStringLiteral("summary")} + common);
    const Result json = zemctl(
        QStringList{QStringLiteral("report"), QStringLiteral("summary"), QStringLiteral("--json")} + common);
    const Result html =
        zemctl(QStringList{QStringLiteral("report"), QStringLiteral("html"), QStringLiteral("--out"), page} +
               common);
    // Fatal, because the page is read next; with no page the searches below would find nothing and
    // pass without having checked it.
    ASSERT_EQ(html.status, 0) << html.err.toStdString();
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(file.readAll());
    // Project names, dongle numbers, session and install ids, and other free text.
    for (const char* secret :
         {"Secret project", "D-1234", "sess-a1", "P-1", "5f0c7a4e-0000", "00000000-0000-4000"}) {
        // Short pieces of ids are searched for, so an id that is shown cut off is found as well.
        SCOPED_TRACE(secret);
        EXPECT_FALSE(text.out.contains(QLatin1String(secret)));
        EXPECT_FALSE(json.out.contains(QLatin1String(secret)));
        EXPECT_FALSE(written.contains(QLatin1String(secret)));
    }
    // The option comes with summary and not with import: the values are already in the database,
    // and naming the key brings them out.
    const QJsonObject asked = summary({QStringLiteral("--with-values"), QStringLiteral("prjname")});
    EXPECT_EQ(asked.value(QStringLiteral("values")).toObject().value(QStringLiteral("prjname")).toArray(),
              QJsonDocument::fromJson(R"([{"value": "Secret project", "records": 11}])").array());
    // Asking for prjname opens that key and no other, so the dongle number stays hidden.
    EXPECT_FALSE(QJsonDocument(asked).toJson().contains("D-1234"));
}

// Reading must work where nothing can be written (a full disk, a read-only copy): summary
// and html leave the database folder as they found it, byte for byte.
TEST_F(ZemctlReportTest, ReadingTheDatabaseWritesNothing)
{
    ASSERT_EQ(import(fixtureFiles).status, 0);
    // Describes the sandbox's top folder as one text for each file: name, hash of the content,
    // time of the last change. The time catches a file rewritten with the same bytes, and the list
    // itself a file added or removed, such as a journal. Sorting by name makes two lists
    // comparable.
    const auto state = [&] {
        QStringList files;
        for (const QFileInfo& entry : QDir(sandbox.path()).entryInfoList(QDir::Files, QDir::Name)) {
            QFile file(entry.filePath());
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            files << entry.fileName() + QLatin1Char(' ') +
                         QString::fromLatin1(
                             QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()) +
                         QLatin1Char(' ') + QString::number(entry.lastModified().toMSecsSinceEpoch());
        }
        return files;
    };
    const QStringList before = state();
    EXPECT_EQ(before.size(), 1) << before.join(QLatin1Char('\n')).toStdString(); // no journal left beside it
    // The HTML page is a file the command has to write, so it goes into a subfolder. state looks
    // only at files directly in the sandbox and therefore does not see it.
    const QString page = sandbox.path() + QStringLiteral("/page/report.html");
    // Made before the loop, so the folder is there when the html command writes to it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(page).absolutePath()));
    // The three ways of reading: text, JSON with payload values, and the HTML page.
    for (const QStringList& args : {QStringList{QStringLiteral("summary")},
                                    QStringList{QStringLiteral("summary"), QStringLiteral("--json"),
                                                QStringLiteral("--with-values"), QStringLiteral("prjname")},
                                    QStringList{QStringLiteral("html"), QStringLiteral("--out"), page}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const Result result =
            zemctl(QStringList{QStringLiteral("report")} + args + QStringList{QStringLiteral("--db"), db()});
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        // Checked after each command and not once at the end, so a failure names the command that
        // wrote.
        EXPECT_EQ(state(), before);
    }
    // SQLite by default creates a database that is not there. For a command that only reads, a
    // mistyped name must be an error instead, and leave no empty file behind.
    const Result missing = zemctl({QStringLiteral("report"), QStringLiteral("summary"),
                                   QStringLiteral("--db"), sandbox.path() + QStringLiteral("/none.db")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.startsWith(QStringLiteral("zemctl: no report database at ")))
        << missing.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(sandbox.path() + QStringLiteral("/none.db")));
}

#ifndef _WIN32
// The database holds payload values when asked to (project names): the file and the
// folders made for it are the user's alone, whatever the umask.
TEST_F(ZemctlReportTest, TheDatabaseAndItsFoldersArePrivate)
{
    // With a umask of 022 new files would usually be 0644 and new folders 0755, readable by
    // others. The stricter modes found below can then only come from zemctl itself. zemctl
    // inherits the umask from this process, and the old value is put back at the end.
    const mode_t umaskWas = ::umask(022);
    // Gives the permission bits alone; st_mode also holds the kind of file, which the mask
    // removes. EXPECT is used because a lambda that returns a value cannot contain ASSERT.
    const auto mode = [](const QString& path) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        return info.st_mode & 0777;
    };
    // The default database, in folders zemctl makes.
    const Result made = zemctl({QStringLiteral("report"), QStringLiteral("import"), fixture("otlp-a.jsonl")});
    EXPECT_EQ(made.status, 0) << made.err.toStdString();
    const QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    // Without this the paths below would start at the root of the file system and the checks would
    // look at the wrong place.
    ASSERT_FALSE(data.isEmpty());
    // The leading 0 makes it octal: read and write for the owner, nothing for others.
    EXPECT_EQ(mode(data + QStringLiteral("/Varnel/ZEM/Report/report.db")), 0600u);
    for (const char* folder : {"/Varnel", "/Varnel/ZEM", "/Varnel/ZEM/Report"})
        EXPECT_EQ(mode(data + QLatin1String(folder)), 0700u) << folder;

    // A database named on the command line: its new folders private, a folder that was there
    // kept as it was, a file that was there made private.
    const QString nested = sandbox.path() + QStringLiteral("/a/b/report.db");
    // Neither a nor b exists yet, so zemctl has to make both, and both must be private, not just
    // the inner one.
    EXPECT_EQ(zemctl({QStringLiteral("report"), QStringLiteral("import"), QStringLiteral("--db"), nested,
                      fixture("otlp-a.jsonl")})
                  .status,
              0);
    EXPECT_EQ(mode(nested), 0600u);
    EXPECT_EQ(mode(sandbox.path() + QStringLiteral("/a")), 0700u);
    EXPECT_EQ(mode(sandbox.path() + QStringLiteral("/a/b")), 0700u);
    // An empty file is a valid new database to SQLite, so the import can fill it. It is then given
    // open permissions, which zemctl has to tighten.
    sandbox.writeFile(db());
    ::chmod(QFile::encodeName(db()).constData(), 0644);
    ::chmod(QFile::encodeName(sandbox.path()).constData(), 0755);
    EXPECT_EQ(import({fixture("otlp-a.jsonl")}).status, 0);
    EXPECT_EQ(mode(db()), 0600u);
    // The folder was there before, and other things may depend on its mode, so it must stay 0755.
    // Only the file is made private.
    EXPECT_EQ(mode(sandbox.path()), 0755u);
    ::umask(umaskWas);
}
#endif

// One record of the views' fixture: an action of an install's session at a UTC time.
struct Use {
    // install becomes the service.instance.id of the request, while session, code and version go
    // into the payload as sessionid, fncode and ver.
    const char* install;
    const char* session;
    const char* time; // yyyy-mm-ddThh:mm:ssZ
    int code;
    const char* version;
};

// Three installs over three ISO weeks (2026-W10 starts on Monday 2026-03-02), one OTLP JSON
// line a record, a session's records not written in time order.
const Use viewUses[] = {
    {"A", "a1", "2026-03-02T08:02:00Z", 1165, "5.9.0"},  {"A", "a1", "2026-03-02T08:00:00Z", 1010, "5.9.0"},
    {"A", "a1", "2026-03-02T08:01:00Z", 1013, "5.9.0"},  {"B", "b1", "2026-03-03T09:00:00Z", 1010, "5.9.0"},
    {"B", "b1", "2026-03-03T09:05:00Z", 1165, "5.9.0"},  {"A", "a2", "2026-03-10T10:00:00Z", 1013, "5.9.0"},
    {"A", "a2", "2026-03-10T10:01:00Z", 1010, "5.9.0"},  {"C", "c1", "2026-03-11T23:30:00Z", 1013, "5.10.0"},
    {"B", "b2", "2026-03-16T07:00:00Z", 1010, "5.10.0"}, {"B", "b2", "2026-03-16T07:01:00Z", 1013, "5.10.0"},
    {"B", "b2", "2026-03-16T07:02:00Z", 1165, "5.10.0"},
};

// Prepares the database for the tests of the summary's views. SetUp turns viewUses into OTLP JSON
// lines in the order that order() gives and imports them; the helpers then cut tables out of the
// summary for comparison.
class ZemctlReportViewsTest : public ZemctlReportTest {
protected:
    void SetUp() override
    {
        // order() is virtual and is called from SetUp, when the object is complete. From the
        // constructor the call would reach this class's version even for the interleaved fixture.
        QByteArray lines;
        // Numbers the records, so each gets its own zem.record.id. With a repeated id a record
        // would be taken for one already there, and the counts would fall short.
        int n = 0;
        for (size_t index : order()) {
            const Use& use = viewUses[index];
            // The Z in the text makes it UTC whatever the zone of the machine. Milliseconds times
            // 1000000 give the nanoseconds that OTLP uses.
            const qint64 ns =
                QDateTime::fromString(QLatin1String(use.time), Qt::ISODate).toMSecsSinceEpoch() * 1000000;
            // The record travels as a JSON text inside the body's string value, which is why it is
            // turned into bytes first and not nested as an object.
            const QByteArray payload =
                QJsonDocument(QJsonObject{{QStringLiteral("fncode"), use.code},
                                          {QStringLiteral("pcode"), QStringLiteral("计价")},
                                          {QStringLiteral("sessionid"), QLatin1String(use.session)},
                                          {QStringLiteral("ver"), QLatin1String(use.version)}})
                    .toJson(QJsonDocument::Compact);
            // OTLP writes an attribute as a key and a typed value, not as a plain member of an
            // object.
            const auto attribute = [](const char* key, const QString& value) {
                return QJsonObject{
                    {QStringLiteral("key"), QLatin1String(key)},
                    {QStringLiteral("value"), QJsonObject{{QStringLiteral("stringValue"), value}}}};
            };
            // The time is written as a string, as OTLP's JSON form does for 64-bit integers. As a
            // JSON number it would pass through a double, which holds whole numbers exactly only
            // up to 2^53, far below nanoseconds since 1970.
            const QJsonObject record{
                {QStringLiteral("timeUnixNano"), QString::number(ns)},
                {QStringLiteral("body"),
                 QJsonObject{{QStringLiteral("stringValue"), QString::fromUtf8(payload)}}},
                {QStringLiteral("attributes"),
                 QJsonArray{attribute("zem.topic", QStringLiteral("ui")),
                            attribute("zem.method", QStringLiteral("Log")),
                            attribute("zem.record.id", QStringLiteral("id-%1").arg(++n))}}};
            // Each record gets a request of its own, because the install is named on the resource
            // and applies to every record below it.
            const QJsonObject request{
                {QStringLiteral("resourceLogs"),
                 QJsonArray{QJsonObject{
                     {QStringLiteral("resource"),
                      QJsonObject{
                          {QStringLiteral("attributes"),
                           QJsonArray{attribute("service.instance.id", QLatin1String(use.install))}}}},
                     {QStringLiteral("scopeLogs"),
                      QJsonArray{QJsonObject{{QStringLiteral("logRecords"), QJsonArray{record}}}}}}}}};
            lines += QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
        }
        const QString file = sandbox.path() + QStringLiteral("/views.jsonl");
        sandbox.writeFile(file, lines);
        const Result result = import({file});
        // A fatal failure in SetUp keeps GoogleTest from running the test itself, so no view is
        // checked against a database that was only partly filled.
        ASSERT_EQ(result.status, 0) << result.err.toStdString();
    }
    // The rows of table `name` of the summary, each as its values in the columns' order.
    QJsonArray rows(const QJsonObject& figures, const char* name, const QStringList& columns) const
    {
        QJsonArray table;
        for (const QJsonValue row : figures.value(QLatin1String(name)).toArray()) {
            QJsonArray values;
            // Only the columns named are compared, in the order given, so a test can leave aside
            // fields it is not about, such as names.
            for (const QString& column : columns)
                values.append(row[column]);
            table.append(values);
        }
        return table;
    }
    // Reads the expected table from a literal. A slip in the literal gives an empty array, which
    // then fails against any table that has rows.
    static QJsonArray json(const char* text) { return QJsonDocument::fromJson(text).array(); }
    // The order the records are written in: viewUses' own.
    virtual std::vector<size_t> order() const
    {
        // Indices into viewUses: 0, 1, 2 and so on to the last. A version in a derived class must
        // hold each index once, or the expected counts no longer fit.
        std::vector<size_t> all(std::size(viewUses));
        std::iota(all.begin(), all.end(), size_t(0));
        return all;
    }
    // a1 and b2 reach every step; a2 opens with 1013, so only its 1010 counts; b1 skips 1013.
    void checkSessions() const
    {
        // Four of the five sessions hold 1010; c1 does not. A 1013 after it is found in a1 and b2
        // only, and both go on to 1165. The share is of the sessions at the first step, so 2 of 4
        // gives 0.5. b1 also has a 1165, but it cannot count at step 3 without step 2.
        const QJsonObject figures = summary({QStringLiteral("--funnel"), QStringLiteral("1010,1013,1165")});
        EXPECT_EQ(rows(figures, "funnel",
                       {QStringLiteral("step"), QStringLiteral("code"), QStringLiteral("sessions"),
                        QStringLiteral("share")}),
                  json(R"([[1, 1010, 4, 1], [2, 1013, 2, 0.5], [3, 1165, 2, 0.5]])"));
        EXPECT_EQ(
            rows(figures, "nextActions",
                 {QStringLiteral("code"), QStringLiteral("rank"), QStringLiteral("next"),
                  QStringLiteral("count")}),
            json(R"([[1010, 1, 1013, 2], [1010, 2, 1165, 1], [1013, 1, 1165, 2], [1013, 2, 1010, 1]])"));
    }
};

// The same records with sessions interleaved, as records of several hosts arrive in one file.
class ZemctlReportInterleavedViewsTest : public ZemctlReportViewsTest {
protected:
    // Mixes a1 with b1 and a2 with c1, and writes b2's last two records the wrong way round. It is
    // a permutation of 0 to 10, so the data are the same and only their order differs.
    std::vector<size_t> order() const override { return {0, 3, 1, 4, 2, 5, 7, 6, 8, 10, 9}; }
};

// Beside records that name their install, an action only reference-collector lines (which
// name none) hold has its installs not known: no share is made of it, in JSON or in text.
TEST_F(ZemctlReportViewsTest, AnActionNoRecordOfWhichNamesAnInstallHasItsInstallsNotKnown)
{
    // Adds one action, 1022, that occurs in no record of viewUses and comes from a line without an
    // install.
    const QString lines = sandbox.path() + QStringLiteral("/collector.jsonl");
    sandbox.writeFile(
        lines,
        R"({"method":"Log","payload":"{\"fncode\":1022,\"pcode\":\"计价\",\"sessionid\":\"r\",\"ver\":\"5.0.1\"}","time":"2026-03-02T09:00:00.000Z","topic":"zemctl"}
)");
    ASSERT_EQ(import({lines}).status, 0);
    const QJsonObject figures = summary();
    bool seen = false;
    for (const QJsonValue action : figures.value(QStringLiteral("top")).toArray()) {
        // The actions from SetUp name their install; 1022 is the only one that does not.
        const bool named = action[QStringLiteral("code")].toInt() != 1022;
        SCOPED_TRACE(action[QStringLiteral("code")].toInt());
        // Null and not 0: zero would claim that no install used the action, while in fact it is
        // not known.
        EXPECT_EQ(action[QStringLiteral("installs")].isNull(), !named);
        EXPECT_EQ(action[QStringLiteral("adoption")].isDouble(), named);
        seen = seen || !named;
    }
    // Makes sure 1022 was in the list at all. Without it the loop would pass even if the action
    // had been left out.
    EXPECT_TRUE(seen);
    const Result text =
        zemctl({QStringLiteral("report"), QStringLiteral("summary"), QStringLiteral("--db"), db()});
    // The text form has a column for the share too, and must say there that it is not known
    // instead of printing a percentage.
    EXPECT_TRUE(text.out.contains(QRegularExpression(QStringLiteral("1022 +1 +not known"))))
        << text.out.toStdString();
}

// Checks the views that count installs over time, by day, by ISO week, by the week an install was
// first seen, and by version, against figures that can be worked out by hand from viewUses.
TEST_F(ZemctlReportViewsTest, ActiveInstallsAndRetentionByIsoWeek)
{
    const QJsonObject figures = summary();
    // Days without records, such as 2026-03-04, have no row.
    EXPECT_EQ(rows(figures, "activeInstallsByDay", {QStringLiteral("day"), QStringLiteral("installs")}),
              json(R"([["2026-03-02", 1], ["2026-03-03", 1], ["2026-03-10", 1], ["2026-03-11", 1],
                       ["2026-03-16", 1]])"));
    // A and B are active in W10, A and C in W11, B alone in W12. An install counts once in a week
    // however many records it has.
    EXPECT_EQ(rows(figures, "activeInstallsByWeek", {QStringLiteral("week"), QStringLiteral("installs")}),
              json(R"([["2026-W10", 2], ["2026-W11", 2], ["2026-W12", 1]])"));
    // A and B start in W10; A comes back in W11, B in W12. C starts in W11 and is not seen again.
    EXPECT_EQ(rows(figures, "retentionByWeek",
                   {QStringLiteral("cohort"), QStringLiteral("cohortInstalls"), QStringLiteral("week"),
                    QStringLiteral("weeksLater"), QStringLiteral("installs"), QStringLiteral("share")}),
              json(R"([["2026-W10", 2, "2026-W10", 0, 2, 1], ["2026-W10", 2, "2026-W11", 1, 1, 0.5],
                       ["2026-W10", 2, "2026-W12", 2, 1, 0.5],
                       ["2026-W11", 1, "2026-W11", 0, 1, 1], ["2026-W11", 1, "2026-W12", 1, 0, 0]])"));
    // Of the installs active in a week, the share on each version, in version order (5.9 before 5.10).
    EXPECT_EQ(
        rows(figures, "adoptionByVersion",
             {QStringLiteral("week"), QStringLiteral("version"), QStringLiteral("installs"),
              QStringLiteral("share")}),
        json(R"([["2026-W10", "5.9.0", 2, 1], ["2026-W11", "5.9.0", 1, 0.5], ["2026-W11", "5.10.0", 1, 0.5],
                       ["2026-W12", "5.10.0", 1, 1]])"));
}

// The sessions are written out of time order in viewUses: a1's 1165 of 08:02 comes before its 1010
// of 08:00. Taken in the order of the file, a1 would not complete the funnel.
TEST_F(ZemctlReportViewsTest, SessionsAreFollowedInTimeOrder)
{
    checkSessions();
    EXPECT_EQ(summary().value(QStringLiteral("funnel")).toArray(), QJsonArray());

    // The list has an empty item and one that is no number. That is a mistake in the command line,
    // so the status is 2.
    const Result bad = zemctl({QStringLiteral("report"), QStringLiteral("summary"), QStringLiteral("--db"),
                               db(), QStringLiteral("--funnel"), QStringLiteral("1010,,x")});
    EXPECT_EQ(bad.status, 2) << bad.err.toStdString();
    EXPECT_TRUE(bad.err.contains(QStringLiteral("--funnel takes action codes"))) << bad.err.toStdString();
}

// The same expectations must hold when records of several sessions arrive mixed, so the views may
// not rely on a session's records standing together.
TEST_F(ZemctlReportInterleavedViewsTest, SessionsAreFollowedInTimeOrder)
{
    checkSessions();
}

TEST_F(ZemctlReportViewsTest, HoursAndWeekdaysAreLocalToTheZoneAsked)
{
    // c1's record is at 23:30 UTC on Wednesday 2026-03-11: 07:30 on Thursday in Shanghai.
    const struct {
        // Without --tz the result must be the same as for UTC, whatever zone the machine is set
        // to.
        QStringList zone;
        // Weekdays count from 1 for Monday, so Wednesday is 3 and Thursday 4.
        int weekday, hour;
    } cases[] = {
        {{}, 3, 23},
        {{QStringLiteral("--tz"), QStringLiteral("UTC")}, 3, 23},
        {{QStringLiteral("--tz"), QStringLiteral("Asia/Shanghai")}, 4, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone.join(QLatin1Char(' ')).toStdString());
        const QJsonArray cells = summary(c.zone).value(QStringLiteral("hourWeekday")).toArray();
        // Every hour of the week has a cell, including those without records, so a cell can be
        // found by its position. The check is fatal because the index below relies on it.
        ASSERT_EQ(cells.size(), 7 * 24);
        qint64 total = 0;
        for (const QJsonValue cell : cells)
            total += cell[QStringLiteral("records")].toInt();
        // Moving to another zone shifts records between cells but must neither lose nor double
        // one.
        EXPECT_EQ(total, 11);
        // Cells run through the hours of Monday, then of Tuesday, and so on. Wednesday 23 h is (3
        // - 1) * 24 + 23 = 71, and Thursday 7 h is (4 - 1) * 24 + 7 = 79.
        const QJsonValue late = cells[(c.weekday - 1) * 24 + c.hour];
        EXPECT_EQ(late[QStringLiteral("weekday")].toInt(), c.weekday);
        EXPECT_EQ(late[QStringLiteral("hour")].toInt(), c.hour);
        EXPECT_EQ(late[QStringLiteral("records")].toInt(), 1);
    }
    const Result bad = zemctl({QStringLiteral("report"), QStringLiteral("summary"), QStringLiteral("--db"),
                               db(), QStringLiteral("--tz"), QStringLiteral("Mars/Olympus")});
    // An unknown zone is refused as a usage mistake and not quietly taken as UTC.
    EXPECT_EQ(bad.status, 2);
}

// Sets the two weeks from 2026-03-09 against the week from 2026-03-02. "value" belongs to the
// period chosen with --from and --to, "then" to the one named by --compare, and the change is the
// first minus the second.
TEST_F(ZemctlReportViewsTest, ComparingTwoPeriodsGivesEachFigureAndTopActionItsChange)
{
    const QJsonObject figures =
        summary({QStringLiteral("--from"), QStringLiteral("2026-03-09"), QStringLiteral("--to"),
                 QStringLiteral("2026-03-22"), QStringLiteral("--compare"),
                 QStringLiteral("2026-03-02..2026-03-08")});
    // The later period has a2, c1 and b2 with 2 + 1 + 3 = 6 records, the earlier one a1 and b1
    // with 3 + 2 = 5.
    const QJsonObject compared = figures.value(QStringLiteral("compare")).toObject();
    EXPECT_EQ(compared.value(QStringLiteral("from")).toString(), QStringLiteral("2026-03-02"));
    EXPECT_EQ(
        rows(compared, "figures",
             {QStringLiteral("figure"), QStringLiteral("value"), QStringLiteral("then"),
              QStringLiteral("change")}),
        json(R"([["records", 6, 5, 1], ["installs", 3, 2, 1], ["sessions", 3, 2, 1], ["days", 3, 2, 1]])"));
    // 1013 was used three times against once before, 1010 twice in both periods, and 1165 once
    // against twice, which gives the change of -1. The order is by records in the later period.
    EXPECT_EQ(rows(compared, "top",
                   {QStringLiteral("code"), QStringLiteral("records"), QStringLiteral("then"),
                    QStringLiteral("change")}),
              json(R"([[1013, 3, 1, 2], [1010, 2, 2, 0], [1165, 1, 2, -1]])"));
    // In CSV a negative change is a number, not text kept from a spreadsheet.
    const Result table =
        zemctl({QStringLiteral("report"), QStringLiteral("csv"), QStringLiteral("compareTop"),
                QStringLiteral("--db"), db(), QStringLiteral("--from"), QStringLiteral("2026-03-09"),
                QStringLiteral("--to"), QStringLiteral("2026-03-22"), QStringLiteral("--compare"),
                QStringLiteral("2026-03-02..2026-03-08")});
    EXPECT_EQ(table.status, 0) << table.err.toStdString();
    // The row is checked by its beginning and its end, so the name between them does not matter.
    // The last column is the change relative to the earlier count: -1 of 2 is -0.5.
    EXPECT_TRUE(table.out.contains(QStringLiteral("\r\n1165,")) &&
                table.out.contains(QStringLiteral(",1,2,-1,-0.5\r\n")))
        << table.out.toStdString();
    // A period whose end lies before its start, one date alone, and an end that is no date: all
    // three are mistakes in the command line.
    for (const char* period : {"2026-03-08..2026-03-02", "2026-03-02", "2026-03-02..x"}) {
        const Result bad =
            zemctl({QStringLiteral("report"), QStringLiteral("summary"), QStringLiteral("--db"), db(),
                    QStringLiteral("--compare"), QLatin1String(period)});
        EXPECT_EQ(bad.status, 2) << period;
    }
}

// Checks the exact CSV of two tables, then for the others that they exist and have as many rows as
// the JSON summary. The two forms are meant to show the same tables, so they are held against each
// other.
TEST_F(ZemctlReportViewsTest, EveryTableOfTheSummaryGoesToCsv)
{
    const Result funnel =
        zemctl({QStringLiteral("report"), QStringLiteral("csv"), QStringLiteral("funnel"),
                QStringLiteral("--db"), db(), QStringLiteral("--funnel"), QStringLiteral("1010,1013")});
    // Lines end in carriage return and line feed, the usual line end of CSV. The first line holds
    // the column names.
    EXPECT_EQ(funnel.status, 0) << funnel.err.toStdString();
    EXPECT_EQ(funnel.out,
              QStringLiteral("step,code,name,sessions,share\r\n1,1010,粘贴,4,1\r\n2,1013,复制,2,0.5\r\n"));
    // A file for a spreadsheet: with UTF-8's byte order mark.
    const QString file = sandbox.path() + QStringLiteral("/weeks.csv");
    EXPECT_EQ(zemctl({QStringLiteral("report"), QStringLiteral("csv"), QStringLiteral("activeInstallsByWeek"),
                      QStringLiteral("--db"), db(), QStringLiteral("--out"), file})
                  .status,
              0);
    // Read as raw bytes, so that the mark at the start and the line ends are part of the
    // comparison.
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(),
              QByteArray("\xEF\xBB\xBFweek,installs\r\n2026-W10,2\r\n2026-W11,2\r\n2026-W12,1\r\n"));
    for (const char* name : {"top", "unknownCodes", "activeInstallsByDay", "retentionByWeek", "nextActions",
                             "hourWeekday", "adoptionByVersion"}) {
        const Result table = zemctl({QStringLiteral("report"), QStringLiteral("csv"), QLatin1String(name),
                                     QStringLiteral("--db"), db()});
        EXPECT_EQ(table.status, 0) << name << table.err.toStdString();
        // The first line is the heading, so one is taken off. A table without rows still has its
        // heading and must give 0 here.
        EXPECT_EQ(table.out.count(QStringLiteral("\r\n")) - 1,
                  summary().value(QLatin1String(name)).toArray().size())
            << name;
    }
    // An unknown table is refused with the list of those that exist.
    const Result unknown = zemctl({QStringLiteral("report"), QStringLiteral("csv"), QStringLiteral("pie"),
                                   QStringLiteral("--db"), db()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.contains(QStringLiteral("csv takes one of top, unknownCodes")))
        << unknown.err.toStdString();
}

// Values and quoting: a value holding the separator and quotes keeps them, as one cell.
TEST_F(ZemctlReportTest, CsvCellsAreQuotedWhereTheyMustBe)
{
    // The project name is a, "b" with both a comma and quotes. In the file its quotes are escaped
    // twice, once for the payload and once for the line that holds it.
    const QString lines = sandbox.path() + QStringLiteral("/collector.jsonl");
    sandbox.writeFile(
        lines,
        R"({"method":"Log","payload":"{\"fncode\":1010,\"prjname\":\"a, \\\"b\\\"\",\"sessionid\":\"s\"}","time":"2026-03-02T08:00:00.000Z","topic":"zemctl"}
)");
    ASSERT_EQ(import({lines}).status, 0);
    const Result values =
        zemctl({QStringLiteral("report"), QStringLiteral("csv"), QStringLiteral("values"),
                QStringLiteral("--db"), db(), QStringLiteral("--with-values"), QStringLiteral("prjname")});
    // The cell is put in quotes because of the comma, and each quote within it is doubled. The
    // three quotes at the end are the doubled one of the value and the one that closes the cell.
    EXPECT_EQ(values.out, QStringLiteral("key,value,records\r\nprjname,\"a, \"\"b\"\"\",1\r\n"));
    // The lines name no install: no share of installs is made from them.
    const Result top = zemctl({QStringLiteral("report"), QStringLiteral("csv"), QStringLiteral("top"),
                               QStringLiteral("--db"), db()});
    // Installs and adoption are two empty cells at the end of the row, so the row still has as
    // many cells as the heading.
    EXPECT_EQ(top.out,
              QStringLiteral("code,name,group,records,installs,adoption\r\n1010,粘贴,剪切板,1,,\r\n"));
}

// A recorded value that a spreadsheet would open as a formula is written as text: a leading
// apostrophe, the cell quoted. Other text and every number (negative ones too) stay as they are.
TEST_F(ZemctlReportTest, CsvTextThatASpreadsheetWouldRunIsWrittenAsText)
{
    // Pairs a project name with the bytes its cell must have, quotes included.
    struct Case {
        const char* value;
        const char* cell;
    };
    // What counts is the first character: =, +, -, @, tab and carriage return get the apostrophe.
    // "a=b-c" and "工程-1" hold such characters further on and stay bare. "'quoted" already starts
    // with an apostrophe and gets no second one.
    const Case cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+2", "\"'+1+2\""},
        {"-1", "\"'-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tlead", "\"'\tlead\""},
        {"\rlead", "\"'\rlead\""},
        {"=1,2", "\"'=1,2\""},
        {"a=b-c", "a=b-c"},
        {"'quoted", "'quoted"},
        {"工程-1", "工程-1"},
    };
    QByteArray lines;
    for (const Case& c : cases) {
        // The lines are built with QJsonDocument, which escapes the quotes, tab and carriage
        // return in the names. The records differ only in prjname, so each value must come out
        // with a count of 1.
        const QJsonObject payload{{QStringLiteral("fncode"), 1010},
                                  {QStringLiteral("prjname"), QString::fromUtf8(c.value)},
                                  {QStringLiteral("sessionid"), QStringLiteral("s")}};
        const QJsonObject line{{QStringLiteral("method"), QStringLiteral("Log")},
                               {QStringLiteral("payload"),
                                QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact))},
                               {QStringLiteral("time"), QStringLiteral("2026-03-02T08:00:00.000Z")},
                               {QStringLiteral("topic"), QStringLiteral("zemctl")}};
        lines += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    }
    const QString file = sandbox.path() + QStringLiteral("/collector.jsonl");
    sandbox.writeFile(file, lines);
    ASSERT_EQ(import({file}).status, 0);
    const QString target = sandbox.path() + QStringLiteral("/values.csv");
    const Result values = zemctl({QStringLiteral("report"), QStringLiteral("csv"), QStringLiteral("values"),
                                  QStringLiteral("--db"), db(), QStringLiteral("--with-values"),
                                  QStringLiteral("prjname"), QStringLiteral("--out"), target});
    ASSERT_EQ(values.status, 0) << values.err.toStdString();
    // Opened without QIODevice::Text, so carriage returns are kept: one is part of a value, and
    // the others belong to the line ends searched for below.
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    // The line end before and after the row ties the search to a whole line, so a cell with
    // something added to it would not match. The order of the rows is left open.
    for (const Case& c : cases)
        EXPECT_TRUE(text.contains("\r\nprjname," + QByteArray(c.cell) + ",1\r\n")) << c.value << "\n"
                                                                                   << text.toStdString();
}

} // namespace
