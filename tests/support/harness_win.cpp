// The sandbox and the trace capture over Windows itself: the registry and the user's data
// folder are real, so the sandbox clears what the tests write there; the trace is read back
// from the debugger output through the debug-output protocol.
#include "tests/support/harness.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "contract/VRNCommon.h"
#include "peers/comserver/comserver.h"

namespace zemtest {
namespace {

// The rule folder's key below HKEY_LOCAL_MACHINE.
const std::wstring ruleKey =
    QString::fromLatin1(ZEMActionLog::ruleFolderKey).mid(int(sizeof "HKEY_LOCAL_MACHINE")).toStdWString();
const QString progId = QString::fromLatin1(ZEMCollectorProgId);

void clearWrittenState()
{
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, ruleKey.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, ruleKey.c_str());
    for (ZEM::ComServer::Scope scope : {ZEM::ComServer::Scope::User, ZEM::ComServer::Scope::Machine}) {
        const QString registered = ZEM::ComServer::registeredClass(progId, scope);
        CLSID clsid{};
        if (!registered.isEmpty() &&
            SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(registered.utf16()), &clsid)))
            ZEM::ComServer::unregisterServer(clsid, progId, scope);
    }
    // The first folder of the user's rule folder, with everything the tests put there.
    const QString userFolder = QString::fromLatin1(ZEMActionLog::userRuleFolder);
    QDir(getUserAppDataPath() + userFolder.left(userFolder.indexOf(QLatin1Char('/')))).removeRecursively();
}

const char sentinel[] = "\x01zem-trace-end\x01";

} // namespace

QString zemFileName()
{
    return QStringLiteral("ZEM.dll");
}
QString serviceFileName()
{
    return QString::fromLatin1(ZEMActionLog::libraryFileName);
}

void Sandbox::registerCollector() const
{
    const int status =
        QProcess::execute(QStringLiteral("regsvr32.exe"),
                          {QStringLiteral("/s"), QDir::toNativeSeparators(libraryPath("testcollector"))});
    if (status != 0)
        throw std::runtime_error("regsvr32 failed to register the test collector");
}

void Sandbox::isolate()
{
    clearWrittenState();
}
void Sandbox::restore()
{
    clearWrittenState();
}

void Sandbox::setRuleFolderSetting(const QVariant& value) const
{
    const std::wstring text = value.toString().toStdWString();
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, ruleKey.c_str(),
                    QString::fromLatin1(ZEMActionLog::ruleFolderValue).toStdWString().c_str(), REG_SZ,
                    text.c_str(), DWORD((text.size() + 1) * sizeof(wchar_t)));
}

// The listener side of the debug-output protocol: a shared buffer holding the writer's
// process id and the text, and two events that hand it back and forth.
struct TraceCapture::Listener {
    HANDLE bufferReady = nullptr;
    HANDLE dataReady = nullptr;
    HANDLE mapping = nullptr;
    const char* view = nullptr;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::mutex lock;
    QByteArray received; // in the ANSI code page, as the protocol carries it

    void run()
    {
        const DWORD self = GetCurrentProcessId();
        SetEvent(bufferReady);
        while (!stop) {
            if (WaitForSingleObject(dataReady, 50) != WAIT_OBJECT_0)
                continue;
            DWORD pid;
            std::memcpy(&pid, view, sizeof pid);
            if (pid == self) {
                const char* text = view + sizeof(DWORD);
                const std::lock_guard<std::mutex> guard(lock);
                received.append(text, int(strnlen(text, 4096 - sizeof(DWORD))));
            }
            SetEvent(bufferReady);
        }
    }
};

TraceCapture::TraceCapture() : listener(std::make_unique<Listener>())
{
    listener->bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    listener->dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    listener->mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    listener->view = static_cast<const char*>(MapViewOfFile(listener->mapping, FILE_MAP_READ, 0, 0, 4096));
    if (!listener->bufferReady || !listener->dataReady || !listener->view)
        throw std::runtime_error("cannot listen to the debugger output");
    listener->reader = std::thread([this] { listener->run(); });
}

TraceCapture::~TraceCapture()
{
    listener->stop = true;
    listener->reader.join();
    UnmapViewOfFile(listener->view);
    CloseHandle(listener->mapping);
    CloseHandle(listener->dataReady);
    CloseHandle(listener->bufferReady);
}

QByteArray TraceCapture::text()
{
    // Everything written before the sentinel has been read once the sentinel arrives.
    OutputDebugStringA(sentinel);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QByteArray all;
    for (;;) {
        {
            const std::lock_guard<std::mutex> guard(listener->lock);
            const int end = listener->received.indexOf(sentinel);
            if (end >= 0) {
                listener->received.remove(end, int(sizeof sentinel - 1));
                all = listener->received;
                break;
            }
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the debugger output did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return QString::fromLocal8Bit(all).toUtf8();
}

} // namespace zemtest
