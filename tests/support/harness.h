// What the black-box tests share: a sandbox of settings and user data, a copy of the ZEM
// library loaded as a host loads it, standard-error capture and a recording provider.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QIODevice>
#include <QtCore/QLibrary>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "IZEM.h"
#include "contract/IUserActionLogService.h"
#include "tests/support/testcollector.h"
#include "tests/support/testservice.h"

// GoogleTest shows a QString as its text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace zemtest {

// A temporary folder that holds this test's registry hives ($ZEM_REGISTRY_DIR) and user
// data ($XDG_DATA_HOME), with the trace switched on. The environment is restored after.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();

    QString path() const { return dir.path(); }
    QString userFolder() const; // <user data>Varnel/OSKR5_ZEM, as the library looks for it
    void writeFile(const QString& file, const QByteArray& content = QByteArray()) const;

    // Registers the test collector under "ZEM.ZEMClient.2", as regsvr32 would.
    void registerCollector() const;
    TestCollectorState& collector() const;
    std::vector<CollectorCall> collectorCalls(const std::string& method) const;

    // HKEY_LOCAL_MACHINE\SOFTWARE\Varnel\OSKR\5.0\ZEMLogRule "Path".
    void setRuleFolderSetting(const QVariant& value) const;

private:
    // Points the library's user data and machine settings at this sandbox (here), or
    // clears what tests write to them (on Windows, whose registry and folders are real).
    void isolate();
    void restore();

    QTemporaryDir dir;
    QList<QPair<QByteArray, QByteArray>> saved;
};

// A private copy of the ZEM library, loaded by QLibrary and entered through "zem": each
// copy has its own client. With `service`, that library lies beside the copy under the
// service library's file name. A copy stays loaded until unload() or the end of the
// process, as a host keeps it; `folder` must be new for each copy.
class ZemCopy {
public:
    explicit ZemCopy(const QString& folder, const QString& service = QString());
    ~ZemCopy();

    IZEM* client() const { return entry(); }
    ZemEntryPoint entry;

    // The service copy's own state and controls (loaded on first use).
    TestServiceState& service();
    void serviceEmit(const QString& topic, const QString& json);
    void serviceStart(const QString& topic, const QString& json);
    void serviceStop();

    // Unloads the copy, running the client's destructor.
    void unload();

private:
    QLibrary& serviceLibrary();
    QString copyFolder;
    QLibrary library;
    std::unique_ptr<QLibrary> serviceLib;
};

// What reaches the debugger output while it lives, as UTF-8: standard error here, the
// debug-output protocol (DBWIN_BUFFER) on Windows.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    QByteArray text();

private:
    struct Listener;
    std::unique_ptr<Listener> listener;
};

// Copies the ZEM library into `folder`, and `service` beside it under the service library's
// file name when given; the path of the copy.
QString placeZemCopy(const QString& folder, const QString& service = QString());

// One run of the test host process (tests/support/testhost.cpp) with `arguments`, in this
// process's environment with `variables` added (an empty value removes the variable).
// A command's exit status (-1 when it did not exit normally) and what it printed.
struct CommandResult {
    int status;
    QString out, err;
};
// Runs `program` with `args` and `input` as its whole standard input, in `folder` (this
// process's own when empty), and waits for it, `timeoutMs` at most.
CommandResult runCommand(const QString& program, const QStringList& args,
                         const QByteArray& input = QByteArray(), const QString& folder = QString(),
                         int timeoutMs = 60000);

struct HostRun {
    bool exitedNormally = false;
    int exitCode = -1;
    QByteArray standardError;
};
HostRun runTestHost(const QStringList& arguments, const QList<QPair<QString, QString>>& variables = {});
// The same, calling `whileRunning` once the host has started, with its standard input.
HostRun runTestHost(const QStringList& arguments, const QList<QPair<QString, QString>>& variables,
                    const std::function<void(QIODevice& input)>& whileRunning);

// File names of the ZEM library and of the action-log service library.
QString zemFileName();
QString serviceFileName();

// `name` (one of the contract's file names, "UserActivityLogRule") in `folder`.
inline QString inFolder(const QString& folder, const char* name)
{
    return folder + QLatin1Char('/') + QLatin1String(name);
}

// The rule's path under the machine setting's folder: <folder>/Bin/UserActivityLogRule.
inline QString machineRulePath(const QString& folder)
{
    return QStringLiteral("%1/%2/%3")
        .arg(folder, QLatin1String(ZEMActionLog::machineRuleFolder),
             QLatin1String(ZEMActionLog::ruleFileName));
}

struct ProviderFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Answers from a table (missing keys give "<key>-value") and notes every key asked.
class RecordingProvider : public IZEMValueProvider {
public:
    QString value(const QString& key) override
    {
        asked << key;
        if (key == throwOn)
            throw ProviderFailure("provider failure");
        return answers.contains(key) ? answers.value(key) : key + QStringLiteral("-value");
    }
    QStringList asked;
    QHash<QString, QString> answers;
    QString throwOn;
};

QString libraryPath(const char* name);
// The test collector's library, loaded once for the process.
QLibrary& collectorLibrary();

// A BSTR of `text` that the caller frees with SysFreeString.
inline BSTR allocBstr(const QString& text)
{
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()), static_cast<UINT>(text.size()));
}
QString readAll(const QString& file);

} // namespace zemtest

namespace zemtest {

// A sandbox and a fresh copy of the library for each test, optionally with the test
// collector registered.
class HostTest : public ::testing::Test {
protected:
    void loadZem(const QString& service = QString())
    {
        zem = std::make_unique<ZemCopy>(sandbox.path() + QStringLiteral("/zem%1").arg(++copies), service);
    }
    void SetUp() override { loadZem(); }
    void TearDown() override { zem.reset(); }

    IZEM* client() const { return zem->client(); }

    Sandbox sandbox;
    std::unique_ptr<ZemCopy> zem;
    int copies = 0;
};

} // namespace zemtest
