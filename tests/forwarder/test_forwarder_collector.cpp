// The forwarding collector as hosts meet it: registered under the collector ProgID, made
// over COM, shared by processes, killed, taken down again and again.
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtCore/QUuid>

#include "peers/comserver/comserver.h"
#include "contract/IZEMCollector.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/engine.h"
#include "peers/forwarder/status.h"
#include "platform/com.h"
#include "tests/forwarder/manualclock.h"
#include "tests/forwarder/receiver.h"
#include "tests/support/harness.h"

#ifdef _WIN32
#  include <QtCore/QSettings>
#else
#  include "emulation/registry.h"
#endif

using namespace ZEM::Forwarder;
using forwardertest::Receiver;

namespace {

// Stores a value under the machine-wide key. A test that writes here has to do so before the host
// start that is meant to read it, except where the change under a running host is what it checks.
void setMachineSetting(const QString& name, const QString& value)
{
#ifdef _WIN32
    QSettings(QLatin1String(ZEMForwarderSettings::machineKey), QSettings::NativeFormat).setValue(name, value);
#else
    ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::machineKey), name, value);
#endif
}

// Differs from setMachineSetting() only in the key. The policy test relies on a value here
// outranking the Consent that SetUp writes as a plain setting.
void setMachinePolicy(const QString& name, const QString& value)
{
#ifdef _WIN32
    QSettings(QLatin1String(ZEMForwarderSettings::machinePolicyKey), QSettings::NativeFormat)
        .setValue(name, value);
#else
    ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::machinePolicyKey), name, value);
#endif
}

// On Windows the values are in the real registry and outlive the process, so a policy left by one
// test would govern the next one.
void removeMachineSettings()
{
#ifdef _WIN32
    QSettings(QLatin1String(ZEMForwarderSettings::machineKey), QSettings::NativeFormat).clear();
    QSettings(QLatin1String(ZEMForwarderSettings::machinePolicyKey), QSettings::NativeFormat).clear();
#endif
}

// Global because a Qt message handler is a plain function and cannot capture a list of the test's
// own.
QStringList forwarderMessages;
void keepForwarderMessage(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    // Messages of other categories are not passed on, so they are lost while this handler is
    // installed.
    if (QByteArray(context.category) == "zem.forwarder")
        forwarderMessages << message;
}

// The variables TearDown unsets. A test that sets another one must add it here or unset it itself,
// or it leaks into the tests that follow.
const char* const forwarderVariables[] = {"ZEM_FORWARDER_DATA", "OTEL_EXPORTER_OTLP_ENDPOINT",
                                          "OTEL_EXPORTER_OTLP_PROTOCOL", "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL"};

} // namespace

// Gives each test a registered forwarder, a store folder in its own sandbox, a receiver of its own
// as the endpoint, and granted consent. All of this is set in the test's own process environment
// and the machine settings, so child processes started later get it too. A test that needs another
// start, such as no endpoint or pending consent, changes it before the first collector is made.
class ForwarderCollector : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ZEM::ComServer::registerServer(CLSID_ZEMForwarder, QLatin1String(ZEMCollectorProgId),
                                                   QStringLiteral(ZEM_TEST_FORWARDER),
                                                   ZEM::ComServer::Scope::Machine));
        qputenv("ZEM_FORWARDER_DATA", QFile::encodeName(folder()));
        qputenv("OTEL_EXPORTER_OTLP_ENDPOINT",
                QStringLiteral("http://127.0.0.1:%1").arg(receiver.port()).toUtf8());
        setMachineSetting(QStringLiteral("Consent"), QStringLiteral("granted"));
    }
    void TearDown() override
    {
        removeMachineSettings();
        for (const char* name : forwarderVariables)
            qunsetenv(name);
    }

    QString folder() const { return sandbox.path() + QStringLiteral("/forwarder"); }
    // Opens the store anew at each call, beside whatever process is writing it, and closes it when
    // the pointer goes. In store()->stats() that is at the end of the statement, so each check
    // reads the present state and holds nothing open.
    std::unique_ptr<Store> store()
    {
        QString error;
        auto opened = Store::open(folder(), Consent::Pending, false, &error);
        EXPECT_TRUE(opened) << error.toStdString();
        return opened;
    }
    QProcess* child(const QStringList& args)
    {
        auto* process = new QProcess;
        // The list owns the process before it is started, so a failed expectation below leaks
        // nothing.
        children.emplace_back(process);
        // Standard error goes straight through to the test's own, which leaves standard output to
        // the words that says() looks for.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(ZEM_TEST_FORWARDER_CHILD), args);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }
    // Reads and throws away lines until one equals `word`, so words must be asked for in the order
    // the child says them. The trim takes off the line end, "\r\n" as well as "\n". False when 60
    // s pass without output or the child ends first.
    static bool says(QProcess& process, const QByteArray& word)
    {
        // Lines already read in are looked at before waiting for more.
        while (process.canReadLine() || process.waitForReadyRead(60000)) {
            while (process.canReadLine()) {
                if (process.readLine().trimmed() == word)
                    return true;
            }
        }
        return false;
    }
    // The child gets no chance to run a destructor or commit anything, so the store stays as it
    // was at that moment. Waiting for its end makes sure that it no longer writes when the test
    // opens the store.
    static void kill9(QProcess& process)
    {
        process.kill(); // SIGKILL here, TerminateProcess on Windows
        process.waitForFinished(10000);
    }

    zemtest::Sandbox sandbox;
    Receiver receiver;
    // Declared last and so destroyed first: QProcess kills a child still running in its
    // destructor, before the receiver stops and the sandbox folder is removed.
    std::vector<std::unique_ptr<QProcess>> children;
};

// Follows calls all the way: through the copy's client and the registered collector into the
// store, out again at the second start, and back as the receiver decoded them. The two initialize
// calls make no records; they give the service name and version of the resource, so four calls are
// expected as four records.
TEST_F(ForwarderCollector, AHostsCallsReachTheReceiverAsOtlpLogRecords)
{
    zemtest::ZemCopy zem(sandbox.path() + QStringLiteral("/zem"));
    IZEM* client = zem.client();
    // Taken around the calls and not around the upload, so a record stamped when it was sent
    // instead of when the call was made can fall outside the range.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    client->registerModule(QStringLiteral("abc"));
    client->logActionByCode(1010, QStringLiteral("ui"));
    BSTR name = zemtest::allocBstr(QStringLiteral("zem.note")),
         value = zemtest::allocBstr(QStringLiteral("x"));
    client->relayA(name, value);
    client->relayB(7, value);
    SysFreeString(name);
    SysFreeString(value);
    client->shutdown();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // The records were committed at take-down; the next start sends them.
    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    ASSERT_TRUE(receiver.waitRequests(1));
    client->shutdown();

    const QJsonObject request = receiver.requests().first();
    ASSERT_TRUE(request.value(QStringLiteral("valid")).toBool())
        << request.value(QStringLiteral("error")).toString().toStdString();
    EXPECT_EQ(request.value(QStringLiteral("path")).toString(), QStringLiteral("/v1/logs"));
    EXPECT_EQ(request.value(QStringLiteral("contentType")).toString(),
              QStringLiteral("application/x-protobuf"));
    const QJsonObject resource = request.value(QStringLiteral("resources")).toArray().first().toObject();
    EXPECT_EQ(resource.value(QStringLiteral("service.name")).toString(), QStringLiteral("estimator"));
    EXPECT_EQ(resource.value(QStringLiteral("service.version")).toString(), QStringLiteral("5.1"));
    EXPECT_EQ(resource.value(QStringLiteral("service.instance.id")).toString(),
              store()->meta(MetaKey::InstallId));

    const QJsonArray records = request.value(QStringLiteral("records")).toArray();
    ASSERT_EQ(records.size(), 4);
    struct Expected {
        const char* method;
        const char* eventName;
        // Null means that the attribute must be absent, not merely empty.
        const char* topic;
    };
    const Expected expected[] = {{"Register", "zem.register", nullptr},
                                 {"Log", "", "ui"},
                                 {"RelayA", "zem.relay", nullptr},
                                 {"RelayB", "zem.relay", nullptr}};
    // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    qint64 seq = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].method);
        const QJsonObject record = records[i].toObject();
        const QJsonObject attributes = record.value(QStringLiteral("attributes")).toObject();
        EXPECT_EQ(record.value(QStringLiteral("method")).toString(), QString::fromLatin1(expected[i].method));
        EXPECT_EQ(record.value(QStringLiteral("eventName")).toString(),
                  QString::fromLatin1(expected[i].eventName));
        EXPECT_EQ(attributes.contains(QStringLiteral("zem.topic")), expected[i].topic != nullptr);
        EXPECT_TRUE(uuid.match(record.value(QStringLiteral("id")).toString()).hasMatch());
        // Read as text, like the time below: a nanosecond time such as 1700000000000000001 is
        // beyond 2^53, where a JSON number held as a double loses its last digits.
        const qint64 recordSeq = record.value(QStringLiteral("seq")).toString().toLongLong();
        // Strictly rising from above 0, which shows that the order of the calls was kept; gaps are
        // allowed.
        EXPECT_GT(recordSeq, seq);
        seq = recordSeq;
        // Cut down to whole milliseconds, the unit of `before` and `after`, so a call made in the
        // same millisecond as `before` still passes.
        const qint64 timeMs = record.value(QStringLiteral("timeUnixNano")).toString().toLongLong() / 1000000;
        EXPECT_GE(timeMs, before);
        EXPECT_LE(timeMs, after);
    }
    EXPECT_EQ(
        records[0].toObject().value(QStringLiteral("body")).toString(),
        QStringLiteral(
            R"({"module_name":"abc","module_version":"1.0.0.0","product_identifier":"abc","product_key":"QAF"})"));
    // The Chinese text shows that characters outside ASCII survive the call, the store and the
    // encoding.
    EXPECT_TRUE(records[1]
                    .toObject()
                    .value(QStringLiteral("body"))
                    .toString()
                    .contains(QStringLiteral("\"fnname\": \"粘贴\"")));
    EXPECT_EQ(records[2]
                  .toObject()
                  .value(QStringLiteral("attributes"))
                  .toObject()
                  .value(QStringLiteral("zem.relay.name"))
                  .toString(),
              QStringLiteral("zem.note"));
    EXPECT_EQ(records[2].toObject().value(QStringLiteral("body")).toString(), QStringLiteral("x"));
    // The kind is passed as the number 7 and arrives as a string attribute.
    EXPECT_EQ(records[3]
                  .toObject()
                  .value(QStringLiteral("attributes"))
                  .toObject()
                  .value(QStringLiteral("zem.relay.kind"))
                  .toString(),
              QStringLiteral("7"));
}

// Runs one record through each way of choosing the encoding. A receiver that speaks only one
// encoding cannot decode the other, so a wrong choice shows in `valid` as well as in the content
// type.
TEST_F(ForwarderCollector, EachProtocolReachesAReceiverThatSpeaksOnlyItAndDecodesToTheRecordsSent)
{
    using Accepts = Receiver::Accepts;
    struct Case {
        const char* name;
        QList<QPair<QByteArray, QByteArray>> variables;
        QList<QPair<QString, QString>> settings;
        Accepts accepts;
        const char* contentType;
        bool taken; // false: a receiver of the other encoding turns it down
    };
    // Together the cases fix the order of precedence: the logs variable, then the general
    // variable, then the setting, then protobuf. In "logs variable wins" both lower sources say
    // protobuf and JSON must still arrive.
    const Case cases[] = {
        {"default", {}, {}, Accepts::Protobuf, "application/x-protobuf", true},
        {"general variable",
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
         {},
         Accepts::Json,
         "application/json",
         true},
        {"logs variable wins",
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
          {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/json"}},
         {{QStringLiteral("Protocol"), QStringLiteral("http/protobuf")}},
         Accepts::Json,
         "application/json",
         true},
        {"setting",
         {},
         {{QStringLiteral("Protocol"), QStringLiteral("http/json")}},
         Accepts::Json,
         "application/json",
         true},
        {"variable over setting",
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
         {{QStringLiteral("Protocol"), QStringLiteral("http/json")}},
         Accepts::Protobuf,
         "application/x-protobuf",
         true},
        {"default to a JSON-only receiver", {}, {}, Accepts::Json, "application/x-protobuf", false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver only(c.accepts);
        // A folder for each round, "forwarder1" to "forwarder6", so a record left waiting in one
        // case cannot be sent to the receiver of the next.
        qputenv("ZEM_FORWARDER_DATA", QFile::encodeName(folder() + QString::number(++round)));
        qputenv("OTEL_EXPORTER_OTLP_ENDPOINT",
                QStringLiteral("http://127.0.0.1:%1").arg(only.port()).toUtf8());
        for (const auto& variable : c.variables)
            qputenv(variable.first.constData(), variable.second);
        for (const auto& setting : c.settings)
            setMachineSetting(setting.first, setting.second);

        zemtest::ZemCopy zem(sandbox.path() + QStringLiteral("/zem%1").arg(round));
        IZEM* client = zem.client();
        client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
        client->logActionByCode(1010, QStringLiteral("ui"));
        client->shutdown();
        client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
        ASSERT_TRUE(only.waitRequests(1));
        client->shutdown();

        const QJsonObject request = only.requests().first();
        EXPECT_EQ(request.value(QStringLiteral("contentType")).toString(),
                  QString::fromLatin1(c.contentType));
        // In the last case the request is refused, yet its content type is still checked above:
        // what the receiver speaks has no say in how the first request is encoded.
        EXPECT_EQ(request.value(QStringLiteral("valid")).toBool(), c.taken)
            << request.value(QStringLiteral("error")).toString().toStdString();
        if (c.taken) {
            const QJsonArray records = request.value(QStringLiteral("records")).toArray();
            ASSERT_EQ(records.size(), 1);
            EXPECT_EQ(records[0][QStringLiteral("topic")].toString(), QStringLiteral("ui"));
            EXPECT_TRUE(records[0][QStringLiteral("body")].toString().contains(
                QStringLiteral("\"fnname\": \"粘贴\"")));
        }
        // Undone here because TearDown comes only after the last case. A logs variable left from
        // the third case would make "variable over setting" send JSON.
        for (const auto& variable : c.variables)
            qunsetenv(variable.first.constData());
        // Blanked, not removed. The last case expects the default afterwards, so an empty Protocol
        // has to count as none.
        for (const auto& setting : c.settings)
            setMachineSetting(setting.first, QString());
    }
}

// Takes one store through pending, revoked and granted by relays alone. The machine setting stays
// at pending throughout, so the later starts also show that the state kept in the store is not
// reset by it.
TEST_F(ForwarderCollector, ConsentFromTheHostsRelay)
{
    // Replaces the "granted" of SetUp before the store is made.
    setMachineSetting(QStringLiteral("Consent"), QStringLiteral("pending"));
    zemtest::ZemCopy zem(sandbox.path() + QStringLiteral("/zem"));
    IZEM* client = zem.client();
    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    client->logActionByCode(1010, QStringLiteral("ui"));
    BSTR name = zemtest::allocBstr(QStringLiteral("zem.consent"));
    BSTR granted = zemtest::allocBstr(QStringLiteral("granted")),
         revoked = zemtest::allocBstr(QStringLiteral("revoked"));
    client->relayA(name, revoked);
    client->logActionByCode(1010, QStringLiteral("ui"));
    client->shutdown();
    // Read after the shutdown, when what the host had queued has been dealt with.
    EXPECT_EQ(store()->stats().waiting, 0);
    // The record queued before, the relay itself and the record after.
    EXPECT_EQ(store()->counters().value(QStringLiteral("dropped.revoked")), 3);
    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    client->relayA(name, granted);
    client->logActionByCode(1010, QStringLiteral("ui"));
    client->shutdown();
    // A third start, because the records logged after the grant are committed at the shutdown and
    // go out when a host runs again.
    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    ASSERT_TRUE(receiver.waitRequests(1));
    client->shutdown();
    SysFreeString(name);
    SysFreeString(granted);
    SysFreeString(revoked);
    const QJsonArray records = receiver.requests().first().value(QStringLiteral("records")).toArray();
    // The relay that grants is sent along with the Log after it, just as the relay that revoked
    // was dropped with its neighbours.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].toObject().value(QStringLiteral("body")).toString(), QStringLiteral("granted"));
    EXPECT_EQ(records[1].toObject().value(QStringLiteral("method")).toString(), QStringLiteral("Log"));
}

// A policy's consent holds for a store that exists, also while a host runs: a revoke purges
// what waits and stops uploads at the next upload cycle, and the host's relay cannot undo it.
TEST_F(ForwarderCollector, AConsentPolicyFixesTheStateOfAStoreThatExists)
{
    // Holds uploads back, so that the three records still wait when the policy comes. Otherwise
    // they could be sent first, leaving nothing to purge and a request at the receiver.
    setMachineSetting(QStringLiteral("ScheduleDelay"), QStringLiteral("3600000"));
    zemtest::ZemCopy zem(sandbox.path() + QStringLiteral("/zem"));
    IZEM* client = zem.client();
    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    for (int i = 0; i < 3; ++i)
        client->logActionByCode(1010, QStringLiteral("ui"));
    client->shutdown();
    ASSERT_EQ(store()->stats().waiting, 3);

    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    // Written while the host runs and with no call made to it afterwards, so the engine has to
    // notice the change by itself.
    setMachinePolicy(QStringLiteral("Consent"), QStringLiteral("revoked"));
    QDeadlineTimer deadline(60000);
    // Starts as Granted, so that a read that fails cannot pass for the revoked state.
    Consent state = Consent::Granted;
    while ((!store()->consent(&state) || state != Consent::Revoked) && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(state, Consent::Revoked);
    EXPECT_EQ(store()->stats().waiting, 0);
    // Exactly the records of the first run, as nothing has been logged since the restart.
    EXPECT_EQ(store()->counters().value(QStringLiteral("purged")), 3);

    // The message looked for below is in this category, so its info level is switched on whatever
    // the default is.
    QLoggingCategory::setFilterRules(QStringLiteral("zem.forwarder.info=true"));
    const QtMessageHandler previous = qInstallMessageHandler(&keepForwarderMessage);
    BSTR name = zemtest::allocBstr(QStringLiteral("zem.consent"));
    BSTR granted = zemtest::allocBstr(QStringLiteral("granted"));
    client->relayA(name, granted);
    client->logActionByCode(1010, QStringLiteral("ui"));
    client->shutdown();
    // Put back only after the shutdown, so that what the forwarder logs while it is taken down is
    // kept too.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    SysFreeString(name);
    SysFreeString(granted);
    EXPECT_TRUE(forwarderMessages.contains(
        QStringLiteral("zem.consent granted ignored: consent is fixed by machine policy Consent (revoked)")))
        << forwarderMessages.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(store()->consent(&state));
    EXPECT_EQ(state, Consent::Revoked);
    // The Log made after the ignored relay has not been kept either.
    EXPECT_EQ(store()->stats().waiting, 0);
    EXPECT_TRUE(receiver.requests().isEmpty());
}

// Makes and releases a collector 1000 times with one record each, leaving no time between the Log
// and the release for a commit to happen at leisure.
TEST_F(ForwarderCollector, ManyCreateAndReleaseCyclesLoseNothing)
{
    // Without an endpoint nothing is uploaded, so the records stay in the store to be counted.
    qunsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    // S_OK rather than S_FALSE: COM was not yet initialized on this thread, and the one
    // CoUninitialize below balances this call.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const ZEM::Bstr text(QStringLiteral("t"));
    for (int cycle = 0; cycle < 1000; ++cycle) {
        IZEMCollector* made = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_ZEMForwarder, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                   reinterpret_cast<LPVOID*>(&made)),
                  S_OK);
        made->Initialize(text.get(), text.get());
        made->Log(text.get(), text.get());
        // Gives up the only reference. The record just logged must still reach the store, which
        // the counts at the end check.
        made->Release();
    }
    CoUninitialize();
    EXPECT_EQ(store()->stats().waiting, 1000);
    // The counter and the rows must agree: a lost record lowers both, and one committed twice
    // raises them.
    EXPECT_EQ(store()->counters().value(QStringLiteral("committed")), 1000);
}

TEST_F(ForwarderCollector, TwoProcessesShareTheStoreAndOneUploadsAtATime)
{
    // Slow answers make the uploads last, so that the two processes would overlap if nothing kept
    // them apart.
    QJsonArray slow;
    for (int i = 0; i < 8; ++i)
        slow.append(QJsonObject{{QStringLiteral("slowMs"), 100}});
    receiver.script(slow);
    // Each child logs 600 but waits for the store's count to reach 1200, so neither leaves before
    // the records of both are uploaded, whichever of them sends them.
    QProcess* first = child({QStringLiteral("share"), QStringLiteral("600"), QStringLiteral("1200")});
    QProcess* second = child({QStringLiteral("share"), QStringLiteral("600"), QStringLiteral("1200")});
    EXPECT_TRUE(says(*first, "done"));
    EXPECT_TRUE(says(*second, "done"));
    EXPECT_TRUE(first->waitForFinished(10000));
    EXPECT_TRUE(second->waitForFinished(10000));
    ASSERT_TRUE(receiver.waitRecords(1200));
    QStringList ids = receiver.ids();
    // The wait above ends at 1200 or more, so the exact number has to be checked here. The second
    // count, without duplicates, rules out one record lost and another sent twice.
    EXPECT_EQ(ids.size(), 1200);
    ids.removeDuplicates();
    EXPECT_EQ(ids.size(), 1200);
    // A request that arrived while another was still being answered would show a higher number.
    for (const QJsonObject& request : receiver.requests())
        EXPECT_EQ(request.value(QStringLiteral("inFlight")).toInt(), 1);
    EXPECT_EQ(store()->stats().waiting, 0);
}

// The child commits 300 records, logs 200 more and is killed at once. How many of the 200 survive
// depends on timing, so the test checks the range and the order instead of a fixed number.
TEST_F(ForwarderCollector, AKillBeforeTheGroupCommitLosesOnlyThatGroup)
{
    qunsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    QProcess* host = child({QStringLiteral("log"), QStringLiteral("300"), QStringLiteral("200")});
    ASSERT_TRUE(says(*host, "committed"));
    // By now all 200 calls have returned, which does not mean that their records are committed.
    ASSERT_TRUE(says(*host, "logged"));
    kill9(*host);
    const auto rows = store()->read(1000);
    // Everything committed before is there, in order; of the last 200 calls, those not yet
    // in a group commit are gone.
    ASSERT_GE(rows.size(), 300u);
    // All 500 may be there if the last group was committed just before the kill.
    ASSERT_LE(rows.size(), 500u);
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].record.seq, qint64(i + 1));
    // Put in the test report and not judged: 420 rows give 80 lost.
    RecordProperty("lost_of_last_200", int(500 - rows.size()));
}

TEST_F(ForwarderCollector, AKillBetweenTheAnswerAndTheDeleteSendsThatBatchOnceMore)
{
    // The receiver's URL goes in as an argument, while the store folder reaches the child through
    // the environment set in SetUp.
    QProcess* host = child({QStringLiteral("answered"), receiver.url(), QStringLiteral("10")});
    // The child says this inside its answer hook and then stays there, so the receiver has taken
    // the batch but the store still holds it.
    ASSERT_TRUE(says(*host, "answered"));
    kill9(*host);
    ASSERT_TRUE(receiver.waitRequests(1));
    const QStringList first = receiver.ids();
    ASSERT_EQ(first.size(), 10);
    EXPECT_EQ(store()->stats().waiting, 10);

    // The dead process's lease lapses after a minute.
    forwardertest::ManualClock clock(2);
    Options options;
    // Starts at the real time, which makes it comparable with times the dead process left in the
    // store.
    options.clock = &clock;
    options.folder = folder();
    Engine engine(options);
    engine.sync();
    // One second past the minute, so the new engine can take over the uploading without the test
    // waiting in real time.
    clock.advance(61000);
    ASSERT_TRUE(receiver.waitRequests(2));
    // The second request holds the same ten ids in the same order, so a receiver can recognize the
    // repeat by them.
    EXPECT_EQ(receiver.ids().mid(10), first);
    // The request arriving does not mean that the engine has dealt with the answer. This wakes its
    // threads and returns once they wait again, by which time the batch should be deleted.
    clock.advance(0);
    EXPECT_EQ(store()->stats().waiting, 0);
}

TEST_F(ForwarderCollector, ADamagedStoreIsMovedAsideAndNamedInStatus)
{
    qunsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    // Opening a file for writing does not make its folder, and no forwarder has run yet to do so.
    QDir().mkpath(folder());
    QFile damaged(folder() + QLatin1Char('/') + Store::fileName());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // 7000 bytes that are no store, under the very name the collector will open.
    damaged.write(QByteArray("garbage").repeated(1000));
    damaged.close();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IZEMCollector* made = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ZEMForwarder, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                               reinterpret_cast<LPVOID*>(&made)),
              S_OK);
    const ZEM::Bstr text(QStringLiteral("t"));
    // Logged without an Initialize first; it must land in a new store put in place of the damaged
    // one.
    made->Log(text.get(), text.get());
    made->Release();
    CoUninitialize();
    const QJsonObject report = statusReport(folder(), readConfig(systemConfigSource()), 0);
    const QString aside = report.value(QStringLiteral("moved_aside")).toString();
    // The path may be reported with the platform's separators or with Qt's forward slashes; on
    // Windows the two differ.
    EXPECT_TRUE(
        aside.startsWith(QDir::toNativeSeparators(damaged.fileName()) + QStringLiteral(".corrupt-")) ||
        aside.startsWith(damaged.fileName() + QStringLiteral(".corrupt-")))
        << aside.toStdString();
    // The damaged file is kept under its new name, not deleted.
    EXPECT_TRUE(QFile::exists(aside));
    EXPECT_EQ(report.value(QStringLiteral("waiting")).toInt(), 1);
    EXPECT_TRUE(statusLines(report).join(QLatin1Char('\n')).contains(QStringLiteral("moved aside:")));
}
