// zemctl forwarder and zemctl register --forwarder, run as an administrator runs them.
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include "peers/comserver/comserver.h"
#include "contract/IZEMCollector.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/config.h"
#include "peers/forwarder/store.h"
#include "platform/registry.h"
#include "tests/forwarder/receiver.h"
#include "tests/forwarder/records.h"
#include "tests/support/harness.h"

using namespace ZEM::Forwarder;

namespace {

using Result = zemtest::CommandResult;

// TearDown clears these names after each test, since the tests change the environment of their own
// process and a leftover value would reach the next test's zemctl. A variable that is not listed
// here has to be unset by the test that sets it, as is done with OTEL_SDK_DISABLED.
const char* const forwarderVariables[] = {"ZEM_FORWARDER_DATA", "OTEL_EXPORTER_OTLP_ENDPOINT",
                                          "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_PROTOCOL",
                                          "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL"};

} // namespace

// GoogleTest builds a new fixture for each test, so each starts with its own sandbox and receiver.
// Settings reach zemctl through the environment of this process, and records and consent pass from
// one zemctl run to the next through the store in folder(). The tests also open that store
// directly, to prepare a state or to check what zemctl left behind.
class ForwarderZemctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Members are built before SetUp runs, so the sandbox path and the receiver's port are
        // already known. The variable must name the same folder that seed() opens, or zemctl would
        // look at a different store from the one the test fills.
        qputenv("ZEM_FORWARDER_DATA", QFile::encodeName(folder()));
        qputenv("OTEL_EXPORTER_OTLP_ENDPOINT",
                QStringLiteral("http://127.0.0.1:%1").arg(receiver.port()).toUtf8());
    }
    void TearDown() override
    {
        for (const char* name : forwarderVariables)
            qunsetenv(name);
    }
    QString folder() const { return sandbox.path() + QStringLiteral("/forwarder"); }
    Result zemctl(const QStringList& args)
    {
        return zemtest::runCommand(QStringLiteral(ZEMCTL), args, QByteArray(), QString(), 120000);
    }
    // Writes count records straight into the store, without a forwarder. The handle is local and
    // gone on return, before a test starts zemctl. Consent::Pending does not undo a decision
    // already stored: the consent policy test opens with it and still reads Revoked. A failed
    // ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    void seed(int count)
    {
        QString error;
        auto store = Store::open(folder(), Consent::Pending, true, &error);
        // The time goes from milliseconds to nanoseconds: 1,700,000,000,000 ms becomes 1.7e18,
        // which still fits a signed 64-bit integer (about 9.2e18). The left operand is qint64, so
        // the product is computed in 64 bits.
        ASSERT_TRUE(store) << error.toStdString();
        // Recent: the age cap runs when a forwarder starts.
        ASSERT_TRUE(store->commit(
            forwardertest::logRecords(count, QDateTime::currentMSecsSinceEpoch() * 1000000, 1), {}));
    }

    zemtest::Sandbox sandbox;
    forwardertest::Receiver receiver;
};

// The steps share one store and each runs a new zemctl process, so an answer shows what the
// previous step saved. The order is therefore part of the test: a grant must follow pending, and
// the revoke must come while the three seeded records still wait, which gives "3 records purged".
// Output is compared whole, not by part.
TEST_F(ForwarderZemctl, ConsentIsGrantedRevokedAndShown)
{
    struct Step {
        QStringList args;
        int status;
        const char* out;
    };
    const Step steps[] = {
        {{"forwarder", "consent", "status"}, 0, "consent: pending\n"},
        {{"forwarder", "consent", "grant"}, 0, "consent: granted\n"},
        {{"forwarder", "consent", "status"}, 0, "consent: granted\n"},
        {{"forwarder", "consent", "revoke"}, 0, "consent: revoked; 3 records purged\n"},
        {{"forwarder", "consent", "status"}, 0, "consent: revoked\n"},
        {{"forwarder", "consent", "maybe"}, 2, ""},
    };
    seed(3);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.join(QLatin1Char(' ')).toStdString());
        const Result result = zemctl(step.args);
        EXPECT_EQ(result.status, step.status) << result.err.toStdString();
        EXPECT_EQ(result.out, QString::fromLatin1(step.out));
    }
}

TEST_F(ForwarderZemctl, StatusHidesHeaderValuesAndNamesABadEndpoint)
{
    // The words searched for below contain no space, so a leak is found whether zemctl prints the
    // value as given, with %20, or decoded.
    qputenv("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20s3cret,x-tenant=t-42");
    seed(2);
    Result result = zemctl({QStringLiteral("forwarder"), QStringLiteral("status")});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(
        result.out.contains(QStringLiteral("endpoint:        %1 authorization: (hidden) x-tenant: (hidden)\n")
                                .arg(receiver.url())))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("waiting:         2 records\n")));
    EXPECT_FALSE(result.out.contains(QStringLiteral("s3cret")) ||
                 result.out.contains(QStringLiteral("t-42")));
    // The JSON report is checked separately, because hiding the values in the text form would not
    // prove that they are hidden here too.
    result = zemctl({QStringLiteral("forwarder"), QStringLiteral("status"), QStringLiteral("--json")});
    EXPECT_FALSE(result.out.contains(QStringLiteral("s3cret")));

    // zemctl runs as a new process each time, so the changed endpoint holds from the next command
    // on. The error has to quote the refused value and name the variable it came from.
    qputenv("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector:4318");
    result = zemctl({QStringLiteral("forwarder"), QStringLiteral("status")});
    EXPECT_TRUE(result.out.contains(QStringLiteral(
        "endpoint error:  endpoint \"ftp://collector:4318\" refused: it must be an http:// or https:// URL (from environment OTEL_EXPORTER_OTLP_ENDPOINT)\n")))
        << result.out.toStdString();
    // Consent is still pending in this test, yet the message must speak of the refused endpoint. A
    // refused flush must also leave the store as it was, so two records still wait afterwards.
    result = zemctl({QStringLiteral("forwarder"), QStringLiteral("flush")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("refused"))) << result.err.toStdString();
    EXPECT_TRUE(zemctl({QStringLiteral("forwarder"), QStringLiteral("status")})
                    .out.contains(QStringLiteral("waiting:         2 records\n")));
    // Counts requests over the whole test, so neither status nor the refused flush may have
    // contacted the receiver, even while the endpoint was valid.
    EXPECT_EQ(receiver.requests().size(), 0);
}

TEST_F(ForwarderZemctl, AProtocolOtherThanOtlpOverHttpIsRefusedByNameAndTheRecordsStay)
{
    // Consent is granted first, so that pending consent cannot be the reason the flushes below
    // fail.
    ASSERT_EQ(
        zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("grant")}).status, 0);
    seed(2);
    // The baseline with no protocol variable set: http/protobuf is in force and no error line
    // appears. Without it, an error line printed in every case would go unnoticed.
    Result result = zemctl({QStringLiteral("forwarder"), QStringLiteral("status")});
    EXPECT_TRUE(result.out.contains(QStringLiteral("protocol:        http/protobuf\n")));
    EXPECT_TRUE(result.out.contains(QStringLiteral("body:            text\n")));
    EXPECT_FALSE(result.out.contains(QStringLiteral("protocol error:")));

    struct Case {
        const char* variable;
        const char* value;
        const char* error;
    };
    // The two values are refused for different reasons: grpc is told that OTLP goes over HTTP
    // only, while http/thrift is merely not one of the two accepted names. They also arrive
    // through different variables, and each message must name its own.
    const Case cases[] = {
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc",
         "protocol error:  protocol \"grpc\" refused: OTLP goes over HTTP only, as http/protobuf or http/json "
         "(from environment OTEL_EXPORTER_OTLP_PROTOCOL); nothing is uploaded until it is mended\n"},
        {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/thrift",
         "protocol error:  protocol \"http/thrift\" refused: not http/protobuf or http/json (from "
         "environment OTEL_EXPORTER_OTLP_LOGS_PROTOCOL); nothing is uploaded until it is mended\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        qputenv(c.variable, c.value);
        result = zemctl({QStringLiteral("forwarder"), QStringLiteral("status")});
        EXPECT_TRUE(result.out.contains(QString::fromLatin1(c.error))) << result.out.toStdString();
        result = zemctl({QStringLiteral("forwarder"), QStringLiteral("flush")});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.contains(QString::fromLatin1(c.value))) << result.err.toStdString();
        EXPECT_TRUE(zemctl({QStringLiteral("forwarder"), QStringLiteral("status")})
                        .out.contains(QStringLiteral("waiting:         2 records\n")));
        // Cleared before the next case; otherwise both variables would be set at once and the
        // second case would no longer test its own variable alone.
        qunsetenv(c.variable);
    }
    EXPECT_EQ(receiver.requests().size(), 0);
}

TEST_F(ForwarderZemctl, FlushUploadsWhatWaitsWithPlainLinesOffATerminal)
{
    // More records than the default batch size of 500 that config list reports, so one batch
    // cannot hold them: 700 needs at least two, for example 500 and 200.
    seed(700);
    Result result = zemctl({QStringLiteral("forwarder"), QStringLiteral("flush")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("consent is pending"))) << result.err.toStdString();

    ASSERT_EQ(
        zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("grant")}).status, 0);
    result = zemctl({QStringLiteral("forwarder"), QStringLiteral("flush")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    // The output ends in a newline, which would give an empty last element. Skipping empty parts
    // makes last() the line "flush: done" and puts the final count just before it.
    const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Has to be an ASSERT: first() and the index size() - 2 below are valid only when there are at
    // least two lines. The number of progress lines between the first and the final count is left
    // open.
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.first(), QStringLiteral("flush: 0 of 700 delivered"));
    EXPECT_EQ(lines[lines.size() - 2], QStringLiteral("flush: 700 of 700 delivered"));
    EXPECT_EQ(lines.last(), QStringLiteral("flush: done"));
    // Compares what the receiver really got with what zemctl printed, so the progress lines alone
    // cannot make the test pass.
    ASSERT_TRUE(receiver.waitRecords(700));
    EXPECT_EQ(receiver.ids().size(), 700);
}

TEST_F(ForwarderZemctl, FlushCountsOnlyWhatA2xxTookAndFailsWithOneLineOtherwise)
{
    struct Case {
        QJsonObject answer;
        int status;
        const char* err; // part of the one line on standard error
        int waiting;     // left in the store
    };
    // The answers fall into two groups. After 401, 404, 407 and 308 the fault lies in credentials
    // or address, so all 3 records stay for a later try. A 400 or a partial success is final for
    // the records it concerns, so none waits: with 1 of 3 rejected, 2 count as delivered, 1 as not
    // delivered, and the command still ends with status 1.
    const Case cases[] = {
        {QJsonObject{{QStringLiteral("status"), 401}}, 1,
         "flush stopped: uploads are paused: HTTP 401: Unauthorized; the receiver did not take the credentials: "
         "check the token",
         3},
        {QJsonObject{{QStringLiteral("status"), 404}}, 1, "check the endpoint's path", 3},
        {QJsonObject{{QStringLiteral("status"), 407}}, 1, "a proxy wants credentials", 3},
        {QJsonObject{{QStringLiteral("status"), 308},
                     {QStringLiteral("location"), QStringLiteral("http://127.0.0.1:1/v1/logs")}},
         1, "redirects to http://127.0.0.1:1/v1/logs (not followed)", 3},
        {QJsonObject{{QStringLiteral("status"), 400},
                     {QStringLiteral("message"), QStringLiteral("bad body")}},
         1, "flush: 0 of 3 delivered; 3 not delivered (refused 3): HTTP 400: bad body", 0},
        {QJsonObject{{QStringLiteral("partial"), 1},
                     {QStringLiteral("message"), QStringLiteral("one too old")}},
         1, "flush: 2 of 3 delivered; 1 not delivered (rejected 1): 1 of 3 records rejected: one too old", 0},
        {QJsonObject{{QStringLiteral("status"), 200}}, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.answer).toJson(QJsonDocument::Compact).toStdString());
        // Removes the whole store, and with it the earlier case's records, consent and upload
        // state, such as the pause after a 401. That is why each pass has to seed and grant again
        // before it flushes.
        QDir(folder()).removeRecursively();
        seed(3);
        ASSERT_EQ(
            zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("grant")}).status,
            0);
        receiver.script(QJsonArray{c.answer});
        const Result result = zemctl({QStringLiteral("forwarder"), QStringLiteral("flush")});
        EXPECT_EQ(result.status, c.status) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QString::fromLatin1(c.err))) << result.err.toStdString();
        // A failure must be told in exactly one line, so exactly one newline is expected on
        // standard error; a successful flush writes none there.
        EXPECT_EQ(result.err.count(QLatin1Char('\n')), c.status ? 1 : 0) << result.err.toStdString();
        // The full count may appear only on success. With a partial success, "2 of 3" is the most
        // that may be claimed.
        EXPECT_EQ(result.out.contains(QStringLiteral("3 of 3 delivered")), c.status == 0)
            << result.out.toStdString();
        QString error;
        // Reads the store itself once zemctl has finished, so the number left waiting does not
        // rest on zemctl's own report.
        const auto store = Store::open(folder(), Consent::Pending, false, &error);
        ASSERT_TRUE(store) << error.toStdString();
        EXPECT_EQ(store->stats().waiting, c.waiting);
    }
}

TEST_F(ForwarderZemctl, RegisterForwarderPutsItUnderTheCollectorProgId)
{
    const Result result =
        zemctl({QStringLiteral("register"), QStringLiteral("--forwarder"), QStringLiteral("--machine")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    // Looks up the class registered for the collector's ProgID in the machine scope and compares
    // it, as text, with the forwarder's CLSID. This shows that the forwarder took the collector's
    // place and was not just registered under a name of its own.
    EXPECT_EQ(
        ZEM::ComServer::registeredClass(QLatin1String(ZEMCollectorProgId), ZEM::ComServer::Scope::Machine),
        ZEM::ComServer::guidText(CLSID_ZEMForwarder));
    // --forwarder together with a library path is refused with status 2, which the other tests
    // also expect for arguments that cannot be used.
    EXPECT_EQ(
        zemctl({QStringLiteral("register"), QStringLiteral("--forwarder"), QStringLiteral("x.so")}).status,
        2);
}

// zemctl status tells whether the forwarder, when it is the collector taken, would send.
TEST_F(ForwarderZemctl, StatusTellsWhetherTheForwarderWouldSend)
{
    ASSERT_EQ(zemctl({QStringLiteral("register"), QStringLiteral("--forwarder"), QStringLiteral("--machine")})
                  .status,
              0);
    // Two obstacles hold at once here, a refused endpoint and pending consent. The line must give
    // both, endpoint first, so an administrator does not mend one only to meet the other. No
    // records are seeded: the answer depends on registration, settings and consent.
    qputenv("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector");
    Result result = zemctl({QStringLiteral("status")});
    EXPECT_TRUE(result.out.contains(QStringLiteral(
        "forwarder: keeps records but sends none: endpoint \"ftp://collector\" refused: it must be an http:// or "
        "https:// URL (from environment OTEL_EXPORTER_OTLP_ENDPOINT); consent is pending (\"zemctl forwarder "
        "consent grant\")\n")))
        << result.out.toStdString();

    // Removes both obstacles, the endpoint here and the consent just below; only then may the line
    // say that the forwarder sends.
    qputenv("OTEL_EXPORTER_OTLP_ENDPOINT",
            QStringLiteral("http://127.0.0.1:%1").arg(receiver.port()).toUtf8());
    ASSERT_EQ(
        zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("grant")}).status, 0);
    result = zemctl({QStringLiteral("status")});
    EXPECT_TRUE(result.out.contains(QStringLiteral("forwarder: sends to %1\n").arg(receiver.url())))
        << result.out.toStdString();
    EXPECT_EQ(zemctl({QStringLiteral("unregister"), QStringLiteral("--machine")}).status, 0);
}

// zemctl forwarder config writes the user's and the machine's settings, and shows each value
// in force with where it came from; a header's value never appears.
TEST_F(ForwarderZemctl, ConfigWritesTheSettingsAndShowsWhereEachValueComesFrom)
{
    // SetUp gives the endpoint by environment. It is taken away so that the endpoint shown comes
    // from the settings written below.
    qunsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    struct Step {
        QStringList args;
        int status;
        const char* out; // a part of standard output
    };
    // The steps build on each other: the machine's Endpoint takes the place of the user's, and
    // unsetting it brings the user's back, which shows that both are kept apart. Names are
    // accepted in any of the cases tried, "endpoint" or "Endpoint", and reported as Endpoint. An
    // address without a path is shown with /v1/logs added. An unknown name or a missing value
    // gives status 2.
    const Step steps[] = {
        {{"config", "set", "endpoint", "http://user.example:4318"}, 0, "Endpoint set for the user\n"},
        {{"config", "show"},
         0,
         "endpoint:              http://user.example:4318/v1/logs (user setting Endpoint)\n"},
        {{"config", "set", "Endpoint", "http://machine.example:4318", "--machine"},
         0,
         "Endpoint set for the machine\n"},
        {{"config", "show"},
         0,
         "endpoint:              http://machine.example:4318/v1/logs (machine setting Endpoint)\n"},
        {{"config", "unset", "Endpoint", "--machine"}, 0, "Endpoint unset for the machine\n"},
        {{"status"}, 0, "endpoint:              http://user.example:4318/v1/logs (user setting Endpoint)\n"},
        {{"config", "set", "Headers", "authorization=Bearer%20s3cret"}, 0, "Headers set for the user\n"},
        {{"config", "show"}, 0, "headers:               authorization: (hidden) (user setting Headers)\n"},
        {{"config", "set", "Colour", "red"}, 2, ""},
        {{"config", "set", "Timeout"}, 2, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.join(QLatin1Char(' ')).toStdString());
        QStringList args{QStringLiteral("forwarder")};
        args << step.args;
        const Result result = zemctl(args);
        EXPECT_EQ(result.status, step.status) << result.err.toStdString();
        // Columns aside: the line's words.
        EXPECT_TRUE(result.out.simplified().contains(QString::fromUtf8(step.out).simplified()))
            << result.out.toStdString();
        EXPECT_FALSE(result.out.contains(QStringLiteral("s3cret")) ||
                     result.err.contains(QStringLiteral("s3cret")));
    }
    // A value that would not be taken is refused before anything is written, and the exit
    // status says so; a value that begins with - goes after --.
    struct Refused {
        QStringList args;
        const char* said; // a part of standard error
    };
    // The loop takes the first element as the setting's name and the last as its value, so an
    // entry must keep that order. With "--" between them, ScheduleDelay still yields "-5" as the
    // value. These are known settings with values that do not fit, hence status 1 and not 2.
    const Refused refused[] = {
        {{"Timeout", "soon"}, "timeout \"soon\" is not a whole number"},
        {{"Disabled", "maybe"}, "disabled \"maybe\" is not on or off"},
        {{"Endpoint", "ftp://collector.example"}, "must be an http:// or https:// URL"},
        {{"Protocol", "grpc"}, "OTLP goes over HTTP only"},
        {{"ScheduleDelay", "--", "-5"}, "schedule delay \"-5\" is not a whole number"},
        {{"Proxy", "socks://proxy.example"}, "proxy \"socks://proxy.example\" is not system, none"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Result result =
            zemctl(QStringList{QStringLiteral("forwarder"), QStringLiteral("config"), QStringLiteral("set")} +
                   c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.said))) << result.err.toStdString();
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
        // Reads the user's key directly to show that the refused value was not stored. It compares
        // with the refused value and does not ask for an absent one, so a setting that already
        // held something else would not disturb the check.
        EXPECT_NE(ZEM::readRegistryValue(QLatin1String(ZEMForwarderSettings::userKey), c.args.first()),
                  c.args.last());
    }
    const Result dashed =
        zemctl({QStringLiteral("forwarder"), QStringLiteral("config"), QStringLiteral("set"),
                QStringLiteral("ServiceName"), QStringLiteral("--"), QStringLiteral("-quote-")});
    // The text after -- is taken as the value although it begins with a dash, and the -- itself
    // must not end up in the registry.
    EXPECT_EQ(dashed.status, 0) << dashed.err.toStdString();
    EXPECT_EQ(
        ZEM::readRegistryValue(QLatin1String(ZEMForwarderSettings::userKey), QStringLiteral("ServiceName")),
        QStringLiteral("-quote-"));

    // Status says why nothing would be stored or sent, and warns of a token sent in the clear.
    qputenv("OTEL_SDK_DISABLED", "true");
    // Plain http to a host other than this machine. The warning expected below also needs headers
    // to send: they come from the user's Headers setting that the steps above wrote and left in
    // place.
    qputenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector.example:4318");
    const Result status = zemctl({QStringLiteral("forwarder"), QStringLiteral("status")});
    // Unset as soon as the command has returned, since TearDown does not know this variable. The
    // checks below work on the captured output and no longer need it.
    qunsetenv("OTEL_SDK_DISABLED");
    EXPECT_TRUE(status.out.contains(QStringLiteral(
        "disabled:        on by environment OTEL_SDK_DISABLED: the forwarder stores and sends nothing\n")))
        << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(
        QStringLiteral("warning:         headers go unencrypted over http:// to collector.example")))
        << status.out.toStdString();
}

// A server's message is kept as the last error; status shows it without letting its control
// characters reach the terminal, and a NUL in it cuts nothing.
TEST_F(ForwarderZemctl, StatusShowsAServersMessageWithItsControlCharactersEscaped)
{
    seed(1);
    {
        QString error;
        auto store = Store::open(folder(), Consent::Pending, true, &error);
        ASSERT_TRUE(store) << error.toStdString();
        // The length is given because the text contains a NUL, at which fromUtf16 would otherwise
        // stop. It counts UTF-16 units: 9 for "400: bad ", 1 for ESC, 8 for "]0;owned", then BEL,
        // a space and NUL, 5 for "tail ", 1 for U+009B and 2 for "2J", 29 in all. Change the text
        // and the number must follow.
        ASSERT_TRUE(
            store->setMeta(MetaKey::LastError,
                           QString::fromUtf16(u"400: bad \u001b]0;owned\u0007 \u0000tail \u009b2J", 29)));
    }
    const Result result = zemctl({QStringLiteral("forwarder"), QStringLiteral("status")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(
        QStringLiteral("last error:      400: bad \\x1b]0;owned\\x07 \\x00tail \\u009b2J\n")))
        << result.out.toStdString();
    for (const char16_t raw : {u'\u001b', u'\u0007', u'\u0000', u'\u009b'})
        EXPECT_FALSE(result.out.contains(QChar(raw)));
}

// The listing the Group Policy templates are checked against: one entry a registry name, each
// with its type as the registry holds it.
TEST_F(ForwarderZemctl, ConfigListGivesEverySettingWithItsRegistryType)
{
    const Result result = zemctl({QStringLiteral("forwarder"), QStringLiteral("config"),
                                  QStringLiteral("list"), QStringLiteral("--json")});
    ASSERT_EQ(result.status, 0) << result.err.toStdString();
    const QJsonArray listing = QJsonDocument::fromJson(result.out.toUtf8()).array();
    QMap<QString, QJsonObject> byName;
    for (const QJsonValue& entry : listing)
        byName.insert(entry.toObject().value(QStringLiteral("name")).toString(), entry.toObject());
    // Inserting a name twice would replace the first entry and leave the map smaller than the
    // listing, so equal sizes prove that no name occurs twice.
    EXPECT_EQ(byName.size(), listing.size());
    // QMap returns its keys in ascending order, so the known names are sorted too before the lists
    // are compared. A setting missing from either side fails the test.
    QStringList names = byName.keys(), known = settingNames();
    known.sort();
    EXPECT_EQ(names, known);
    struct Expected {
        const char* name;
        const char* type;
        const char* regType;
        const char* byDefault;
    };
    // Samples of each type: onoff and number are held as REG_DWORD, while string, enum and list
    // are held as REG_SZ. Defaults are read with toString(), which gives nothing for a JSON number
    // or boolean, so the listing has to carry them as strings, "500" and not 500.
    const Expected expected[] = {
        {"Disabled", "onoff", "REG_DWORD", "false"},
        {"MaxExportBatchSize", "number", "REG_DWORD", "500"},
        {"MaxQueueSize", "number", "REG_DWORD", "4096"},
        {"MaxStoreMB", "number", "REG_DWORD", "50"},
        {"LogsEndpoint", "string", "REG_SZ", "http://localhost:4318"},
        {"Protocol", "enum", "REG_SZ", "http/protobuf"},
        {"Proxy", "string", "REG_SZ", "system"},
        {"DropKeys", "list", "REG_SZ", ""},
        {"SentLogValues", "onoff", "REG_DWORD", "true"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        // A name missing from the listing yields an empty object, so the comparisons below fail
        // without a crash.
        const QJsonObject entry = byName.value(QString::fromLatin1(e.name));
        EXPECT_EQ(entry.value(QStringLiteral("registry")).toString(), QString::fromLatin1(e.name));
        EXPECT_EQ(entry.value(QStringLiteral("policy")).toString(), QString::fromLatin1(e.name));
        EXPECT_EQ(entry.value(QStringLiteral("type")).toString(), QString::fromLatin1(e.type));
        EXPECT_EQ(entry.value(QStringLiteral("regType")).toString(), QString::fromLatin1(e.regType));
        EXPECT_EQ(entry.value(QStringLiteral("default")).toString(), QString::fromLatin1(e.byDefault));
    }
    // Arrays compare element by element, so the order of the values counts as well.
    EXPECT_EQ(byName.value(QStringLiteral("Consent")).value(QStringLiteral("values")).toArray(),
              QJsonArray({QStringLiteral("pending"), QStringLiteral("granted"), QStringLiteral("revoked")}));
}

// A policy's consent: consent status applies it to the store there is (a revoke purges), and
// neither grant nor revoke can change it.
TEST_F(ForwarderZemctl, AConsentPolicyIsAppliedAndCannotBeChangedHere)
{
    seed(2);
    ASSERT_EQ(
        zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("grant")}).status, 0);
    const QString policies = QLatin1String(ZEMForwarderSettings::machinePolicyKey);
    // Written after the user's grant was stored, so the policy has to overrule a decision already
    // made and not just fill a gap.
    ASSERT_TRUE(ZEM::writeRegistryValue(policies, QStringLiteral("Consent"), QStringLiteral("revoked")));
    const Result shown =
        zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("status")});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, QStringLiteral("consent: revoked (fixed by machine policy Consent)\n"));
    // Revoke is refused as well, although it asks for the very state the policy sets: under a
    // policy the command may not decide at all.
    for (const char* word : {"grant", "revoke"}) {
        const Result changed =
            zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QString::fromLatin1(word)});
        EXPECT_EQ(changed.status, 1) << word;
        EXPECT_TRUE(
            changed.err.contains(QStringLiteral("consent is fixed by machine policy Consent (revoked)")))
            << changed.err.toStdString();
    }
    QString error;
    auto store = Store::open(folder(), Consent::Pending, false, &error);
    ASSERT_TRUE(store) << error.toStdString();
    // Starts from a value other than the expected one, so a consent() that left it untouched could
    // not pass.
    Consent state = Consent::Granted;
    EXPECT_TRUE(store->consent(&state));
    EXPECT_EQ(state, Consent::Revoked);
    EXPECT_EQ(store->stats().waiting, 0);
    // The two seeded records are counted as purged once; the refused grant and revoke that
    // followed add nothing.
    EXPECT_EQ(store->counters().value(QStringLiteral("purged")), 2);
    // And config set names the policy that fixes a setting.
    const Result set = zemctl({QStringLiteral("forwarder"), QStringLiteral("config"), QStringLiteral("set"),
                               QStringLiteral("consent"), QStringLiteral("granted")});
    EXPECT_EQ(set.status, 1);
    EXPECT_TRUE(set.err.contains(QStringLiteral("Consent is fixed by machine policy Consent")))
        << set.err.toStdString();
    // TearDown clears only environment variables, so the test removes the policy key it wrote.
    EXPECT_TRUE(ZEM::removeRegistryKey(policies));
}

// status --check: one line and an exit status for a monitor, from the times the uploader kept;
// --json carries the same; --all-users looks at every user's store this account can read.
TEST_F(ForwarderZemctl, StatusCheckTellsAMonitorHowTheForwarderIsDoing)
{
    seed(2);
    ASSERT_EQ(
        zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("grant")}).status, 0);
    // 2 * 3,600,000 ms is 7,200,000 ms, the 120 minutes expected in the output below. It also lies
    // under the 3h limit tried later, which is 180 minutes.
    const qint64 twoHoursAgo = QDateTime::currentMSecsSinceEpoch() - 2 * 3600000;
    {
        QString error;
        auto store = Store::open(folder(), Consent::Pending, false, &error);
        ASSERT_TRUE(store) << error.toStdString();
        // Stands in for an uploader that has been failing: the start is stored as decimal
        // milliseconds since the epoch, next to the last error. The block ends the handle's life
        // before zemctl reads the store.
        ASSERT_TRUE(store->setMeta(MetaKey::FailingSince, QString::number(twoHoursAgo)));
        ASSERT_TRUE(store->setMeta(MetaKey::LastError, QStringLiteral("503 Service Unavailable")));
    }
    const QStringList check{QStringLiteral("forwarder"), QStringLiteral("status"), QStringLiteral("--check")};
    Result result = zemctl(check);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.startsWith(QStringLiteral("failing since "))) << result.out.toStdString();
    EXPECT_TRUE(result.out.endsWith(QStringLiteral("(120 min): 503 Service Unavailable\n")))
        << result.out.toStdString();
    // The same store gives another status under another limit: 120 minutes of failure are
    // tolerated when 3h is allowed. A limit that cannot be read as a duration gives status 2.
    EXPECT_EQ(zemctl(check + QStringList{QStringLiteral("--max-failing"), QStringLiteral("3h")}).status, 0);
    EXPECT_EQ(zemctl(check + QStringList{QStringLiteral("--max-failing"), QStringLiteral("soon")}).status, 2);

    result = zemctl({QStringLiteral("forwarder"), QStringLiteral("status"), QStringLiteral("--json")});
    const QJsonObject report = QJsonDocument::fromJson(result.out.toUtf8()).object();
    EXPECT_EQ(report.value(QStringLiteral("health")).toString(), QStringLiteral("failing"));
    // The report gives the time in UTC with milliseconds, so the stored value must come back
    // exactly, without rounding to seconds.
    EXPECT_EQ(report.value(QStringLiteral("failingSince")).toString(),
              QDateTime::fromMSecsSinceEpoch(twoHoursAgo, Qt::UTC).toString(Qt::ISODateWithMs));
    // isNull() is true only for a JSON null; a missing key would be undefined and fail. The report
    // must therefore carry lastSuccess even when no upload has succeeded.
    EXPECT_TRUE(report.value(QStringLiteral("lastSuccess")).isNull());

    ASSERT_EQ(
        zemctl({QStringLiteral("forwarder"), QStringLiteral("consent"), QStringLiteral("revoke")}).status, 0);
    // Revoked consent outranks the failure recorded earlier and gives status 2, so for --check
    // that status does not only mean bad arguments.
    result = zemctl(check);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.startsWith(QStringLiteral("revoked: "))) << result.out.toStdString();

    // This user's own store, where the data folder puts it, is among every user's.
    qunsetenv("ZEM_FORWARDER_DATA");
    const QString own = ZEM::userDataFolder() + QStringLiteral("/Varnel/ZEM/Forwarder");
    QString error;
    // The opened store is a temporary and is gone at the end of this statement, before zemctl
    // looks at it. Being new, it takes the consent passed here and holds no records, which gives
    // "ok: nothing waits".
    ASSERT_TRUE(Store::open(own, Consent::Granted, true, &error)) << error.toStdString();
    result = zemctl(check + QStringList{QStringLiteral("--all-users")});
    EXPECT_EQ(result.status, 0) << result.out.toStdString();
    // The path is converted because zemctl prints it with the platform's separators. Only a part
    // of the output is compared, since other users' stores may add lines of their own.
    EXPECT_TRUE(result.out.contains(QDir::toNativeSeparators(own) + QStringLiteral(": ok: nothing waits\n")))
        << result.out.toStdString();
    QDir(own).removeRecursively(); // on Windows, the user's real data folder
}
