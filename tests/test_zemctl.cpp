// zemctl, run as a user runs it.
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QSet>

#ifndef _WIN32
#  include <fcntl.h>
#  include <spawn.h>
#  include <sys/resource.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
// Declared by hand because POSIX leaves environ out of its headers.
// ALineFarPastTheLimitIsNeverHeldWhole hands it to posix_spawn, so what qputenv set just before
// reaches the child.
extern char** environ;
#endif

#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/comserver/comserver.h"
#include "contract/IZEMCollector.h"
#include "tests/support/harness.h"

namespace {

QString progId()
{
    return QString::fromLatin1(ZEMCollectorProgId);
}

using Result = zemtest::CommandResult;

// Runs the program whose path the build gives in ZEMCTL and waits for its exit status, standard
// output and standard error. The tests go through the process, not through zemctl's functions, so
// option parsing, exit codes and output are checked as a shell would see them.
Result zemctl(const QStringList& args, const QByteArray& input = QByteArray(),
              const QString& folder = QString())
{
    return zemtest::runCommand(QStringLiteral(ZEMCTL), args, input, folder);
}

// Reads one JSON object from each line that is not empty. A line that is not a JSON object still
// adds an entry, an empty object, so the size of the list counts lines written, and a broken line
// shows up as missing fields and not as a shorter list.
QList<QJsonObject> jsonLines(const QString& text)
{
    QList<QJsonObject> lines;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << QJsonDocument::fromJson(line.toUtf8()).object();
    return lines;
}

} // namespace

// GoogleTest builds a new fixture object for each test, so each one starts with its own Sandbox.
// The tests rely on that: several begin by expecting that no collector is registered, and reuse
// names such as run.jsonl.
class ZemctlTest : public ::testing::Test {
protected:
    zemtest::Sandbox sandbox;
};

namespace {

// The commands that zemctl's overview lists.
QStringList listedCommands()
{
    // The names are taken from the help text and not from a list kept here, so a command added to
    // zemctl is covered by the help test without a change to it.
    const QString overview = zemctl({QStringLiteral("--help")}).out;
    QStringList names;
    const int start = overview.indexOf(QLatin1String("Commands:\n"));
    // mid(1) drops the heading line itself, so the loop starts at the first command.
    for (const QString& line : overview.mid(start).split(QLatin1Char('\n')).mid(1)) {
        // Command lines are indented by two spaces. The first line that is not, such as a blank
        // one, ends the list, so an indented part further down is not taken for commands.
        if (!line.startsWith(QLatin1String("  ")))
            break;
        // Trimming comes first because section would otherwise return the empty text before the
        // leading space. A line such as "  record CODE  ..." gives "record".
        names << line.trimmed().section(QLatin1Char(' '), 0, 0);
    }
    return names;
}

} // namespace

// A help option must win over the command's work. The loop asks each listed command for help; the
// steps after it show, through the status of unregister, that the help forms of register and
// unregister changed nothing.
TEST_F(ZemctlTest, EveryHelpFormOnlyPrintsHelp)
{
    const QStringList commands = listedCommands();
    // These names guard the loop below: if the overview changed its layout and the list came out
    // empty, the loop would check nothing and still pass.
    for (const char* known : {"catalogue", "record", "run", "register", "unregister", "status"})
        EXPECT_TRUE(commands.contains(QLatin1String(known))) << known;
    for (const QString& command : commands) {
        for (const char* form : {"--help", "-h", "--help-all", "-?"}) {
            SCOPED_TRACE(command.toStdString() + " " + form);
            // --machine stands before the help option, so a register or unregister that did its
            // work as well as printing help would change the machine's registration, which the
            // checks after the loop would show.
            const Result result = zemctl({command, QStringLiteral("--machine"), QString::fromLatin1(form)});
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(result.err.isEmpty()) << result.err.toStdString();
            EXPECT_TRUE(result.out.startsWith(QStringLiteral("Usage: zemctl ") + command));
            EXPECT_TRUE(result.out.contains(QStringLiteral("--library")));
            EXPECT_TRUE(result.out.endsWith(QLatin1Char('\n')));
            const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // A set drops duplicates, so equal sizes mean that no line is printed twice, for
            // instance an option described both as common and as the command's own. Blank lines
            // are skipped when splitting, since they may repeat.
            EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size())
                << result.out.toStdString();
        }
    }
    // Nothing was registered, so there is nothing to remove.
    EXPECT_EQ(zemctl({QStringLiteral("unregister"), QStringLiteral("--machine")}).status, 1);
    // A fatal check, because the next two steps prove something only if there is a registration to
    // keep.
    ASSERT_EQ(zemctl({QStringLiteral("register"), QStringLiteral("--machine")}).status, 0);
    EXPECT_EQ(
        zemctl({QStringLiteral("unregister"), QStringLiteral("--machine"), QStringLiteral("--help-all")})
            .status,
        0);
    // Status 0 here means the registration was still there, so unregister --help-all left it in
    // place. Had the help form removed it, this call would give 1, as the first unregister did.
    EXPECT_EQ(zemctl({QStringLiteral("unregister"), QStringLiteral("--machine")}).status, 0);

    for (const char* form : {"--help", "-h", "--help-all"}) {
        const Result result = zemctl({QString::fromLatin1(form)});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.startsWith(QStringLiteral("Usage: zemctl COMMAND"))) << form;
    }
}

// The version is asked of the program and of a command. Both must give the same single line and
// end there; "run --version" must not go on to read actions.
TEST_F(ZemctlTest, VersionIsTold)
{
    for (const QStringList& args : {QStringList{"--version"}, QStringList{"run", "--version"}}) {
        const Result result = zemctl(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, QStringLiteral("zemctl %1\n").arg(QStringLiteral(ZEM_VERSION)));
    }
}

// Runs each faulty command line in the table and checks its status and message. Status 2 stands
// for a command line that cannot be taken as given (unknown option, missing value, options that
// exclude each other); status 1 for one that is well formed but fails on what it names, such as a
// code that is not in the catalogue or a file that cannot be read. A new case has to keep to that
// split, as scripts can tell the two apart.
TEST_F(ZemctlTest, MistakesGiveAClearMessageAndAFailingStatus)
{
    // The message need only be part of standard error, so a case can give the telling words and
    // leave out the prefix and any text about the system's own error.
    struct Case {
        QStringList args;
        int status;
        const char* message; // %1 stands for the collector's ProgID
    } cases[] = {
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"run", "extra"}, 2, "run takes no arguments"},
        {{"status", "extra"}, 2, "status takes no arguments"},
        {{"run", "--bogus"}, 2, "Unknown option 'bogus'"},
        {{"record", "abc"}, 2, "\"abc\" is not an action code"},
        {{"record", "1235"}, 1, "code 1235 is not in the catalogue"},
        {{"record", "--json", "{bad"}, 1, "bad JSON"},
        {{"record", "--json", "[1]"}, 1, "must be a JSON object"},
        {{"record", "1010", "--context", "/nonexistent/context.json"},
         1,
         "cannot read context file /nonexistent/context.json"},
        {{"record", "1010", "--set", "novalue"}, 2, "--set takes KEY=VALUE"},
        {{"run", "--set", "novalue"}, 2, "--set takes KEY=VALUE"},
        {{"record", "1010", "--mode"}, 2, "Missing value after '--mode'"},
        {{"record", "1010", "--mode", "four"}, 2, "--mode takes a whole number"},
        {{"record"}, 2, "record takes one CODE, or --json OBJECT"},
        {{"record", "1010", "1013"}, 2, "record takes one CODE, or --json OBJECT"},
        {{"catalogue", "paste"}, 2, "\"paste\" is not an action code"},
        {{"run", "--registered", "--collector", "out.jsonl"},
         2,
         "--registered and --collector exclude each other"},
        {{"register", "--user", "--machine"}, 2, "--user and --machine exclude each other"},
        {{"unregister", "--user", "--machine"}, 2, "--user and --machine exclude each other"},
        {{"register", "a.so", "b.so"}, 2, "register takes at most one LIBRARY"},
        {{"register", "/nonexistent/lib.so"}, 2, "give the class id of /nonexistent/lib.so with --clsid"},
        {{"unregister", "extra"}, 2, "unregister takes no arguments"},
        {{"catalogue", "99"}, 1, "code 99 is not in the catalogue"},
        {{"run", "--collector", "/nonexistent/folder/out.jsonl"},
         1,
         "cannot write to /nonexistent/folder/out.jsonl"},
        {{"run", "--registered"}, 1, "no collector is registered under %1"},
        {{"run", "--input", "/nonexistent/actions.txt"}, 1, "cannot read /nonexistent/actions.txt"},
        {{"unregister"}, 1, "no collector is registered under %1 for the user"},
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
        const QString message = QString::fromUtf8(c.message);
        // arg is called only when the message has a %1, because QString::arg warns on the test's
        // own error output when there is no place to fill.
        EXPECT_TRUE(
            result.err.contains(message.contains(QLatin1String("%1")) ? message.arg(progId()) : message))
            << result.err.toStdString();
        // A failed command leaves standard output empty, so a script that pipes it on does not
        // take an error or half a result for data.
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    }
}

// Follows values from three sources into one record: the catalogue by code, the context file, and
// --set. The output is compared whole, so key names, key order, indentation and the empty text for
// keys without a value are all fixed here.
TEST_F(ZemctlTest, RecordPrintsThePayloadTheLibraryDispatches)
{
    // The context's ModuleID comes out as pcode, and the number 5 of ver as the text "5": the
    // values of the record, apart from fncode, are strings.
    sandbox.writeFile(sandbox.path() + QStringLiteral("/context.json"), R"({"ModuleID": "GCP", "ver": 5})");
    // The value "a=b" itself holds an equals sign. Only the first one separates key from value, so
    // gid must come out as "a=b" and not as "a".
    const Result result = zemctl({QStringLiteral("record"), QStringLiteral("1010"), QStringLiteral("--mode"),
                                  QStringLiteral("4"), QStringLiteral("--context"),
                                  sandbox.path() + QStringLiteral("/context.json"), QStringLiteral("--set"),
                                  QStringLiteral("gid=a=b")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    // The catalogue lists 1010 as 粘贴, as the search in CatalogueListsEveryRowAndFinds shows; run
    // with --mode 4 the record's fnname is SH_粘贴. Keys that neither the context nor --set gives,
    // such as dognum, are present with an empty text and not left out.
    EXPECT_EQ(result.out,
              QStringLiteral("{\n    \"dognum\": \"\",\n    \"fncode\": 1010,\n    \"fngroup\": \"剪切板\",\n"
                             "    \"fnname\": \"SH_粘贴\",\n    \"gid\": \"a=b\",\n    \"pcode\": \"GCP\",\n"
                             "    \"prjname\": \"\",\n    \"projectid\": \"\",\n    \"sessionid\": \"\",\n"
                             "    \"trigertime\": \"\",\n    \"ver\": \"5\",\n    \"ver2\": \"\"\n}\n"));
    // With both an object and a code, the catalogue's name for 1001 replaces the fnname given in
    // the object, so "mine" must not survive.
    const Result json = zemctl({QStringLiteral("record"), QStringLiteral("--json"),
                                QStringLiteral(R"({"fnname": "mine"})"), QStringLiteral("1001")});
    EXPECT_TRUE(json.out.contains(QStringLiteral("\"fnname\": \"新建向导\""))) << json.out.toStdString();
}

// Reads the catalogue as JSON for exact figures, then as text for the layout people see. The
// numbers are tied to the catalogue's content, so adding or removing a row means changing them
// here.
TEST_F(ZemctlTest, CatalogueListsEveryRowAndFinds)
{
    const Result all = zemctl({QStringLiteral("catalogue"), QStringLiteral("--json")});
    ASSERT_EQ(all.status, 0);
    const QJsonArray rows = QJsonDocument::fromJson(all.out.toUtf8()).array();
    EXPECT_EQ(rows.size(), 738);
    // Whole objects are compared, so an extra or renamed key in a row fails as well as a wrong
    // value.
    EXPECT_EQ(rows.first().toObject(), (QJsonObject{{QStringLiteral("code"), 1001},
                                                    {QStringLiteral("name"), QStringLiteral("新建向导")},
                                                    {QStringLiteral("group"), QStringLiteral("新建向导")}}));
    const Result found =
        zemctl({QStringLiteral("catalogue"), QStringLiteral("--find"), QStringLiteral("剪切板")});
    // One line is printed for each row found, so five line ends mean five rows. The search text is
    // a group's name and not an action's, which shows that --find looks at groups too.
    EXPECT_EQ(found.out.count(QLatin1Char('\n')), 5);
    EXPECT_TRUE(found.out.startsWith(QStringLiteral(" 1010  粘贴  [剪切板]\n")));
}

TEST_F(ZemctlTest, RunReportsBadLinesAndKeepsTheRest)
{
    const QString output = sandbox.path() + QStringLiteral("/run.jsonl");
    const Result result =
        zemctl({QStringLiteral("run"), QStringLiteral("--collector"), output, QStringLiteral("--module"),
                QStringLiteral("计价")},
               "1010\n\n# note\n1235\n{\"a\": 1}\n{oops\nhello\nraw t p q\n5 {\"x\": 1}\nraw\n"
               "raw  p\n\xff\xfe\n" +
                   QByteArray(1024 * 1024 + 1, 'x') + "\n1010 {\"y\": 2}");
    // The run took four good lines, yet its status is 1, so a caller learns that something was
    // skipped without reading the messages.
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 4: code 1235 is not in the catalogue; skipped")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 6: bad JSON")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 7: expected a code")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 9: code 5 is not in the catalogue; skipped")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 10: a raw line needs a topic")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 11: a raw line needs a topic")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 12: not valid UTF-8; skipped")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("line 13: longer than 1048576 bytes; skipped")));
#ifndef _WIN32 // the trace goes to standard error here, to the debugger output on Windows
    EXPECT_TRUE(result.err.contains(QStringLiteral("### [ZEM] (t) p q ###")));
#endif
    // Each call becomes "method:topic", in the order the collector wrote them. Initialize and the
    // Register that comes with --module go before the four Log calls, and nothing from the skipped
    // lines stands between them.
    QStringList methods;
    for (const QJsonObject& line : jsonLines(zemtest::readAll(output)))
        methods << line.value(QStringLiteral("method")).toString() + QLatin1Char(':') +
                       line.value(QStringLiteral("topic")).toString();
    EXPECT_EQ(methods, (QStringList{"Initialize:zemctl", "Register:", "Log:zemctl", "Log:zemctl", "Log:t",
                                    "Log:zemctl"}));
    EXPECT_TRUE(jsonLines(zemtest::readAll(output))
                    .last()
                    .value(QStringLiteral("payload"))
                    .toString()
                    .contains(QStringLiteral("\"y\": 2")));
}

// A comment line, indented or not, is no action; a raw payload is passed on as written,
// its spaces and tabs at either end included.
TEST_F(ZemctlTest, RunSkipsCommentsAndKeepsARawPayloadWhole)
{
    // The text after each # would be a valid action, so a reader that looked past the mark or
    // missed the indentation would add a Log call. In the raw line one space ends the topic "s",
    // and the rest up to the line end is the payload.
    const QString output = sandbox.path() + QStringLiteral("/run.jsonl");
    const Result result = zemctl({QStringLiteral("run"), QStringLiteral("--collector"), output},
                                 "# 1010\n  #{\"a\": 1}\nraw s  a  b \t\n");
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(QStringLiteral("line "))) << result.err.toStdString();
    QStringList logged;
    for (const QJsonObject& line : jsonLines(zemtest::readAll(output))) {
        // Only Log calls are looked at, as the Initialize call that opens a run is not under test.
        // The bar between topic and payload makes a leading space of the payload visible.
        if (line.value(QStringLiteral("method")).toString() == QLatin1String("Log"))
            logged << line.value(QStringLiteral("topic")).toString() + QLatin1Char('|') +
                          line.value(QStringLiteral("payload")).toString();
    }
    // Of the two spaces after "s" the first is the separator and the second belongs to the
    // payload, hence " a  b \t". The list has one entry, so neither comment line became an action.
    EXPECT_EQ(logged, QStringList{QStringLiteral("s| a  b \t")});
}

// Takes the reference collector through its life: register it, run through it, see its write
// errors reach zemctl, remove it, and find that the same run then fails. The order matters, as
// each step needs the registration the earlier ones left.
TEST_F(ZemctlTest, RegisteredCollectorServesARegisteredRun)
{
    const Result registered = zemctl({QStringLiteral("register"), QStringLiteral("--machine")});
    ASSERT_EQ(registered.status, 0) << registered.err.toStdString();
    const QString output = sandbox.path() + QStringLiteral("/registered.jsonl");
    // --registered and --collector exclude each other, so the output's name reaches the registered
    // collector through the environment, which has to be set before zemctl starts.
    qputenv("ZEM_COLLECTOR_OUTPUT", QFile::encodeName(output));
    EXPECT_EQ(zemctl({QStringLiteral("run"), QStringLiteral("--registered")}, "1010\n").status, 0);
    // One code gives two lines: the Initialize call and the Log call.
    EXPECT_EQ(jsonLines(zemtest::readAll(output)).size(), 2);
#ifndef _WIN32
    // On Linux /dev/full can be opened, but each write to it fails with "No space left on device".
    // The collector is therefore made without trouble and fails only when it writes.
    qputenv("ZEM_COLLECTOR_OUTPUT", "/dev/full");
    const Result full = zemctl({QStringLiteral("run"), QStringLiteral("--registered")}, "1010\n");
    EXPECT_EQ(full.status, 1);
    // The count covers both calls, Initialize and Log: "2 of 2 calls lost".
    EXPECT_TRUE(
        full.err.contains(QStringLiteral("zemctl: the collector could not write to /dev/full: No space left "
                                         "on device (2 of 2 calls lost)\n")))
        << full.err.toStdString();
    // The loss is told once, by zemctl. A second message from the collector itself, which would
    // carry its own prefix, must not appear beside it.
    EXPECT_FALSE(full.err.contains(QStringLiteral("ZEMCollector:")));
#endif
    EXPECT_EQ(zemctl({QStringLiteral("unregister"), QStringLiteral("--machine")}).status, 0);
    // The same run that passed above now finds no collector, which shows that unregister removed
    // what --registered looks up.
    EXPECT_EQ(zemctl({QStringLiteral("run"), QStringLiteral("--registered")}, "1010\n").status, 1);
    // Later tests in this process start their programs with the same environment, so the name must
    // not stay set, least of all as /dev/full.
    qunsetenv("ZEM_COLLECTOR_OUTPUT");
}

// A record holds text, so numbers in a context file must become text in one predictable way: the
// shortest form that reads back as the same number, and whole numbers with their digits kept.
TEST_F(ZemctlTest, ContextNumbersAnswerWithTheirShortestText)
{
    const QString context = sandbox.path() + QStringLiteral("/numbers.json");
    // 12345678901234567890 is beyond what a double holds exactly; taken through one it would lose
    // its last digits. 2.0 and 1e3 are whole and become "2" and "1000", and -0 becomes "0". ver2
    // is already a text and keeps its final zero, "0.10", where the number would have lost it.
    sandbox.writeFile(context, R"({"ModuleID": 0.1, "dognum": 1.5e300, "projectid": 12345678901234567890,
                                   "prjname": 2.0, "sessionid": -0, "gid": 1e3, "ver": -2.5e-7, "ver2": "0.10"})");
    const Result result =
        zemctl({QStringLiteral("record"), QStringLiteral("1010"), QStringLiteral("--context"), context});
    ASSERT_EQ(result.status, 0) << result.err.toStdString();
    const QJsonObject record = QJsonDocument::fromJson(result.out.toUtf8()).object();
    // ModuleID is asked for under pcode, the name it has in the record; the other keys keep their
    // names.
    const std::pair<const char*, const char*> expected[] = {
        {"pcode", "0.1"},    {"dognum", "1.5e+300"}, {"projectid", "12345678901234567890"},
        {"prjname", "2"},    {"sessionid", "0"},     {"gid", "1000"},
        {"ver", "-2.5e-07"}, {"ver2", "0.10"}};
    for (const auto& [key, text] : expected)
        EXPECT_EQ(record.value(QLatin1String(key)).toString(), QLatin1String(text)) << key;
}

// Each case is a context that has to be refused with its own reason: too large, ambiguous, or not
// a plain file. A device such as /dev/zero has no end, so it must be turned down by its kind
// before anything tries to read it whole.
TEST_F(ZemctlTest, ContextComesOnlyFromABoundedRegularFileWithoutRepeatedKeys)
{
    const QString big = sandbox.path() + QStringLiteral("/big.json");
    // The text inside the quotes is 1 MiB, and the nine characters around it bring the file to
    // 1048585 bytes. The JSON is valid, so size is the one reason to refuse it.
    sandbox.writeFile(big, "{\"a\": \"" + QByteArray(1024 * 1024, 'x') + "\"}");
    const QString repeated = sandbox.path() + QStringLiteral("/repeated.json");
    // JSON parsers commonly keep the last of two equal keys without a word, which would make "a" 3
    // here. zemctl must refuse the file instead.
    sandbox.writeFile(repeated, R"({"a": 1, "b": 2, "a": 3})");
    struct Case {
        QString file;
        const char* message;
    } cases[] = {
        {big, "is larger than 1048576 bytes"},
        {repeated, "has \"a\" more than once"},
        {sandbox.path(), "not a regular file"},
#ifndef _WIN32
        {QStringLiteral("/dev/zero"), "not a regular file"},
#endif
    };
    for (const Case& c : cases) {
        const Result result =
            zemctl({QStringLiteral("record"), QStringLiteral("1010"), QStringLiteral("--context"), c.file});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.contains(QString::fromLatin1(c.message))) << result.err.toStdString();
    }
}

#ifndef _WIN32
TEST_F(ZemctlTest, ARunFailsWhenTheCollectorCouldNotWrite)
{
    // Standard error is compared whole below, so the trace lines that would go there too are
    // turned off.
    qputenv("ZEM_TRACE", "off"); // the sandbox puts it back
    // Two actions and the Initialize call before them make three calls, which is where "3 of 3
    // calls lost" comes from. The loss is told in one message with a count, not once for each
    // call.
    const Result result = zemctl(
        {QStringLiteral("run"), QStringLiteral("--collector"), QStringLiteral("/dev/full")}, "1010\n1013\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              QStringLiteral("zemctl: the collector could not write to /dev/full: No space left on device "
                             "(3 of 3 calls lost)\n"));
}

// What zemctl prints must arrive: output that cannot be written fails the command, with one
// message that says why.
TEST_F(ZemctlTest, OutputThatCannotBeWrittenFailsTheCommand)
{
    qputenv("ZEM_TRACE", "off"); // the sandbox puts it back
    // The first five commands print the text themselves, so the message speaks of standard output.
    // run without --collector lets the collector write there, so the collector's message with its
    // count of lost calls is expected instead.
    const struct {
        QStringList args;
        const char* message;
    } cases[] = {
        {{"catalogue", "1010"}, "zemctl: cannot write to standard output: No space left on device\n"},
        {{"record", "1010"}, "zemctl: cannot write to standard output: No space left on device\n"},
        {{"--help"}, "zemctl: cannot write to standard output: No space left on device\n"},
        {{"status", "--help"}, "zemctl: cannot write to standard output: No space left on device\n"},
        {{"--version"}, "zemctl: cannot write to standard output: No space left on device\n"},
        {{"run"},
         "zemctl: the collector could not write to standard output: No space left on device (2 of 2 calls "
         "lost)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        // QProcess is used directly because standard output has to be the device /dev/full, not a
        // pipe that a helper reads.
        QProcess process;
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
        process.start(QStringLiteral(ZEMCTL), c.args);
        // The input matters only to run, which gets one action from it. Closing the write channel
        // afterwards gives run its end of input; without that it would wait for more until the
        // timeout.
        process.write("1010\n");
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(60000));
        // An exit code means something only after a normal exit, so a crash is told apart from a
        // reported failure.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 1);
        // Equality, and not a search for the words, makes sure there is exactly one message and
        // nothing else.
        EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()), QString::fromUtf8(c.message));
    }
}

// Opening a FIFO for reading waits until someone opens it for writing, and here nobody does. A
// zemctl that opened the registry file without looking at its kind would hang in both run and
// status.
TEST_F(ZemctlTest, AFifoAsHiveBlocksNothing)
{
    const QString hive = sandbox.path() + QStringLiteral("/registry/HKEY_LOCAL_MACHINE.ini");
    // mkfifo does not make missing folders, so the registry folder has to be there first.
    QDir().mkpath(sandbox.path() + QStringLiteral("/registry"));
    ASSERT_EQ(mkfifo(QFile::encodeName(hive).constData(), 0600), 0);
    const QString output = sandbox.path() + QStringLiteral("/run.jsonl");
    // A run without --registered does not depend on the registry, so it must succeed with its two
    // calls in spite of the FIFO.
    const Result run = zemctl({QStringLiteral("run"), QStringLiteral("--collector"), output}, "1010\n");
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(jsonLines(zemtest::readAll(output)).size(), 2);
    const Result status = zemctl({QStringLiteral("status")});
    // status fails because no collector can be found, and it must say that the file was passed
    // over and why, so the user does not take it for an empty registry.
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(status.err.contains(QStringLiteral("HKEY_LOCAL_MACHINE.ini ignored: not a regular file")))
        << status.err.toStdString();
}

// A line far longer than the limit is read and dropped a bounded piece at a time: zemctl's
// peak memory stays far below the line's size, and the next line is still taken. The line,
// 128 MiB of NUL bytes, is a sparse file.
TEST_F(ZemctlTest, ALineFarPastTheLimitIsNeverHeldWhole)
{
    // 134217728 bytes, 128 times the 1 MiB a line may hold, so a reader that kept the whole line
    // would stand out clearly in peak memory.
    constexpr qint64 lineBytes = qint64(128) << 20;
    const QString input = sandbox.path() + QStringLiteral("/long.txt");
    {
        // The inner scope closes the file, and so writes out its buffer, before the child opens
        // it.
        QFile file(input);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(lineBytes));
        ASSERT_TRUE(file.seek(lineBytes));
        ASSERT_EQ(file.write("\n1010\n"), 6);
    }
    const QString output = sandbox.path() + QStringLiteral("/run.jsonl");
    const QString errors = sandbox.path() + QStringLiteral("/errors.txt");
    const QByteArray program = QByteArrayLiteral(ZEMCTL), outputName = QFile::encodeName(output),
                     inputName = QFile::encodeName(input), errorsName = QFile::encodeName(errors);
    // posix_spawn takes the program's path as it stands, without a search of PATH, and needs the
    // null at the end of the list. The byte arrays above own the text and must outlive the call.
    const char* argv[] = {program.constData(), "run", "--collector", outputName.constData(), nullptr};
    // AddressSanitizer keeps freed blocks aside (256 MiB of them by default); a small
    // quarantine leaves the peak to what zemctl itself holds.
    const QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asanOptions + (asanOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=4");
    // Spawned and waited for here rather than through QProcess, for the child's own peak.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the long file as its standard input, so the text does not pass through this
    // process. Standard error goes to a file that is read after the child has ended; standard
    // output is left as it is, because the calls go to the --collector file.
    posix_spawn_file_actions_addopen(&actions, 0, inputName.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorsName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    // posix_spawn returns an error number directly and does not report through errno, so its
    // result is kept and checked once the cleanup is done.
    const int spawned =
        posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // qgetenv returns a null array for a variable that is not set and an empty one for a variable
    // set to nothing, so isNull restores either state. This comes before the first fatal check,
    // which would otherwise leave the changed options to later tests.
    if (asanOptions.isNull())
        qunsetenv("ASAN_OPTIONS");
    else
        qputenv("ASAN_OPTIONS", asanOptions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    rusage usage{};
    // wait4 gives the resource use of this one child. getrusage for children would give the
    // largest peak of those waited for so far, including programs that earlier tests started.
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    // WEXITSTATUS has a meaning only when the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const QString said = zemtest::readAll(errors);
    EXPECT_TRUE(said.contains(QStringLiteral("line 1: longer than 1048576 bytes; skipped")))
        << said.toStdString();
    const QList<QJsonObject> calls = jsonLines(zemtest::readAll(output));
    // Initialize and one Log. The check is fatal because the second entry is read next.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(
        calls[1].value(QStringLiteral("payload")).toString().contains(QStringLiteral("\"fncode\": 1010")));
    // The bound is 64 MiB, half the line's size. That leaves ample room for the program and its
    // libraries, yet holding the line even once would break it.
    EXPECT_LT(qint64(usage.ru_maxrss) * 1024, lineBytes / 2); // ru_maxrss is in KiB
}

// The build tree's run paths hold no empty entry, which the loader would take for the
// working folder.
TEST_F(ZemctlTest, LibrariesInTheWorkingFolderAreNotLoaded)
{
    // The folder is filled with files that bear the libraries' names but are plain text. If the
    // loader looked in the working folder, it would find these, fail on them, and the commands
    // below would not succeed.
    const QString folder = sandbox.path() + QStringLiteral("/work");
    for (const QString& name : {QStringLiteral("libQt5Core.so.5"), QStringLiteral("libZEM.so.1"),
                                QStringLiteral("libzemwinapi.so.1"), QStringLiteral("libVRNCommon.so.1"),
                                QStringLiteral("libZEMCollector.so"), zemtest::serviceFileName()})
        sandbox.writeFile(folder + QLatin1Char('/') + name, "not a library");
    // Help shows that the program itself starts in that folder. The run after it goes further and
    // has to deliver its two calls, so the libraries it uses must have been found elsewhere.
    EXPECT_EQ(zemctl({QStringLiteral("--help")}, QByteArray(), folder).status, 0);
    const Result run = zemctl({QStringLiteral("run")}, "1010\n", folder);
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(jsonLines(run.out).size(), 2);
}
#endif

// Takes status through four states in turn: nothing registered, a ZEM library that cannot be
// loaded, a registration whose library is gone, and a working collector. Only the last gives
// status 0, so scripts can use the exit code as the answer.
TEST_F(ZemctlTest, StatusTellsWhetherTheCollectorIsUsable)
{
    const Result nothing = zemctl({QStringLiteral("status")});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_TRUE(nothing.out.contains(
        QStringLiteral("collector for the user: none registered under %1\n").arg(progId())));
    EXPECT_TRUE(nothing.out.contains(
        QStringLiteral("collector for the machine: none registered under %1\n").arg(progId())));
    EXPECT_TRUE(nothing.out.contains(
        QStringLiteral("collector: not usable: no class is registered under %1").arg(progId())));
    EXPECT_TRUE(nothing.out.contains(QStringLiteral(
        "; \"zemctl register\" registers the reference collector for this user, \"zemctl register "
        "--machine\" for every user of the machine\n")))
        << nothing.out.toStdString();
    // The service library is looked for beside the ZEM library. When that one does not load there
    // is no folder to search, so status says "not looked for" and not "not found".
    const Result noLibrary = zemctl({QStringLiteral("status"), QStringLiteral("--library"),
                                     sandbox.path() + QStringLiteral("/none/") + zemtest::zemFileName()});
    EXPECT_EQ(noLibrary.status, 1);
    EXPECT_TRUE(noLibrary.out.contains(
        QStringLiteral("service library: not looked for: cannot load the ZEM library")));

    // A class id made up for this test. In text the first three fields are followed by the eight
    // bytes split two and six, which gives the {5A1D3C7E-0B2F-4C9A-8E61-2D4F7A9013B5} expected
    // below.
    const CLSID missing = {0x5A1D3C7E, 0x0B2F, 0x4C9A, {0x8E, 0x61, 0x2D, 0x4F, 0x7A, 0x90, 0x13, 0xB5}};
    const QString missingLibrary = sandbox.path() + QStringLiteral("/gone/") + zemtest::zemFileName();
    // Registered through ComServer directly, since "zemctl register" fails for a library that is
    // not there, as the table of mistakes shows.
    ASSERT_TRUE(ZEM::ComServer::registerServer(missing, QString::fromLatin1(ZEMCollectorProgId),
                                               missingLibrary, ZEM::ComServer::Scope::Machine));
    const Result gone = zemctl({QStringLiteral("status")});
    EXPECT_EQ(gone.status, 1);
    // The registration is shown with its class id and path even though it does not work, so the
    // user can see which library is missing. The path is in the system's own form, with
    // backslashes on Windows.
    EXPECT_TRUE(gone.out.contains(
        QStringLiteral("collector for the machine: {5A1D3C7E-0B2F-4C9A-8E61-2D4F7A9013B5} not usable; ") +
        QDir::toNativeSeparators(missingLibrary) + QStringLiteral(" does not load")))
        << gone.out.toStdString();
    EXPECT_TRUE(gone.out.contains(
        QStringLiteral("collector: not usable: {5A1D3C7E-0B2F-4C9A-8E61-2D4F7A9013B5} cannot be made")));

    // Registering again, with no unregister between, replaces the broken entry under the same
    // ProgID.
    ASSERT_EQ(zemctl({QStringLiteral("register"), QStringLiteral("--machine")}).status, 0);
    const QString reference = ZEM::ComServer::guidText(CLSID_ZEMReferenceCollector);
    const Result working = zemctl({QStringLiteral("status")});
    // Two separate answers are checked below: that the registered library loads and serves the
    // interface, and that a collector can really be made from it.
    EXPECT_EQ(working.status, 0) << working.out.toStdString();
    EXPECT_TRUE(
        working.out.contains(QStringLiteral("collector for the machine: %1 usable; ").arg(reference)));
    EXPECT_TRUE(working.out.contains(QStringLiteral("loads and serves the collector interface")));
    EXPECT_TRUE(
        working.out.contains(QStringLiteral("collector: usable: %1 makes a collector").arg(reference)));
    EXPECT_EQ(zemctl({QStringLiteral("unregister"), QStringLiteral("--machine")}).status, 0);
}

// Walks through where status looks for the service library and for the log rule, and what it says
// of each place. The tree of files grows from step to step: no rule, then one in the machine's
// folder, then a faulty and at last a valid one in the user's folder.
TEST_F(ZemctlTest, StatusTellsWhereTheRuleAndTheServiceWereLookedFor)
{
    // Copies of the library: with the service beside it, with a service lacking its factory,
    // and alone.
    const QString withService = sandbox.path() + QStringLiteral("/with"),
                  withoutFactory = sandbox.path() + QStringLiteral("/without"),
                  alone = sandbox.path() + QStringLiteral("/alone");
    // The null pointer is cast because the elements of a braced list must have one type, and a
    // bare nullptr would make a different pair. It marks the folder that gets no service.
    for (const auto& [folder, service] :
         {std::pair(withService, "testservice"), std::pair(withoutFactory, "testservice_nofactory"),
          std::pair(alone, static_cast<const char*>(nullptr))}) {
        QDir().mkpath(folder);
        // QFile::copy makes no folders and overwrites nothing, hence the mkpath before it.
        ASSERT_TRUE(
            QFile::copy(zemtest::libraryPath("ZEM"), folder + QLatin1Char('/') + zemtest::zemFileName()));
        if (service) {
            ASSERT_TRUE(QFile::copy(zemtest::libraryPath(service),
                                    folder + QLatin1Char('/') + zemtest::serviceFileName()));
        }
    }
    // Returns the output alone: no collector is registered in this test, so the exit status would
    // be a failure in each state and tell nothing about rules or services.
    const auto status = [](const QString& folder) {
        return zemctl({QStringLiteral("status"), QStringLiteral("--library"),
                       folder + QLatin1Char('/') + zemtest::zemFileName()})
            .out;
    };
    const QString userRule = zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName);

    // With no service beside the library, status names the full path it tried.
    QString out = status(alone);
    EXPECT_TRUE(out.contains(QStringLiteral("service library: not found; tried ") + alone + QLatin1Char('/') +
                             zemtest::serviceFileName() + QStringLiteral(" (no such file)")))
        << out.toStdString();
    // A service is started only when there is a log rule, and at this point there is none.
    EXPECT_TRUE(out.contains(QStringLiteral(" (not started without a log rule)\n")));

    out = status(withoutFactory);
    EXPECT_TRUE(out.contains(QStringLiteral("log rule in the user's folder: ") + userRule +
                             QStringLiteral(" not found\n")))
        << out.toStdString();
    // The machine's folder comes from a registry setting. While that is not set there is no path
    // to show, so status names the key and the value that would have to be set.
    EXPECT_TRUE(out.contains(
        QStringLiteral("log rule in the machine's folder: not looked for: %1 \"%2\" is not set")
            .arg(QLatin1String(ZEMActionLog::ruleFolderKey), QLatin1String(ZEMActionLog::ruleFolderValue))));
    // The file loads as a library but lacks the function that makes the service. Loading and
    // having the factory are told apart, so a wrong file under the right name can be recognised.
    EXPECT_TRUE(out.contains(QStringLiteral("service library: ") + withoutFactory + QLatin1Char('/') +
                             zemtest::serviceFileName() +
                             QStringLiteral(" loads but has no %1 (not started without a log rule)")
                                 .arg(QLatin1String(ZEMActionLog::factoryName))))
        << out.toStdString();

    const QString installation = sandbox.path() + QStringLiteral("/installation");
    // From here the machine's folder is known, so the answer changes from "not looked for" to the
    // path, still without a rule file in it.
    sandbox.setRuleFolderSetting(installation);
    out = status(withService);
    EXPECT_TRUE(out.contains(QStringLiteral("log rule in the machine's folder: ") +
                             zemtest::machineRulePath(installation) + QStringLiteral(" not found")))
        << out.toStdString();
    const QByteArray validRule = R"({"rules": [{"name": "x", "text": "Save", "record": {"fncode": 1165}}]})";
    sandbox.writeFile(zemtest::machineRulePath(installation), validRule);
    out = status(withService);
    EXPECT_TRUE(out.contains(zemtest::machineRulePath(installation) + QStringLiteral(" found (from ")));
    // The line must end right after the factory's name: with a rule found, the remark that the
    // service is not started is gone.
    EXPECT_TRUE(out.contains(
        QStringLiteral("service library: ") + withService + QLatin1Char('/') + zemtest::serviceFileName() +
        QStringLiteral(" loads and has %1\n").arg(QLatin1String(ZEMActionLog::factoryName))))
        << out.toStdString();

    // A rule file is read as the service would read it, and the first error shown.
    sandbox.writeFile(
        userRule,
        R"({"rules": [{"name": "x", "text": "Save", "record": {"fncode": 1165}, "colour": "red"}]})");
    // The file differs from validRule only by the key "colour", so that key is what makes it
    // invalid.
    out = status(withService);
    EXPECT_TRUE(out.contains(QStringLiteral("log rule in the user's folder: ") + userRule +
                             QStringLiteral(" found, but not valid: ")))
        << out.toStdString();
    sandbox.writeFile(userRule, validRule);
    out = status(withService);
    EXPECT_TRUE(out.contains(QStringLiteral("log rule in the user's folder: ") + userRule +
                             QStringLiteral(" found\n")))
        << out.toStdString();
    // The machine's rule file is still there and valid. That status no longer mentions it shows
    // that a valid rule of the user's ends the search.
    EXPECT_FALSE(out.contains(QStringLiteral("log rule in the machine's folder")));
}
