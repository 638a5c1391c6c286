// zemctl rules check and explain, run as a rule author runs them.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using Result = zemtest::CommandResult;

// ZEMCTL has to be a string literal supplied by the build, because QStringLiteral works only on a
// literal. Status, standard output and standard error come back together, so one run can be
// checked on all three.
Result zemctl(const QStringList& args)
{
    return zemtest::runCommand(QStringLiteral(ZEMCTL), args);
}

// The first rule has a name and takes the document's topic; the second has neither, so it is
// listed by its position as #2 and carries a topic of its own.
const QByteArray rules = R"({"topic": "ui", "rules": [
  {"name": "open", "event": "triggered", "path": "*/actionOpen", "record": {"fncode": 1164}},
  {"class": "QAbstractButton", "text": "计算", "topic": "buttons", "record": {"fncode": 1097, "label": "${text}"}}]})";

// gtest builds a new fixture for each test, so no test sees the files another one wrote.
class ZemctlRulesTest : public ::testing::Test {
protected:
    // Returns the full path, because zemctl's messages repeat the path they were given and the
    // expectations are built from it.
    QString file(const char* name, const QByteArray& content)
    {
        const QString path = sandbox.path() + QLatin1Char('/') + QLatin1String(name);
        sandbox.writeFile(path, content);
        return path;
    }
    zemtest::Sandbox sandbox;
};

TEST_F(ZemctlRulesTest, CheckPrintsTheRules)
{
    const QString path = file("rules.json", rules);
    const Result result = zemctl({QStringLiteral("rules"), QStringLiteral("check"), path});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    // The placeholder ${text} is printed as written: check has no action to fill it from.
    // Discovery reads off for a file that does not mention it.
    EXPECT_EQ(result.out,
              path +
                  QStringLiteral(": 2 rules, topic \"ui\", discovery off\n"
                                 "  open: event \"triggered\" path \"*/actionOpen\" -> ui {\"fncode\":1164}\n"
                                 "  #2: class \"QAbstractButton\" text \"计算\" -> buttons "
                                 "{\"fncode\":1097,\"label\":\"${text}\"}\n"));
}

TEST_F(ZemctlRulesTest, CheckRefusesABadFileWithTheFieldAndFails)
{
    // Errors count rules from 0, so the only rule is rules[0], while the listing above counts from
    // 1.
    const QString path = file("bad.json", R"({"rules": [{"path": "a", "recrd": {}}]})");
    const Result result = zemctl({QStringLiteral("rules"), QStringLiteral("check"), path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, QStringLiteral("zemctl: %1: rules[0]: unknown field \"recrd\"\n").arg(path));
    EXPECT_TRUE(result.out.isEmpty());
}

TEST_F(ZemctlRulesTest, ExplainSortsLoggedActionsByTheFirstRuleThatTakesThem)
{
    const QString path = file("rules.json", rules);
    // Five lines, one of each sort: a rule error that is passed over in silence, two seen actions,
    // a line that is not JSON, and an entry of kind action, which is explained like a seen one.
    const QString log = file("UserActivityLogRule.log", R"({"kind":"rule-error","file":"x","message":"m"}
{"kind":"seen","event":"triggered","path":"W/menuFile/actionOpen","class":"QAction","inherits":["QObject"],"text":"Open...","shortcut":"Ctrl+O","trigger":"menu"}
{"kind":"seen","event":"clicked","path":"W/central/calc","class":"QPushButton","inherits":["QAbstractButton","QWidget","QObject"],"text":"计算","shortcut":"","trigger":"mouse"}
not json
{"kind":"action","event":"clicked","path":"W/central/other","class":"QPushButton","inherits":["QAbstractButton"],"text":"Other","shortcut":"","trigger":"keyboard"}
)");
    const Result result = zemctl({QStringLiteral("rules"), QStringLiteral("explain"), path, log});
    // One skipped line is enough for status 1, although the rest of the log is still explained in
    // full.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, QStringLiteral("zemctl: %1 line 4: not a logged action; skipped\n").arg(log));
    // Both clicked buttons are QPushButtons that reach the second rule's QAbstractButton through
    // their inherits list. Only the one with the text 计算 is taken; the one with the text Other
    // ends under no rule.
    EXPECT_EQ(result.out, QStringLiteral("open: 1 action\n"
                                         "    triggered W/menuFile/actionOpen \"Open...\" (menu)\n"
                                         "#2: 1 action\n"
                                         "    clicked W/central/calc \"计算\" (mouse)\n"
                                         "no rule: 1 action\n"
                                         "    clicked W/central/other \"Other\" (keyboard)\n"));
}

// A widget named in a logged path by its buddy label is taken by a rule that names it by its
// class and number, as the service takes it.
TEST_F(ZemctlRulesTest, ExplainMatchesALabelledWidgetByItsNumberToo)
{
    const QString path = file("rules.json", R"({"rules": [
      {"name": "labelled", "path": "W/[QLineEdit=Name:]", "record": {"fncode": 1}},
      {"name": "numbered", "path": "W/[QLineEdit#2]", "record": {"fncode": 2}}]})");
    // Mail fits no label rule but its indexedPath is number 2; Name fits the label rule and has no
    // indexedPath; Note is number 3, which neither rule names.
    const QString log = file(
        "log.jsonl",
        R"({"kind":"seen","event":"editingFinished","path":"W/[QLineEdit=Mail:]","indexedPath":"W/[QLineEdit#2]","class":"QLineEdit","text":"","trigger":"keyboard"}
{"kind":"seen","event":"editingFinished","path":"W/[QLineEdit=Name:]","class":"QLineEdit","text":"","trigger":"keyboard"}
{"kind":"seen","event":"editingFinished","path":"W/[QLineEdit=Note:]","indexedPath":"W/[QLineEdit#3]","class":"QLineEdit","text":"","trigger":"keyboard"}
)");
    const Result result = zemctl({QStringLiteral("rules"), QStringLiteral("explain"), path, log});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    // Groups follow the order of the rules, not of the log: Mail is logged first but printed
    // second. The path shown is the labelled one even where the number made the match.
    EXPECT_EQ(result.out, QStringLiteral("labelled: 1 action\n"
                                         "    editingFinished W/[QLineEdit=Name:] \"\" (keyboard)\n"
                                         "numbered: 1 action\n"
                                         "    editingFinished W/[QLineEdit=Mail:] \"\" (keyboard)\n"
                                         "no rule: 1 action\n"
                                         "    editingFinished W/[QLineEdit=Note:] \"\" (keyboard)\n"));
}

// The log file is read only when it is a regular file, and a line past 1 MiB is skipped
// without being held; the lines after it are still explained.
TEST_F(ZemctlRulesTest, ExplainReadsOnlyARegularLogWithBoundedLines)
{
    const QString path = file("rules.json", rules);
    // The first line is 1048577 bytes without its line feed, one more than the limit of 1048576
    // that the message names.
    const QString longLine =
        file("long.log",
             QByteArray(1024 * 1024 + 1, 'x') + "\n" +
                 R"({"kind":"seen","event":"triggered","path":"W/actionOpen","text":"Open","trigger":"menu"})"
                 "\n");
    const Result result = zemctl({QStringLiteral("rules"), QStringLiteral("explain"), path, longLine});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              QStringLiteral("zemctl: %1 line 1: longer than 1048576 bytes; skipped\n").arg(longLine));
    // The record after the long line has no class or shortcut, and the rule open still takes it,
    // since that rule asks only for an event and a path.
    EXPECT_TRUE(result.out.startsWith(QStringLiteral("open: 1 action\n"))) << result.out.toStdString();

    // The sandbox folder exists but is no file, so the refusal must come from the kind of the path
    // and not from its absence.
    QStringList notFiles{sandbox.path()};
#ifndef _WIN32
    // This device never ends and never yields a line feed, so a reader that opened it would not
    // come back.
    notFiles << QStringLiteral("/dev/zero");
#endif
    for (const QString& log : notFiles) {
        SCOPED_TRACE(log.toStdString());
        const Result refused = zemctl({QStringLiteral("rules"), QStringLiteral("explain"), path, log});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, QStringLiteral("zemctl: %1: not a regular file\n").arg(log));
    }
}

TEST_F(ZemctlRulesTest, AMistakeInTheCommandLineIsStatusTwo)
{
    // In turn: no verb, check without a file, explain without a log, and an unknown verb. Status 2
    // keeps these apart from status 1, which the tests above expect for bad input.
    for (const QStringList& args :
         {QStringList{QStringLiteral("rules")}, QStringList{QStringLiteral("rules"), QStringLiteral("check")},
          QStringList{QStringLiteral("rules"), QStringLiteral("explain"), QStringLiteral("x")},
          QStringList{QStringLiteral("rules"), QStringLiteral("lint"), QStringLiteral("x")}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(zemctl(args).status, 2);
    }
}

} // namespace
