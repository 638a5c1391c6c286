#include "peers/collector/ZEMReferenceCollector.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#  define STDOUT_FILENO 1
#  define STDERR_FILENO 2
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include "peers/contract/IZEMCollector.h"
#include "platform/comref.h"
#include "peers/comserver/comserver.h"

namespace {

#ifdef _WIN32
int openForAppend(const QByteArray& path)
{
    return _wopen(QFile::decodeName(path).toStdWString().c_str(),
                  _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int writeSome(int fd, const char* data, size_t size)
{
    return _write(fd, data, unsigned(size));
}
void closeFile(int fd)
{
    _close(fd);
}
#else
int openForAppend(const QByteArray& path)
{
    return ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
ssize_t writeSome(int fd, const char* data, size_t size)
{
    return ::write(fd, data, size);
}
void closeFile(int fd)
{
    ::close(fd);
}
#endif

constexpr HRESULT writeFault = ZEM_HR(0x8007001Du); // HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)

// Where one collector object writes: $ZEM_COLLECTOR_OUTPUT as it was when the object was
// made, opened with the first line. Lines go out whole in one write to a file opened for
// appending, so objects and processes sharing the file never tear each other's lines.
class Output {
public:
    Output()
    {
        const QByteArray target = qgetenv("ZEM_COLLECTOR_OUTPUT");
        path = target.isEmpty() ? QByteArray("-") : target;
    }
    ~Output()
    {
        if (fd > STDERR_FILENO)
            closeFile(fd);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    HRESULT append(const char* method, const QString& topic, const QString& payload)
    {
        const QJsonObject entry{
            {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
            {QStringLiteral("method"), QString::fromLatin1(method)},
            {QStringLiteral("topic"), topic},
            {QStringLiteral("payload"), payload}};
        const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
        const std::lock_guard<std::mutex> guard(lock);
        if (fd < 0 && !open())
            return writeFault;
        if (!writeWhole(line)) {
            complain(std::strerror(errno));
            return writeFault;
        }
        return S_OK;
    }

private:
    bool open()
    {
        if (path == "-") {
            fd = STDOUT_FILENO;
            return true;
        }
        fd = openForAppend(path);
        if (fd < 0)
            complain(std::strerror(errno));
        return fd >= 0;
    }
    bool writeWhole(const QByteArray& line)
    {
        const char* data = line.constData();
        size_t left = size_t(line.size());
        while (left > 0) {
            const auto written = writeSome(fd, data, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            left -= size_t(written);
        }
        return true;
    }
    void complain(const char* reason)
    {
        if (!complained)
            std::fprintf(stderr, "ZEMCollector: cannot write to %s: %s\n", path.constData(), reason);
        complained = true;
    }

    std::mutex lock;
    int fd = -1;
    QByteArray path;
    bool complained = false;
};

class Collector final : public IZEMCollector {
public:
    static HRESULT canCreate() { return S_OK; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IZEMCollector) {
            *object = static_cast<IZEMCollector*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE Initialize(BSTR first, BSTR second) override
    {
        return output.append("Initialize", ZEM::fromBstr(first), ZEM::fromBstr(second));
    }
    HRESULT STDMETHODCALLTYPE Log(BSTR topic, BSTR payload) override
    {
        return output.append("Log", ZEM::fromBstr(topic), ZEM::fromBstr(payload));
    }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Register(BSTR registrationJson) override
    {
        return output.append("Register", QString(), ZEM::fromBstr(registrationJson));
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RelayA(BSTR name, BSTR value) override
    {
        return output.append("RelayA", ZEM::fromBstr(name), ZEM::fromBstr(value));
    }
    HRESULT STDMETHODCALLTYPE RelayB(LONG kind, BSTR data) override
    {
        return output.append("RelayB", QString::number(kind), ZEM::fromBstr(data));
    }

private:
    ~Collector() = default;
    std::atomic<ULONG> references{1};
    Output output;
};

zemcom::ClassFactory<Collector> factory;

} // namespace

ZEM_COLLECTOR_SERVER_EXPORTS(CLSID_ZEMReferenceCollector, factory)
