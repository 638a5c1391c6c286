// What a user and an organisation control: the key lists that hold values back before a
// record is stored, the sent log, and zemctl forwarder show, through a host, the forwarder
// and the receiver.
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

#include "contract/IZEMCollector.h"
#include "peers/comserver/comserver.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/privacy.h"
#include "peers/forwarder/sentlog.h"
#include "peers/forwarder/store.h"
#include "tests/forwarder/fixture.h"
#include "tests/forwarder/receiver.h"
#include "tests/support/harness.h"

#ifdef _WIN32
#  include <QtCore/QSettings>
#else
#  include "emulation/registry.h"
#endif

using namespace ZEM::Forwarder;

namespace {

void setMachineSetting(const QString& name, const QString& value)
{
#ifdef _WIN32
    QSettings(QLatin1String(ZEMForwarderSettings::machineKey), QSettings::NativeFormat).setValue(name, value);
#else
    ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::machineKey), name, value);
#endif
}

void removeMachineSettings()
{
#ifdef _WIN32
    QSettings(QLatin1String(ZEMForwarderSettings::machineKey), QSettings::NativeFormat).clear();
#endif
}

// Every byte of every file under `folder`, the store's write-ahead log among them.
QByteArray everyFile(const QString& folder)
{
    QByteArray all;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

QByteArray requestsText(const forwardertest::Receiver& receiver)
{
    QByteArray all;
    for (const QJsonObject& request : receiver.requests())
        all += QJsonDocument(request).toJson(QJsonDocument::Compact);
    return all;
}

const char* const forwarderVariables[] = {"ZEM_FORWARDER_DATA", "OTEL_EXPORTER_OTLP_ENDPOINT",
                                          "OTEL_RESOURCE_ATTRIBUTES"};

} // namespace

TEST(KeyLists, DropAndHashPayloadMembers)
{
    const QString salt = QStringLiteral("salt");
    const QString hashedD1 = hashedValue(salt, QStringLiteral("D-1"));
    const QString hashed42 = hashedValue(salt, QStringLiteral("42"));
    struct Case {
        const char* name;
        QString payload;
        QStringList drop, hash;
        QString expected;
    };
    const Case cases[] = {
        {"Qt's indented form keeps its layout",
         QStringLiteral(
             "{\n    \"dognum\": \"D-1\",\n    \"fncode\": 1010,\n    \"prjname\": \"Bridge\"\n}\n"),
         {QStringLiteral("prjname")},
         {},
         QStringLiteral("{\n    \"dognum\": \"D-1\",\n    \"fncode\": 1010\n}")},
        {"hashed string, number, and null left null",
         QStringLiteral(R"({"dognum":"D-1","n":42,"z":null,"k":1})"),
         {},
         {QStringLiteral("dognum"), QStringLiteral("n"), QStringLiteral("z")},
         QStringLiteral(R"({"dognum":"%1","n":"%2","z":null,"k":1})").arg(hashedD1, hashed42)},
        {"an escaped key is the key it spells",
         QStringLiteral(R"({"\u0064ognum":"D-1","a":1})"),
         {QStringLiteral("dognum")},
         {},
         QStringLiteral(R"({"a":1})")},
        {"every repeat of a key",
         QStringLiteral(R"({"prjname":"A","a":1,"prjname":"B"})"),
         {QStringLiteral("prjname")},
         {},
         QStringLiteral(R"({"a":1})")},
        {"nested values with brackets and quotes in strings",
         QStringLiteral(R"({"x":{"y":"}\"]"},"prjname":["a",{"b":"}"}],"z":"\\"})"),
         {QStringLiteral("prjname")},
         {},
         QStringLiteral(R"({"x":{"y":"}\"]"},"z":"\\"})")},
        {"the last key dropped leaves no comma",
         QStringLiteral(R"({"a":1, "prjname":"B"})"),
         {QStringLiteral("prjname")},
         {},
         QStringLiteral(R"({"a":1})")},
        {"a key in neither list leaves the text as it was",
         QStringLiteral(" {\"a\" : 1} "),
         {QStringLiteral("b")},
         {},
         QStringLiteral(" {\"a\" : 1} ")},
        {"text that is not an object has no keys",
         QStringLiteral("prjname=Bridge"),
         {QStringLiteral("prjname")},
         {},
         QStringLiteral("prjname=Bridge")},
        {"keys are case-sensitive",
         QStringLiteral(R"({"PrjName":"B"})"),
         {QStringLiteral("prjname")},
         {},
         QStringLiteral(R"({"PrjName":"B"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(applyKeyLists(c.payload, KeyLists{c.drop, c.hash}, salt), c.expected);
    }
    EXPECT_NE(hashedValue(QStringLiteral("other"), QStringLiteral("D-1")), hashedD1);
    EXPECT_EQ(hashedD1.size(), 64);
}

TEST(KeyLists, RecordsWithAPayloadAreScreenedAndAMissingSaltDropsTheHashedKeys)
{
    const KeyLists lists{{QStringLiteral("prjname")}, {QStringLiteral("dognum")}};
    const QString payload = QStringLiteral(R"({"dognum":"D-1","prjname":"B","a":1})");
    std::vector<Record> records(3);
    records[0].method = Method::Log;
    records[1].method = Method::Register;
    records[2].method = Method::RelayA;
    for (Record& record : records)
        record.body = payload;
    std::vector<Record> unsalted = records;
    applyKeyLists(records, lists, QStringLiteral("salt"));
    const QString screened = QStringLiteral(R"({"dognum":"%1","a":1})")
                                 .arg(hashedValue(QStringLiteral("salt"), QStringLiteral("D-1")));
    EXPECT_EQ(records[0].body, screened);
    EXPECT_EQ(records[1].body, screened);
    EXPECT_EQ(records[2].body, payload); // a relay's value is the host's own message
    applyKeyLists(unsalted, lists, QString());
    EXPECT_EQ(unsalted[0].body, QStringLiteral(R"({"a":1})"));
}

TEST(KeyLists, SettingsAreReadAsListsAndTheSentLogsLimits)
{
    struct Case {
        const char* name;
        QHash<QString, QString> machine;
        QStringList dropKeys;
        int sentLogRecords;
        bool sentLogValues;
        bool problem;
    };
    const Case cases[] = {
        {"defaults", {}, {}, 10000, true, false},
        {"a list with spaces, blanks and a repeat",
         {{QStringLiteral("DropKeys"), QStringLiteral(" prjname , ,projectid,prjname")}},
         {QStringLiteral("prjname"), QStringLiteral("projectid")},
         10000,
         true,
         false},
        {"values off, no sent log",
         {{QStringLiteral("SentLogValues"), QStringLiteral("off")},
          {QStringLiteral("SentLogRecords"), QStringLiteral("0")}},
         {},
         0,
         false,
         false},
        {"a word that is not on or off keeps values",
         {{QStringLiteral("SentLogValues"), QStringLiteral("maybe")}},
         {},
         10000,
         true,
         true},
        {"a negative count is refused",
         {{QStringLiteral("SentLogRecords"), QStringLiteral("-1")}},
         {},
         10000,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigSource source;
        source.environment = [](const char*) { return QByteArray(); };
        source.machine = [&](const QString& name) { return c.machine.value(name); };
        const Config config = readConfig(source);
        EXPECT_EQ(config.dropKeys, c.dropKeys);
        EXPECT_EQ(config.sentLogRecords, c.sentLogRecords);
        EXPECT_EQ(config.sentLogValues, c.sentLogValues);
        EXPECT_EQ(config.sentLogDays, 30);
        EXPECT_EQ(!config.problems.isEmpty(), c.problem)
            << config.problems.join(QLatin1Char('\n')).toStdString();
    }
}

class SentLog : public forwardertest::EngineTest {
protected:
    void logPayloads(int count)
    {
        for (int i = 0; i < count; ++i)
            engine->take(Method::Log, QStringLiteral("ui"),
                         QStringLiteral(R"({"fncode":1010,"prjname":"Bridge %1","gid":"g"})").arg(i),
                         QStringLiteral("host"), QStringLiteral("1.0"));
    }
    std::vector<SentEntry> entries() { return readSentLog(store().connection(), -1); }
};

TEST_F(SentLog, KeepsWhatLeftWithinItsLimits)
{
    config.sentLogRecords = 3;
    start();
    logPayloads(5);
    commitAndLook();
    ASSERT_TRUE(receiver.waitRecords(5));
    clock.advance(0);
    ASSERT_EQ(counter("uploaded"), 5);
    std::vector<SentEntry> kept = entries();
    ASSERT_EQ(kept.size(), 3u); // the newest three
    EXPECT_EQ(kept.back().record.id, receiver.ids().last());
    EXPECT_EQ(kept.front().record.body, QStringLiteral(R"({"fncode":1010,"prjname":"Bridge 2","gid":"g"})"));
    EXPECT_EQ(kept.front().code, 1010);
    EXPECT_EQ(kept.front().keys, (QStringList{"fncode", "prjname", "gid"}));

    // Past its days an entry goes with the next delivery.
    clock.advance(qint64(config.sentLogDays) * 24 * 3600 * 1000 + 1);
    logPayloads(1);
    commitAndLook();
    ASSERT_TRUE(receiver.waitRecords(6));
    clock.advance(0);
    ASSERT_EQ(counter("uploaded"), 6);
    kept = entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().record.id, receiver.ids().last());

    // A revoke purges it with the store.
    engine->changeConsent(Consent::Revoked);
    engine->sync();
    EXPECT_TRUE(entries().empty());
}

TEST_F(SentLog, WithoutValuesKeepsTheKeysAlone)
{
    config.sentLogValues = false;
    start();
    logPayloads(1);
    commitAndLook();
    ASSERT_TRUE(receiver.waitRecords(1));
    clock.advance(0);
    ASSERT_EQ(counter("uploaded"), 1);
    const std::vector<SentEntry> kept = entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.front().keysOnly);
    EXPECT_EQ(kept.front().keys, (QStringList{"fncode", "prjname", "gid"}));
    EXPECT_TRUE(kept.front().record.body.isEmpty());
}

TEST_F(SentLog, ARefusedBatchIsNotLoggedAsSent)
{
    receiver.script(QJsonArray{QJsonObject{{"status", 400}}});
    start();
    logPayloads(2);
    commitAndLook();
    ASSERT_TRUE(receiver.waitRequests(1));
    clock.advance(0);
    ASSERT_EQ(counter("dropped.refused"), 2);
    EXPECT_TRUE(entries().empty());
}

// What the sent log keeps of each kind of record, with values and keys only: the payload's keys
// and fncode from a Log or Register payload that is one JSON object, nothing from any other
// text, and a relay's text always, as it is not a payload.
TEST(SentLogEntries, KeepEachRecordAsItLeft)
{
    struct Case {
        const char* name;
        Method method;
        QString topic;
        QString body;
        QStringList keys;
        int code;
    };
    const Case cases[] = {
        {"object",
         Method::Log,
         "ui",
         R"({"fncode":1010,"prjname":"Bridge","gid":"g"})",
         {"fncode", "prjname", "gid"},
         1010},
        {"spaced, indented",
         Method::Log,
         "ui",
         "\r\n\t {\n    \"fncode\": -7,\n    \"a\": [1, {\"b\": 2}]\n} \n",
         {"fncode", "a"},
         -7},
        {"repeated keys, the last fncode",
         Method::Log,
         "ui",
         R"({"fncode":1,"k":null,"fncode":2})",
         {"fncode", "k", "fncode"},
         2},
        {"fncode as a string", Method::Log, "ui", R"({"fncode":"1010"})", {"fncode"}, -1},
        {"fncode not an int", Method::Log, "ui", R"({"fncode":10.5,"x":1e3})", {"fncode", "x"}, -1},
        {"escaped and wide keys",
         Method::Log,
         "ui",
         "{\"q\\\"uote\":1,\"功能\":2,\"\\u0001\":3}",
         {"q\"uote", "功能", "\u0001"},
         -1},
        {"empty object", Method::Log, "ui", "{}", {}, -1},
        {"plain text", Method::Log, "ui", "words and more words", {}, -1},
        {"text after the object", Method::Log, "ui", R"({"fncode":5} and more)", {}, -1},
        {"byte order mark first", Method::Log, "ui", QStringLiteral("\uFEFF{\"fncode\":5}"), {}, -1},
        {"an array", Method::Log, "ui", "[1, 2]", {}, -1},
        {"empty", Method::Log, "ui", "", {}, -1},
        {"register", Method::Register, "reg", R"({"fncode":3,"name":"n"})", {"fncode", "name"}, 3},
        {"relay text", Method::RelayA, "relay", R"({"fncode":9})", {}, -1},
        {"relay kind", Method::RelayB, "4", "relayed", {}, -1},
    };
    std::vector<Record> records;
    for (const Case& c : cases) {
        Record record;
        record.method = c.method;
        record.topic = c.topic;
        record.body = c.body;
        record.id = QString::fromUtf8(c.name);
        record.timeNs = qint64(records.size()) + 100;
        record.seq = qint64(records.size()) + 1;
        record.serviceName = QStringLiteral("host");
        records.push_back(record);
    }
    for (const bool values : {true, false}) {
        SCOPED_TRACE(values ? "with values" : "keys only");
        QTemporaryDir dir;
        QString error;
        const auto store = Store::open(dir.path(), Consent::Granted, true, &error);
        ASSERT_TRUE(store) << error.toStdString();
        ASSERT_TRUE(store->commit(records, {}));
        std::vector<StoredRecord> rows;
        ASSERT_TRUE(store->read(100, &rows));
        ASSERT_EQ(rows.size(), records.size());
        sqlite3* db = store->connection();
        ASSERT_TRUE(logDelivered(db, rows.front().row, rows.back().row, 5000, {30, 100, values}));
        const std::vector<SentEntry> kept = readSentLog(db, -1);
        ASSERT_EQ(kept.size(), records.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            const SentEntry& entry = kept[i];
            const bool payload = c.method == Method::Log || c.method == Method::Register;
            EXPECT_EQ(entry.sentNs, 5000);
            EXPECT_EQ(entry.record.id, records[i].id);
            EXPECT_EQ(entry.record.timeNs, records[i].timeNs);
            EXPECT_EQ(entry.record.method, c.method);
            EXPECT_EQ(entry.record.topic, c.topic);
            EXPECT_EQ(entry.keys, c.keys);
            EXPECT_EQ(entry.code, c.code);
            EXPECT_EQ(entry.keysOnly, !values && payload);
            EXPECT_EQ(entry.record.body, !values && payload ? QString() : c.body);
        }
    }
}

class HostPrivacy : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ZEM::ComServer::registerServer(CLSID_ZEMForwarder, QLatin1String(ZEMCollectorProgId),
                                                   QStringLiteral(ZEM_TEST_FORWARDER),
                                                   ZEM::ComServer::Scope::Machine));
        qputenv("ZEM_FORWARDER_DATA", QFile::encodeName(folder()));
        qputenv("OTEL_EXPORTER_OTLP_ENDPOINT",
                QStringLiteral("http://127.0.0.1:%1").arg(receiver.port()).toUtf8());
        qputenv("OTEL_RESOURCE_ATTRIBUTES", "host.name=desk-17,deployment.environment=test");
        setMachineSetting(QStringLiteral("Consent"), QStringLiteral("granted"));
    }
    void TearDown() override
    {
        removeMachineSettings();
        for (const char* name : forwarderVariables)
            qunsetenv(name);
    }
    QString folder() const { return sandbox.path() + QStringLiteral("/forwarder"); }
    zemtest::CommandResult zemctl(const QStringList& args)
    {
        return zemtest::runCommand(QStringLiteral(ZEMCTL), args);
    }
    QJsonObject zemctlJson(const QStringList& args)
    {
        const zemtest::CommandResult result = zemctl(args);
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        return QJsonDocument::fromJson(result.out.toUtf8()).object();
    }
    // Waits (30 s at most) until the store counts `count` records delivered: the answer is
    // applied after the receiver has the request.
    bool delivered(qint64 count)
    {
        QDeadlineTimer deadline(30000);
        QString error;
        const auto opened = Store::open(folder(), Consent::Pending, false, &error);
        while (opened && !deadline.hasExpired()) {
            if (opened->counters().value(QStringLiteral("uploaded")) >= count)
                return true;
            QThread::msleep(10);
        }
        return false;
    }
    // A host's session: two records with the values a provider gives, taken down, and sent at
    // the next start.
    void hostSession(zemtest::ZemCopy& zem, zemtest::RecordingProvider& provider)
    {
        IZEM* client = zem.client();
        client->setValueProvider(&provider);
        client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
        client->registerModule(QStringLiteral("abc"));
        client->logActionByCode(1010, QStringLiteral("ui"));
        client->logActionByCode(1010, QStringLiteral("ui"));
        client->shutdown();
    }

    zemtest::Sandbox sandbox;
    forwardertest::Receiver receiver;
};

TEST_F(HostPrivacy, HeldBackValuesAreInNoStoreFileRequestOrSentLog)
{
    setMachineSetting(QStringLiteral("DropKeys"), QStringLiteral("prjname, projectid"));
    setMachineSetting(QStringLiteral("HashKeys"), QStringLiteral("dognum"));
    setMachineSetting(QStringLiteral("DropResource"), QStringLiteral("host.name,os.description"));
    zemtest::RecordingProvider provider;
    provider.answers = {{QStringLiteral("prjname"), QStringLiteral("Secret Bridge")},
                        {QStringLiteral("projectid"), QStringLiteral("PRJ-9931")},
                        {QStringLiteral("dognum"), QStringLiteral("DONGLE-4711")},
                        {QStringLiteral("ModuleID"), QStringLiteral("estim")}};
    zemtest::ZemCopy zem(sandbox.path() + QStringLiteral("/zem"));
    hostSession(zem, provider);

    // Stored, not yet sent: show --waiting reads them from this user's store.
    const QJsonArray waiting =
        zemctlJson({"forwarder", "show", "--waiting", "--json"}).value(QStringLiteral("waiting")).toArray();
    ASSERT_EQ(waiting.size(), 3); // the module's registration and the two actions
    const QJsonObject shown = waiting[1].toObject();
    EXPECT_EQ(shown.value(QStringLiteral("name")).toString(), QStringLiteral("粘贴"));
    EXPECT_EQ(shown.value(QStringLiteral("group")).toString(), QStringLiteral("剪切板"));
    EXPECT_EQ(shown.value(QStringLiteral("code")).toInt(), 1010);
    EXPECT_EQ(shown.value(QStringLiteral("module")).toString(), QStringLiteral("estim"));
    EXPECT_EQ(shown.value(QStringLiteral("trigger")).toString(), QStringLiteral("ui"));
    const QJsonObject values = shown.value(QStringLiteral("values")).toObject();
    EXPECT_FALSE(values.contains(QStringLiteral("prjname")));
    EXPECT_FALSE(values.contains(QStringLiteral("projectid")));
    const QString hashedDongle = values.value(QStringLiteral("dognum")).toString();
    EXPECT_EQ(hashedDongle.size(), 64);
    EXPECT_EQ(values.value(QStringLiteral("sessionid")).toString(), QStringLiteral("sessionid-value"));

    IZEM* client = zem.client();
    client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
    ASSERT_TRUE(receiver.waitRecords(3));
    ASSERT_TRUE(delivered(3));
    client->shutdown();

    const QJsonObject resource =
        receiver.requests().first().value(QStringLiteral("resources")).toArray().first().toObject();
    EXPECT_FALSE(resource.contains(QStringLiteral("host.name")));
    EXPECT_FALSE(resource.contains(QStringLiteral("os.description")));
    EXPECT_EQ(resource.value(QStringLiteral("deployment.environment")).toString(), QStringLiteral("test"));
    const QJsonArray records = receiver.requests().first().value(QStringLiteral("records")).toArray();
    // The same value hashes alike in both records, so counts per value survive.
    for (int i : {1, 2})
        EXPECT_TRUE(records[i].toObject().value(QStringLiteral("body")).toString().contains(hashedDongle));

    const QJsonArray sent =
        zemctlJson({"forwarder", "show", "--sent", "--json"}).value(QStringLiteral("sent")).toArray();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[2].toObject().value(QStringLiteral("id")).toString(), receiver.ids().last());
    EXPECT_EQ(sent[2].toObject().value(QStringLiteral("values")).toObject().value(QStringLiteral("dognum")),
              hashedDongle);

    const QByteArray stored = everyFile(folder());
    const QByteArray requests = requestsText(receiver);
    for (const char* secret : {"Secret Bridge", "PRJ-9931", "DONGLE-4711", "desk-17"}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(stored.contains(secret));
        EXPECT_FALSE(requests.contains(secret));
        EXPECT_FALSE(QString::fromUtf8(requests).contains(QString::fromUtf8(secret)));
    }
    EXPECT_TRUE(requests.contains("sessionid-value")); // what no list names goes as it was

    const zemtest::CommandResult status = zemctl({"forwarder", "status"});
    EXPECT_TRUE(status.out.contains(QStringLiteral("dropped keys:")) &&
                status.out.contains(QStringLiteral("prjname,projectid (machine setting DropKeys)")))
        << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("dognum (machine setting HashKeys)")));
    EXPECT_TRUE(
        status.out.contains(QStringLiteral("host.name,os.description (machine setting DropResource)")));
}

TEST_F(HostPrivacy, ShowPrintsEachRecordAsItsUserReadsIt)
{
    setMachineSetting(QStringLiteral("Consent"), QStringLiteral("pending"));
    zemtest::RecordingProvider provider;
    provider.answers = {{QStringLiteral("ModuleID"), QStringLiteral("estim")}};
    zemtest::ZemCopy zem(sandbox.path() + QStringLiteral("/zem"));
    EXPECT_EQ(zemctl({"forwarder", "show"}).out, QStringLiteral("no record waits\n"));
    hostSession(zem, provider);

    const zemtest::CommandResult shown = zemctl({"forwarder", "show", "--limit", "2"});
    EXPECT_EQ(shown.status, 0) << shown.err.toStdString();
    EXPECT_TRUE(shown.out.contains(QStringLiteral("  粘贴 / 剪切板 (1010)\n"))) << shown.out.toStdString();
    EXPECT_TRUE(shown.out.contains(QStringLiteral("  module:     estim\n")));
    EXPECT_TRUE(shown.out.contains(QStringLiteral("  trigger:    ui\n")));
    EXPECT_TRUE(shown.out.contains(QStringLiteral("  prjname:    prjname-value\n")));
    EXPECT_TRUE(shown.out.contains(QStringLiteral("2 of 3 waiting records shown (--limit)\n")));
    EXPECT_EQ(zemctl({"forwarder", "show", "--sent"}).out, QStringLiteral("no record in the sent log\n"));

    for (const QStringList& args : {QStringList{"forwarder", "show", "--limit", "0"},
                                    QStringList{"forwarder", "show", "--sent", "--waiting"},
                                    QStringList{"forwarder", "show", "extra"}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(zemctl(args).status, 2);
    }
}

// zemctl status says what the forwarder does with a record taken now, in each of its states.
TEST_F(HostPrivacy, StatusTellsWhatTheForwarderDoesInEachState)
{
    struct Case {
        const char* name;
        QList<QPair<QString, QString>> settings;
        const char* variable; // OTEL_SDK_DISABLED=true when set
        const char* consent;
        const char* paused; // the uploader's note that uploads pause
        QString line;
    };
    // Headers another test left in this user's settings (Windows' registry is shared) follow it.
    const QString sends = QStringLiteral("forwarder: sends to %1").arg(receiver.url());
    const Case cases[] = {
        {"granted", {}, nullptr, "grant", nullptr, sends},
        {"disabled by the setting",
         {{"Disabled", "true"}},
         nullptr,
         "grant",
         nullptr,
         "forwarder: disabled (machine setting Disabled): stores and sends nothing\n"},
        {"disabled by the environment",
         {},
         "OTEL_SDK_DISABLED",
         "grant",
         nullptr,
         "forwarder: disabled (environment OTEL_SDK_DISABLED): stores and sends nothing\n"},
        {"revoked",
         {},
         nullptr,
         "revoke",
         nullptr,
         "forwarder: drops every record: consent is revoked (\"zemctl forwarder consent grant\")\n"},
        {"pending, kept",
         {{"Consent", "pending"}},
         nullptr,
         nullptr,
         nullptr,
         "forwarder: keeps records but sends none: consent is pending (\"zemctl forwarder consent grant\")\n"},
        {"pending, dropped",
         {{"Consent", "pending"}, {"PendingRecords", "drop"}},
         nullptr,
         nullptr,
         nullptr,
         "forwarder: drops every record: consent is pending and PendingRecords is drop (\"zemctl forwarder "
         "consent grant\")\n"},
        {"paused",
         {},
         nullptr,
         "grant",
         "401 Unauthorized; check the token",
         "forwarder: keeps records but sends none: uploads are paused: 401 Unauthorized; check the token\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder()).removeRecursively();
        for (const auto& setting : c.settings)
            setMachineSetting(setting.first, setting.second);
        if (c.variable)
            qputenv(c.variable, "true");
        if (c.consent) {
            ASSERT_EQ(zemctl({"forwarder", "consent", QString::fromLatin1(c.consent)}).status, 0);
        }
        if (c.paused) {
            QString error;
            const auto store = Store::open(folder(), Consent::Pending, true, &error);
            ASSERT_TRUE(store) << error.toStdString();
            store->setMeta(MetaKey::UploadPaused, QString::fromLatin1(c.paused));
        }
        const zemtest::CommandResult result = zemctl({"status"});
        EXPECT_TRUE(result.out.contains(c.line)) << result.out.toStdString();
        EXPECT_EQ(result.out.count(QStringLiteral("forwarder:")), 1);
        for (const auto& setting : c.settings)
            setMachineSetting(setting.first, setting.first == QLatin1String("Consent")
                                                 ? QStringLiteral("granted")
                                                 : QString());
        if (c.variable)
            qunsetenv(c.variable);
    }
}
