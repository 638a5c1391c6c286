// A hive file made of the input, read through the COM stand-in's ProgID and class-id
// look-up. A class id found for a ProgID is the one its hive text names; a class-id text
// that parses prints back as the same text (in upper case) and parses again to the same
// id, as QUuid reads it too.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include "emulation/winapi.h"
#include "fuzz/support/fuzzinput.h"
#include "emulation/registry.h"
#include "platform/com.h"

namespace {

QString guidText(REFGUID guid)
{
    OLECHAR buffer[39];
    FUZZ_CHECK(StringFromGUID2(guid, buffer, 39) == 39, "a class id always prints");
    return QString(reinterpret_cast<const QChar*>(buffer), 38);
}

void checkRoundTrip(const QString& candidate)
{
    CLSID clsid{};
    if (FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(candidate.utf16()), &clsid)))
        return;
    // The text is read as a NUL-terminated string: what follows a NUL unit is not part of it.
    const QString text = candidate.left(candidate.indexOf(QChar(0)));
    const QString printed = guidText(clsid);
    FUZZ_CHECK(printed == text.toUpper(), "a class id prints back as its text");
    CLSID again{};
    FUZZ_CHECK(SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(printed.utf16()), &again)),
               "a printed class id parses");
    FUZZ_CHECK(again == clsid, "a printed class id parses to the same id");
    FUZZ_CHECK(QUuid(text) == ZEM::uuidOf(clsid), "QUuid reads the same id");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir root;
    static int round = 0;
    zemfuzz::Input input(data, size);
    const QString progId = QString::fromUtf8(input.bytes(24));
    const QString guidCandidate = input.utf16(40);
    const bool machine = input.flag();
    const QByteArray hive = input.rest();

    // A folder of its own each time: QSettings keeps what it read of a file by name.
    const QString folder = root.path() + QStringLiteral("/%1").arg(++round);
    QDir().mkpath(folder);
    {
        QFile file(folder + (machine ? QStringLiteral("/HKEY_LOCAL_MACHINE.ini")
                                     : QStringLiteral("/HKEY_CURRENT_USER.ini")));
        FUZZ_CHECK(file.open(QIODevice::WriteOnly) && file.write(hive) == hive.size(), "the hive is written");
    }
    qputenv("ZEM_REGISTRY_DIR", QFile::encodeName(folder));

    checkRoundTrip(guidCandidate);
    CLSID clsid{};
    const HRESULT found = CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId.utf16()), &clsid);
    const QVariant named = ZEM::Emulation::readRegistryValue(
        QStringLiteral("HKEY_CLASSES_ROOT\\%1\\CLSID").arg(progId), QString());
    if (SUCCEEDED(found)) {
        FUZZ_CHECK(!progId.isEmpty(), "an empty ProgID names no class");
        FUZZ_CHECK(named.isValid(), "a class found for a ProgID is in the hive");
        checkRoundTrip(named.toString());
        FUZZ_CHECK(guidText(clsid) == named.toString().toUpper(), "the ProgID's class is the one named");
        ZEM::Emulation::readRegistryValue(
            QStringLiteral("HKEY_CLASSES_ROOT\\CLSID\\%1\\InprocServer32").arg(guidText(clsid)), QString());
    } else if (found == REGDB_E_CLASSNOTREG) {
        FUZZ_CHECK(!named.isValid(), "a ProgID without a class has no value");
    }
    QDir(folder).removeRecursively();
    return 0;
}
