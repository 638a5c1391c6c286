// The purge mark: a store purges itself once for each new mark that the installer or a policy
// sets, at the writer's open, and never again for the same mark.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "contract/IZEMCollector.h"
#include "peers/comserver/comserver.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/purgemark.h"
#include "peers/forwarder/store.h"
#include "platform/registry.h"
#include "tests/support/harness.h"

#ifdef _WIN32
#  include <QtCore/QSettings>
#else
#  include "emulation/registry.h"
#endif

using namespace ZEM::Forwarder;

namespace {

// Purging by mark is tested at two levels. The store tests pass purgeOnNewMark a map from place to
// mark, then check its result, the waiting records, the consent and the counter of purged records.
// The forwarder test writes marks to the registry, runs a host from start to shutdown, and then
// opens the same store folder to count what still waits. The registry keys and the data folder
// variable outlive a run, so the fixture sets them up and clears them around the test.
const QString machinePolicyKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder");
const QString userPolicyKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Policies\\Varnel\\ZEM\\Forwarder");
const QString machineKey = QString::fromLatin1(ZEMForwarderSettings::machineKey);

// A number is written as a REG_DWORD, as a policy template writes it.
void setValue(const QString& key, const QString& name, const QVariant& value)
{
#ifdef _WIN32
    // The temporary QSettings is destroyed at the end of the statement, which writes the value out
    // before a host starts and looks for it.
    QSettings(key, QSettings::NativeFormat).setValue(name, value);
#else
    ZEM::Emulation::writeRegistryValue(key, name, value);
#endif
}

// The body doubles as the id, so records with different bodies have different ids.
Record record(const QString& body)
{
    Record made;
    made.id = body;
    made.method = Method::Log;
    made.body = body;
    made.timeNs = 1;
    return made;
}

class PurgeMarkStore : public ::testing::Test {
protected:
    // A failed open is reported here and gives null, so each test must assert the pointer before
    // it uses the store.
    std::unique_ptr<Store> open()
    {
        QString error;
        auto store = Store::open(dir.path(), Consent::Pending, true, &error);
        EXPECT_TRUE(store) << error.toStdString();
        return store;
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(PurgeMarkStore, EachNewMarkPurgesOnceAndResetsConsent)
{
    const QString machine = QStringLiteral("purge_mark.machine"),
                  policy = QStringLiteral("purge_mark.machine_policy");
    struct Step {
        const char* what;
        QMap<QString, QString> marks;
        bool purges;
    };
    // The steps run in order on one store and build on each other. When the machine mark A
    // disappears and later returns beside policy mark 1, neither step purges, so the mark of an
    // absent place must still be remembered. Changing A to B does purge.
    const Step steps[] = {
        {"no mark", {}, false},
        {"a first mark", {{machine, QStringLiteral("A")}}, true},
        {"the same mark", {{machine, QStringLiteral("A")}}, false},
        {"a second place with a mark", {{machine, QStringLiteral("A")}, {policy, QStringLiteral("1")}}, true},
        {"one place's mark gone", {{policy, QStringLiteral("1")}}, false},
        {"a mark back as it was", {{machine, QStringLiteral("A")}, {policy, QStringLiteral("1")}}, false},
        {"a changed mark", {{machine, QStringLiteral("B")}, {policy, QStringLiteral("1")}}, true},
    };
    auto store = open();
    ASSERT_TRUE(store);
    qint64 purged = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A purge sets consent back to Pending, so it is granted anew in each step; otherwise a
        // later step could not tell a reset from a leftover.
        ASSERT_TRUE(store->setConsent(Consent::Granted));
        ASSERT_TRUE(store->commit({record(QStringLiteral("a")), record(QStringLiteral("b"))}, {}));
        // Read just before the purge, because steps that don't purge leave their records behind
        // and the same two ids are committed again.
        const qint64 waiting = store->stats().waiting;
        EXPECT_EQ(purgeOnNewMark(*store, step.marks, Consent::Pending), step.purges);
        Consent consent = Consent::Granted;
        ASSERT_TRUE(store->consent(&consent));
        if (step.purges)
            purged += waiting;
        EXPECT_EQ(store->stats().waiting, step.purges ? 0 : waiting);
        EXPECT_EQ(consent, step.purges ? Consent::Pending : Consent::Granted);
        // The counter adds up over the steps and must survive the purges themselves, so it is
        // compared with a running total.
        EXPECT_EQ(store->counters().value(QStringLiteral("purged")), purged);
    }
}

TEST_F(PurgeMarkStore, APurgeLeavesNoCopyOfADamagedStore)
{
    auto store = open();
    ASSERT_TRUE(store);
    const QString copy = store->path() + QStringLiteral(".corrupt-20270101T000000000");
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("a record");
    // Closing flushes the text and releases the handle, since Windows may refuse to delete a file
    // that is still open.
    file.close();
    EXPECT_TRUE(purgeOnNewMark(*store, {{QStringLiteral("purge_mark.machine"), QStringLiteral("A")}},
                               Consent::Pending));
    EXPECT_FALSE(QFile::exists(copy));
}

// The forwarder as a host meets it, with the marks where the installer and a policy write them.
class PurgeMarkForwarder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ZEM::ComServer::registerServer(CLSID_ZEMForwarder, QLatin1String(ZEMCollectorProgId),
                                                   QStringLiteral(ZEM_TEST_FORWARDER),
                                                   ZEM::ComServer::Scope::Machine));
        qputenv("ZEM_FORWARDER_DATA", QFile::encodeName(folder()));
        // Nothing is sent: the records wait for consent.
        ASSERT_TRUE(
            ZEM::writeRegistryValue(machineKey, QStringLiteral("Consent"), QStringLiteral("pending")));
    }
    void TearDown() override
    {
        // Policy marks left behind would reach the next test's forwarder.
        for (const QString& key : {machinePolicyKey, userPolicyKey})
            ZEM::removeRegistryKey(key);
        ZEM::removeRegistryKey(machineKey);
        qunsetenv("ZEM_FORWARDER_DATA");
    }

    QString folder() const { return sandbox.path() + QStringLiteral("/forwarder"); }
    // One start of the host: it logs `count` records and shuts down.
    void run(int count)
    {
        IZEM* client = zem.client();
        client->initialize(QStringLiteral("estimator"), QStringLiteral("5.1"));
        for (int i = 0; i < count; ++i)
            client->logActionByCode(1010, QStringLiteral("ui"));
        client->shutdown();
    }
    // Returns -1 if the store can't be opened, which matches no expected count. The store is
    // closed again on return, before the next run.
    qint64 waiting()
    {
        QString error;
        auto store = Store::open(folder(), Consent::Pending, false, &error);
        EXPECT_TRUE(store) << error.toStdString();
        return store ? store->stats().waiting : -1;
    }

    // Must stay declared before zem, whose initialiser uses its path; zem is then also destroyed
    // first.
    zemtest::Sandbox sandbox;
    zemtest::ZemCopy zem{sandbox.path() + QStringLiteral("/zem")};
};

TEST_F(PurgeMarkForwarder, ANewMarkFromTheInstallerOrAPolicyPurgesAtTheNextStart)
{
    struct Case {
        const char* what;
        QString key;
        QVariant mark;
    };
    const Case cases[] = {
        {"the installer's text", machineKey, QStringLiteral("2027-01-04 10:00:00")},
        {"a machine policy's text", machinePolicyKey, QStringLiteral("January")},
        {"a user policy's REG_DWORD", userPolicyKey, 7},
        {"the installer's text once more", machineKey, QStringLiteral("2027-01-05 09:30:00")},
    };
    run(2);
    ASSERT_EQ(waiting(), 2);
    // Marks from earlier cases stay set, so each purge must come from the one value just written.
    // The 2 records from the first run, then the 3 left by each case, give the next purge
    // something to remove.
    for (const Case& step : cases) {
        SCOPED_TRACE(step.what);
        setValue(step.key, purgeMarkName(), step.mark);
        run(0);
        EXPECT_EQ(waiting(), 0);
        // What is taken after the purge stays: the mark is not new any more.
        run(3);
        // A further start with the same mark, logging nothing, shows that the 3 records survive
        // it.
        run(0);
        EXPECT_EQ(waiting(), 3);
    }
}
