// COM stand-in: apartments, ProgID lookup and in-process creation.
#include <gtest/gtest.h>

#include <QtCore/QDir>

#include <thread>

#include <sys/stat.h>

#include "contract/IZEMCollector.h"
#include "tests/support/harness.h"
#include "emulation/registry.h"

namespace {

// Exercises the COM calls and the registry hive behind them, from apartment counting and GUID text
// to the creation of a test collector. Creation goes from a ProgID to a CLSID and on to a library
// path, each looked up in values that the tests write into a sandbox's hive. An apartment must be
// entered first, which the creation fixture does and one test leaves out to see the refusal. Tests
// of the apartment itself run on threads of their own, so that no mode stays behind on the
// runner's thread. The sandbox's collector record shows how many objects live and lets a test make
// creation fail.
QString guidText(REFGUID guid)
{
    // Two braces, 32 hex digits and four hyphens make 38 characters. StringFromGUID2 counts the
    // NUL too and returns 39, so the NUL is left out of the string below.
    OLECHAR buffer[39];
    EXPECT_EQ(StringFromGUID2(guid, buffer, 39), 39);
    return QString(reinterpret_cast<const QChar*>(buffer), 38);
}

QString progId()
{
    return QString::fromLatin1(ZEMCollectorProgId);
}

// Apartment state belongs to a thread, so a new thread starts with none. The join keeps the caller
// waiting until fn is done, which also means that a nested call runs while the outer thread still
// holds its apartment.
template <class Fn>
void onNewThread(Fn fn)
{
    std::thread(fn).join();
}

} // namespace

TEST(Apartment, SameModeCountsAndOtherModeIsRefused)
{
    onNewThread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // S_FALSE is a success and adds a level, so two calls to CoUninitialize are needed before
        // the other mode is accepted.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        // A refused call adds no level and must not be paired with a CoUninitialize, or the count
        // would drop too far.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE); // one level left
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
}

TEST(Apartment, BelongsToItsThread)
{
    onNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // The outer thread is still single-threaded here, so S_OK for the other mode shows that
        // the mode is not kept for the whole process.
        onNewThread([] {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            CoUninitialize();
        });
        CoUninitialize();
    });
}

TEST(Guid, TextRoundTrips)
{
    EXPECT_EQ(guidText(IID_IZEMCollector), QStringLiteral("{FF2B9460-7D34-423D-969C-79881C4384A1}"));
    CLSID parsed{};
    const QString text = guidText(CLSID_TestCollector);
    ASSERT_EQ(CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.utf16()), &parsed), S_OK);
    EXPECT_TRUE(parsed == CLSID_TestCollector);
}

TEST(Guid, OnlyTheBracedFormIsRead)
{
    const struct {
        const char16_t* text;
        HRESULT result;
    } cases[] = {
        {u"{ff2b9460-7d34-423d-969c-79881c4384a1}", S_OK},
        {u"{00000000-0000-0000-0000-000000000000}", S_OK},
        {u"FF2B9460-7D34-423D-969C-79881C4384A1", CO_E_CLASSSTRING},
        {u"{FF2B9460-7D34-423D-969C-79881C4384A1", CO_E_CLASSSTRING},
        {u"{FF2B9460-7D34-423D-969C-79881C4384A1}x", CO_E_CLASSSTRING},
        {u"{FF2B9460-7D34-423D-969C-79881C4384AG}", CO_E_CLASSSTRING},
        {u"{FF2B9460+7D34-423D-969C-79881C4384A1}", CO_E_CLASSSTRING},
        {u"{not-a-guid}", CO_E_CLASSSTRING},
        // A byte-order mark is a code unit like any other, not a marker to drop.
        {u"\uFEFF{FF2B9460-7D34-423D-969C-79881C4384A1}", CO_E_CLASSSTRING},
        {u"\uFFFE{FF2B9460-7D34-423D-969C-79881C4384A1}", CO_E_CLASSSTRING},
        {u"", CO_E_CLASSSTRING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        CLSID parsed{};
        EXPECT_EQ(CLSIDFromString(c.text, &parsed), c.result);
        if (c.result == S_OK) {
            // guidText writes capitals, so its text is lowered before the comparison. A row that
            // expects S_OK must therefore be spelt in lower case.
            EXPECT_EQ(guidText(parsed).toLower(), QString::fromUtf16(c.text));
        }
    }
}

// Key and value names match without regard to case, as in the registry: in a hive kept by
// hand, by other tools or by older writers, one key may be spelt several ways.
TEST(RegistryStandIn, KeyAndValueNamesMatchWithoutRegardToCase)
{
    zemtest::Sandbox sandbox;
    const QString hive = ZEM::Emulation::hiveFile(QStringLiteral("HKEY_LOCAL_MACHINE"));
    // The first part of a key below the root is the section, and the rest joined with the value's
    // name is the entry: Software\Varnel\Rule with value Path is Varnel\Rule\Path under
    // [Software]. The unnamed value is stored as Default. The two sections differ only in case, so
    // a lookup has to consider both.
    sandbox.writeFile(hive, "[Software]\nVarnel\\Rule\\Path=one\nVarnel\\Rule\\Default=root\n"
                            "[SOFTWARE]\nVarnel\\Other\\Name=two\n");
    const struct {
        const char* key;
        const char* value;
        const char* expected; // null: absent
    } reads[] = {
        {"HKEY_LOCAL_MACHINE\\Software\\Varnel\\Rule", "Path", "one"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\rule", "PATH", "one"},
        {"hkey_local_machine\\software\\varnel\\rule", "path", "one"},
        {"HKLM\\SOFTWARE\\Varnel\\Rule", "", "root"},
        {"HKEY_LOCAL_MACHINE\\Software\\Varnel\\Rule", "default", "root"},
        {"HKEY_LOCAL_MACHINE\\software\\Varnel\\Other", "name", "two"}, // the second spelling
        {"HKEY_LOCAL_MACHINE\\Software\\Varnel\\Rul", "Path", nullptr},
        {"HKEY_LOCAL_MACHINE\\Software\\Varnel\\Rule", "Paths", nullptr},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(testing::Message() << r.key << " " << r.value);
        const QVariant read = ZEM::Emulation::readRegistryValue(QLatin1String(r.key), QLatin1String(r.value));
        // Validity tells an absent value from one that is present but empty, which toString()
        // alone could not do.
        EXPECT_EQ(read.isValid(), r.expected != nullptr);
        if (r.expected) {
            EXPECT_EQ(read.toString(), QLatin1String(r.expected));
        }
    }

    // A write goes to the value as the hive spells it, not beside it.
    ASSERT_TRUE(
        ZEM::Emulation::writeRegistryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\RULE"),
                                           QStringLiteral("PATH"), QStringLiteral("three")));
    EXPECT_EQ(ZEM::Emulation::readRegistryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Varnel\\Rule"),
                                                QStringLiteral("Path")),
              QVariant(QStringLiteral("three")));
    // This looks at the raw text with regard to case, since a read through the registry functions
    // would not reveal a second entry spelt PATH beside Path.
    EXPECT_FALSE(zemtest::readAll(hive).contains(QLatin1String("PATH")))
        << zemtest::readAll(hive).toStdString();

    // Removing a key removes every spelling of it.
    ASSERT_TRUE(ZEM::Emulation::removeRegistryKey(QStringLiteral("HKEY_LOCAL_MACHINE\\software\\varnel")));
    // The two keys lie in sections of different spelling and the removal used a third, so both
    // must be gone.
    for (const char* key :
         {"HKEY_LOCAL_MACHINE\\Software\\Varnel\\Rule", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Other"}) {
        EXPECT_FALSE(ZEM::Emulation::readRegistryValue(QLatin1String(key), QStringLiteral("Path")).isValid())
            << key;
        EXPECT_FALSE(ZEM::Emulation::readRegistryValue(QLatin1String(key), QStringLiteral("Name")).isValid())
            << key;
    }
}

// Keeps a multithreaded apartment open around each test. The sandbox is a member, so it is built
// before SetUp and outlives the CoUninitialize in TearDown.
class Creation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    HRESULT create(REFCLSID clsid, IZEMCollector** object)
    {
        return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                reinterpret_cast<LPVOID*>(object));
    }
    // Writes the two links that creation follows: the ProgID's CLSID key holds the class in
    // braces, and that class's InprocServer32 key holds the library. Both are unnamed values. The
    // path is not checked, so tests can register libraries that do not exist, and a later call
    // replaces the earlier path. The values end up in the HKEY_LOCAL_MACHINE hive, which the test
    // of unreadable hives relies on.
    void registerClass(const QString& library)
    {
        const QString clsid = guidText(CLSID_TestCollector);
        ZEM::Emulation::writeRegistryValue(QStringLiteral("HKEY_CLASSES_ROOT\\%1\\CLSID").arg(progId()),
                                           QString(), clsid);
        ZEM::Emulation::writeRegistryValue(
            QStringLiteral("HKEY_CLASSES_ROOT\\CLSID\\%1\\InprocServer32").arg(clsid), QString(), library);
    }
    CLSID progIdClass()
    {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId().utf16()), &clsid), S_OK);
        return clsid;
    }

    zemtest::Sandbox sandbox;
};

TEST_F(Creation, RegisteredServerCreatesItsObject)
{
    sandbox.registerCollector();
    IZEMCollector* collector = nullptr;
    ASSERT_EQ(create(progIdClass(), &collector), S_OK);
    ASSERT_NE(collector, nullptr);
    // One object lives after creation and none after a single Release, so creation itself left no
    // extra reference behind.
    EXPECT_EQ(sandbox.collector().live, 1);
    collector->Release();
    EXPECT_EQ(sandbox.collector().live, 0);
}

TEST_F(Creation, UserRegistrationOverridesTheMachines)
{
    // The machine's entry names a library that cannot be loaded, so creation can only succeed
    // through the user's entry. The ProgID is still resolved from the machine's registration.
    registerClass(QStringLiteral("/nonexistent/libmachine.so"));
    const QString clsid = guidText(CLSID_TestCollector);
    ZEM::Emulation::writeRegistryValue(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\%1\\InprocServer32").arg(clsid),
        QString(), zemtest::libraryPath("testcollector"));
    IZEMCollector* collector = nullptr;
    ASSERT_EQ(create(progIdClass(), &collector), S_OK);
    collector->Release();
}

TEST_F(Creation, OnlyRegularHivesOfBoundedSizeAreRead)
{
    registerClass(zemtest::libraryPath("testcollector"));
    const QString hive = ZEM::Emulation::hiveFile(QStringLiteral("HKEY_LOCAL_MACHINE"));
    const QByteArray registration = zemtest::readAll(hive).toUtf8();
    // Puts something unusable in the hive's place. Opening a FIFO for reading waits for a writer,
    // so a reader that did not check the kind of file first would hang here. The oversized hive
    // keeps the valid registration at its start and adds a comment line of maxHiveBytes
    // characters, so its size is the only ground for refusing it.
    const auto replaceHive = [&](const char* kind) {
        QFile::remove(hive);
        if (std::string(kind) == "fifo")
            ASSERT_EQ(mkfifo(QFile::encodeName(hive).constData(), 0600), 0);
        else if (std::string(kind) == "folder")
            ASSERT_TRUE(QDir().mkdir(hive));
        else
            sandbox.writeFile(hive,
                              registration + "\n;" + QByteArray(ZEM::Emulation::maxHiveBytes, 'x') + "\n");
    };
    for (const char* kind : {"fifo", "folder", "oversized"}) {
        SCOPED_TRACE(kind);
        replaceHive(kind);
        EXPECT_FALSE(ZEM::Emulation::hiveProblem(hive).isEmpty());
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId().utf16()), &clsid),
                  REGDB_E_CLASSNOTREG);
        // Writing has to fail as well, since a hive that cannot be read cannot be changed without
        // losing what it holds.
        EXPECT_FALSE(ZEM::Emulation::writeRegistryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\x"),
                                                        QString(), 1));
        // The library's set-up reads the same hive, and goes on without a collector.
        zemtest::ZemCopy copy(sandbox.path() + QStringLiteral("/zem-") + QLatin1String(kind));
        copy.client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
        copy.client()->shutdown();
        EXPECT_EQ(sandbox.collector().created, 0);
        // QFile::remove in replaceHive cannot take away a folder, so that is done here before the
        // next kind is put in place.
        QDir(hive).removeRecursively();
    }
    // The same registration is found again once the file is regular and small, so an earlier
    // refusal does not stick.
    sandbox.writeFile(hive, registration);
    EXPECT_TRUE(ZEM::Emulation::hiveProblem(hive).isEmpty());
    progIdClass();
}

TEST_F(Creation, UnregisteredProgIdFails)
{
    CLSID clsid{};
    EXPECT_TRUE(FAILED(CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId().utf16()), &clsid)));
    // The pointer starts as a non-null marker, so the null check below proves that the failed call
    // cleared it.
    IZEMCollector* collector = reinterpret_cast<IZEMCollector*>(0x1);
    EXPECT_EQ(create(clsid, &collector), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(collector, nullptr);
}

TEST_F(Creation, TheProgIdIsTakenCodeUnitForCodeUnit)
{
    sandbox.registerCollector();
    const struct {
        const char* what;
        QString name;
        bool found;
    } cases[] = {
        {"as registered", progId(), true},
        {"after a byte-order mark", QChar(0xFEFF) + progId(), false},
        {"after a swapped byte-order mark", QChar(0xFFFE) + progId(), false},
    };
    // A lookup that decoded the name with QString::fromUtf16 would take a leading U+FEFF as a
    // byte-order marker, drop it and find the class. The class starts zeroed, so it equals
    // CLSID_TestCollector only if the lookup filled it in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CLSID clsid{};
        const HRESULT result = CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(c.name.utf16()), &clsid);
        EXPECT_EQ(SUCCEEDED(result), c.found);
        EXPECT_EQ(clsid == CLSID_TestCollector, c.found);
    }
}

TEST_F(Creation, FailuresGiveACodeAndNoObject)
{
    // The first two rows fail before any object exists: one path is missing, the other would
    // depend on the working directory. In the last two the library is usable and the test
    // collector refuses, first the interface and then the creation.
    struct Case {
        const char* what;
        QString library;
        bool refuseInterface;
        HRESULT createResult;
    } cases[] = {
        {"library missing", QStringLiteral("/nonexistent/libcollector.so"), false, S_OK},
        {"relative to the working directory", QStringLiteral("./libtestcollector.so"), false, S_OK},
        {"interface refused", zemtest::libraryPath("testcollector"), true, S_OK},
        {"creation refused", zemtest::libraryPath("testcollector"), false, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registerClass(c.library);
        sandbox.collector().refuseInterface = c.refuseInterface;
        sandbox.collector().createResult = c.createResult;
        IZEMCollector* collector = reinterpret_cast<IZEMCollector*>(0x1);
        // The ProgID resolves in each row, so the failure comes from the creation step alone.
        EXPECT_TRUE(FAILED(create(progIdClass(), &collector)));
        EXPECT_EQ(collector, nullptr);
        // When the interface is refused, an object that was already made must be let go again, or
        // it would still be counted here.
        EXPECT_EQ(sandbox.collector().live, 0);
        sandbox.collector().reset();
    }
}

TEST(CreationWithoutApartment, IsRefused)
{
    // A new thread has no apartment left over from other tests. The test registers nothing, so
    // getting CO_E_NOTINITIALIZED and not REGDB_E_CLASSNOTREG shows that the apartment is checked
    // before the class is looked up.
    onNewThread([] {
        IZEMCollector* collector = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestCollector, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                   reinterpret_cast<LPVOID*>(&collector)),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(collector, nullptr);
    });
}
