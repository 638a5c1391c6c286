// zemctl, run as a user runs it.
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>

#include "tests/support/harness.h"

namespace {

struct Result {
    int status;
    QString out, err;
};

Result zemctl(const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral(ZEMCTL), args);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QList<QJsonObject> jsonLines(const QString& text)
{
    QList<QJsonObject> lines;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << QJsonDocument::fromJson(line.toUtf8()).object();
    return lines;
}

} // namespace

class ZemctlTest : public ::testing::Test {
protected:
    zemtest::Sandbox sandbox;
};

TEST_F(ZemctlTest, EveryCommandHasHelp)
{
    for (const char* command : {"catalogue", "record", "run", "register", "unregister"}) {
        SCOPED_TRACE(command);
        const Result result = zemctl({QString::fromLatin1(command), QStringLiteral("--help")});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.startsWith(QStringLiteral("Usage: zemctl ") + QString::fromLatin1(command)));
        EXPECT_TRUE(result.out.contains(QStringLiteral("--library")));
    }
    EXPECT_EQ(zemctl({QStringLiteral("--help")}).status, 0);
}

TEST_F(ZemctlTest, MistakesGiveAClearMessageAndAFailingStatus)
{
    struct Case {
        QStringList args;
        int status;
        const char* message;
    } cases[] = {
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"record", "abc"}, 2, "\"abc\" is not an action code"},
        {{"record", "1235"}, 1, "code 1235 is not in the catalogue"},
        {{"record", "--json", "{bad"}, 1, "bad JSON"},
        {{"record", "--json", "[1]"}, 1, "must be a JSON object"},
        {{"record", "1010", "--context", "/nonexistent/context.json"},
         1,
         "cannot read context file /nonexistent/context.json"},
        {{"record", "1010", "--set", "novalue"}, 2, "--set takes KEY=VALUE"},
        {{"record", "1010", "--mode"}, 2, "Missing value after '--mode'"},
        {{"catalogue", "99"}, 1, "code 99 is not in the catalogue"},
        {{"run", "--collector", "/nonexistent/folder/out.jsonl"},
         1,
         "cannot write to /nonexistent/folder/out.jsonl"},
        {{"run", "--registered"}, 1, "no collector is registered under ZEM.ZEMClient.2"},
        {{"run", "--input", "/nonexistent/actions.txt"}, 1, "cannot read /nonexistent/actions.txt"},
        {{"unregister"}, 1, "no collector is registered under ZEM.ZEMClient.2 for the user"},
        {{"register", "/nonexistent/lib.so", "--clsid", "{3B8F5A7C-2D41-4E6B-9C0A-7E5D1F2A8B64}"},
         1,
         "/nonexistent/lib.so"},
        {{"register", "--clsid", "nonsense"}, 2, "\"nonsense\" is not a class id"},
        {{"record", "1010", "--library", "/nonexistent/libZEM.so"}, 1, "cannot load the ZEM library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Result result = zemctl(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.message))) << result.err.toStdString();
    }
}

TEST_F(ZemctlTest, RecordPrintsThePayloadTheLibraryDispatches)
{
    sandbox.writeFile(sandbox.path() + QStringLiteral("/context.json"), R"({"ModuleID": "GCP", "ver": 5})");
    const Result result = zemctl({QStringLiteral("record"), QStringLiteral("1010"), QStringLiteral("--mode"),
                                  QStringLiteral("4"), QStringLiteral("--context"),
                                  sandbox.path() + QStringLiteral("/context.json"), QStringLiteral("--set"),
                                  QStringLiteral("gid=a=b")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_EQ(result.out,
              QStringLiteral("{\n    \"dognum\": \"\",\n    \"fncode\": 1010,\n    \"fngroup\": \"剪切板\",\n"
                             "    \"fnname\": \"SH_粘贴\",\n    \"gid\": \"a=b\",\n    \"pcode\": \"GCP\",\n"
                             "    \"prjname\": \"\",\n    \"projectid\": \"\",\n    \"sessionid\": \"\",\n"
                             "    \"trigertime\": \"\",\n    \"ver\": \"5\",\n    \"ver2\": \"\"\n}\n"));
    const Result json = zemctl({QStringLiteral("record"), QStringLiteral("--json"),
                                QStringLiteral(R"({"fnname": "mine"})"), QStringLiteral("1001")});
    EXPECT_TRUE(json.out.contains(QStringLiteral("\"fnname\": \"新建向导\""))) << json.out.toStdString();
}

TEST_F(ZemctlTest, CatalogueListsEveryRowAndFinds)
{
    const Result all = zemctl({QStringLiteral("catalogue"), QStringLiteral("--json")});
    ASSERT_EQ(all.status, 0);
    const QJsonArray rows = QJsonDocument::fromJson(all.out.toUtf8()).array();
    EXPECT_EQ(rows.size(), 738);
    EXPECT_EQ(rows.first().toObject(), (QJsonObject{{QStringLiteral("code"), 1001},
                                                    {QStringLiteral("name"), QStringLiteral("新建向导")},
                                                    {QStringLiteral("group"), QStringLiteral("新建向导")}}));
    const Result found =
        zemctl({QStringLiteral("catalogue"), QStringLiteral("--find"), QStringLiteral("剪切板")});
    EXPECT_EQ(found.out.count(QLatin1Char('\n')), 5);
    EXPECT_TRUE(found.out.startsWith(QStringLiteral(" 1010  粘贴  [剪切板]\n")));
}

TEST_F(ZemctlTest, RunReportsBadLinesAndKeepsTheRest)
{
    const QString output = sandbox.path() + QStringLiteral("/run.jsonl");
    const Result result = zemctl({QStringLiteral("run"), QStringLiteral("--collector"), output,
                                  QStringLiteral("--module"), QStringLiteral("计价")},
                                 "1010\n\n# note\n1235\n{\"a\": 1}\n{oops\nhello\nraw t p q\n5 {\"x\": 1}\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 4: code 1235 is not in the catalogue; skipped")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 6: bad JSON")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 7: expected a code")));
#ifndef _WIN32 // the trace goes to standard error here, to the debugger output on Windows
    EXPECT_TRUE(result.err.contains(QStringLiteral("### [ZEM] (t) p q ###")));
#endif
    QStringList methods;
    for (const QJsonObject& line : jsonLines(zemtest::readAll(output)))
        methods << line.value(QStringLiteral("method")).toString() + QLatin1Char(':') +
                       line.value(QStringLiteral("topic")).toString();
    EXPECT_EQ(methods, (QStringList{"Initialize:zemctl", "Register:", "Log:zemctl", "Log:zemctl", "Log:t",
                                    "Log:zemctl"}));
}

TEST_F(ZemctlTest, RegisteredCollectorServesARegisteredRun)
{
    const Result registered = zemctl({QStringLiteral("register"), QStringLiteral("--machine")});
    ASSERT_EQ(registered.status, 0) << registered.err.toStdString();
    const QString output = sandbox.path() + QStringLiteral("/registered.jsonl");
    qputenv("ZEM_COLLECTOR_OUTPUT", QFile::encodeName(output));
    EXPECT_EQ(zemctl({QStringLiteral("run"), QStringLiteral("--registered")}, "1010\n").status, 0);
    EXPECT_EQ(jsonLines(zemtest::readAll(output)).size(), 2);
    EXPECT_EQ(zemctl({QStringLiteral("unregister"), QStringLiteral("--machine")}).status, 0);
    EXPECT_EQ(zemctl({QStringLiteral("run"), QStringLiteral("--registered")}, "1010\n").status, 1);
    qunsetenv("ZEM_COLLECTOR_OUTPUT");
}
