// The sandbox and the trace capture over this platform's stand-ins.
#include "tests/support/harness.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "emulation/registry.h"

namespace zemtest {

QString zemFileName()
{
    return QStringLiteral("libZEM.so");
}
QString serviceFileName()
{
    // Swaps a four-character ending for this platform's form: Name.dll would become libName.so.
    return QStringLiteral("lib%1.so").arg(QLatin1String(ZEMActionLog::libraryFileName).chopped(4));
}

void Sandbox::isolate()
{
    // Set in the process environment, so a host started by runTestHost inherits the same sandbox.
    qputenv("ZEM_REGISTRY_DIR", QFile::encodeName(dir.path() + QStringLiteral("/registry")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/config")));
    QDir().mkpath(dir.path() + QStringLiteral("/data"));
}

// Nothing to clear: the files lie in the temporary folder, which QTemporaryDir removes, and the
// destructor puts the variables back.
void Sandbox::restore() {}

// What regsvr32 does on Windows: the server's own DllRegisterServer.
void Sandbox::registerCollector() const
{
    // resolve gives null when the symbol is not exported, so that is tested before the call.
    auto registerServer = reinterpret_cast<HRESULT (*)()>(collectorLibrary().resolve("DllRegisterServer"));
    if (!registerServer || FAILED(registerServer()))
        throw std::runtime_error("DllRegisterServer failed");
}

void Sandbox::setRuleFolderSetting(const QVariant& value) const
{
    ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMActionLog::ruleFolderKey),
                                       QLatin1String(ZEMActionLog::ruleFolderValue), value);
}

// Standard error redirected to a file.
struct TraceCapture::Listener {
    // Removed with the listener, after the destructor has pointed standard error back.
    QTemporaryDir dir;
    QString file;
    // A duplicate of the original standard error, kept to undo the redirection.
    int saved = -1;
};

TraceCapture::TraceCapture() : listener(std::make_unique<Listener>())
{
    listener->file = listener->dir.path() + QStringLiteral("/stderr");
    // Text still buffered belongs to the old target, so it is flushed before the descriptor
    // changes.
    std::fflush(stderr);
    listener->saved = ::dup(STDERR_FILENO);
    const int fd = ::open(QFile::encodeName(listener->file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

TraceCapture::~TraceCapture()
{
    // Pushes the remaining text into the file, so that it does not appear on the restored standard
    // error.
    std::fflush(stderr);
    ::dup2(listener->saved, STDERR_FILENO);
    ::close(listener->saved);
}

QByteArray TraceCapture::text()
{
    // Without the flush, buffered text would be missing from the file. Reading consumes nothing:
    // each call returns everything since construction.
    std::fflush(stderr);
    QFile f(listener->file);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace zemtest
