/*
 * Serves a COM collector that writes each call it implements as one JSON line. The Collector
 * methods turn their BSTRs into strings and hand them to Output::append(), which opens the target
 * when first needed, writes the line and counts the outcome in the shared `losses`. Each object
 * has its own Output, with its own lock and descriptor, while the counts cover all objects in the
 * library. The two exported functions at the end let the host read those counts and silence the
 * messages.
 */
#include "peers/collector/ZEMReferenceCollector.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "peers/collector/utctime.h"
#include "peers/comserver/comserver.h"
#include "contract/IZEMCollector.h"
#include "platform/com.h"
#include "platform/file.h"

namespace {

constexpr HRESULT writeFault = ZEM_HR(0x8007001Du); // HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)

// Every collector object's calls and failed writes, for zemCollectorLosses.
struct Losses {
    std::mutex lock;
    unsigned long lost = 0;
    unsigned long calls = 0;
    char reason[sizeof ZEMCollectorLosses::reason] = {};
    // Atomic because complain() reads it without holding `lock`, which guards the other fields.
    std::atomic<bool> toStandardError{true};

    void count(const char* failure)
    {
        const std::lock_guard<std::mutex> guard(lock);
        ++calls;
        if (!failure)
            return;
        // Only the first failure sets the reason, cut to fit the array. If the second and third of
        // three calls fail, `calls` is 3, `lost` is 2 and the reason is the second call's.
        if (lost++ == 0)
            std::snprintf(reason, sizeof reason, "%s", failure);
    }
};
// Never destroyed: a host's threads may call a collector while the process exits.
Losses& losses = *new Losses;

// Where one collector object writes: $ZEM_COLLECTOR_OUTPUT as it was when the object was
// made, opened with the first line. Lines go out whole in one write to a file opened for
// appending, so objects and processes sharing the file never tear each other's lines.
class Output {
public:
    Output()
    {
        const QByteArray target = qgetenv("ZEM_COLLECTOR_OUTPUT");
        path = target.isEmpty() ? QStringLiteral("-") : QFile::decodeName(target);
    }
    ~Output()
    {
        // Leaves the process's standard streams open, and skips -1, which means never opened.
        if (fd > ZEM::standardError)
            ZEM::closeFile(fd);
    }
    // A copy would close the same descriptor a second time.
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    HRESULT append(const char* method, const QString& topic, const QString& payload)
    {
        // Nothing here may use what the exit tears down (Qt's calendars among it).
        char time[25];
        ZEM::formatUtcMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         time);
        const QJsonObject entry{{QStringLiteral("time"), QLatin1String(time)},
                                {QStringLiteral("method"), QString::fromLatin1(method)},
                                {QStringLiteral("topic"), topic},
                                {QStringLiteral("payload"), payload}};
        // The newline joins the same buffer so that one write carries the whole line. All this is
        // built before locking, so threads wait only for the opening and the write.
        const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
        const std::lock_guard<std::mutex> guard(lock);
        // A failed opening leaves `fd` negative, so the next call tries again.
        if (fd < 0 && !open()) {
            losses.count(failure.constData());
            return writeFault;
        }
        // Cleared so that a failure which sets no code is not blamed on an older error.
        errno = 0;
        if (!ZEM::writeAll(fd, line.constData(), line.size())) {
            complain(errno ? std::strerror(errno) : "nothing was written");
            losses.count(failure.constData());
            return writeFault;
        }
        losses.count(nullptr);
        return S_OK;
    }

private:
    // Call with `lock` held, since it sets `fd` and, on failure, the fields of complain().
    bool open()
    {
        if (path == QLatin1String("-")) {
            fd = ZEM::standardOutput;
            return true;
        }
        fd = ZEM::openForAppend(path);
        if (fd < 0)
            complain(std::strerror(errno));
        return fd >= 0;
    }
    void complain(const char* reason)
    {
        // Kept even when nothing is printed, because append() passes it to losses.count(). The
        // first failure uses up the object's one message, whether or not reporting is on.
        failure = reason;
        if (!complained && losses.toStandardError)
            std::fprintf(stderr, "ZEMCollector: cannot write to %s: %s\n",
                         QFile::encodeName(path).constData(), reason);
        complained = true;
    }

    std::mutex lock;
    int fd = -1;
    QString path;
    bool complained = false;
    QByteArray failure; // the last reason
};

class Collector final : public ZEM::ComServer::ComObject<IZEMCollector, IID_IZEMCollector> {
public:
    // Creation is not refused for an output that cannot be opened; that shows in the result of the
    // first call that writes.
    static HRESULT canCreate() { return S_OK; }

    HRESULT STDMETHODCALLTYPE Initialize(BSTR first, BSTR second) override
    {
        return output.append("Initialize", ZEM::fromBstr(first), ZEM::fromBstr(second));
    }
    HRESULT STDMETHODCALLTYPE Log(BSTR topic, BSTR payload) override
    {
        return output.append("Log", ZEM::fromBstr(topic), ZEM::fromBstr(payload));
    }
    // The reserved methods write no line and do not enter the loss counts.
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
        // The number goes under "topic" as decimal text, so kind 7 gives "7" and the field stays a
        // string.
        return output.append("RelayB", QString::number(kind), ZEM::fromBstr(data));
    }

private:
    Output output;
};

ZEM::ComServer::ClassFactory<Collector> factory;

} // namespace

ZEM_COLLECTOR_SERVER_EXPORTS(CLSID_ZEMReferenceCollector, factory)

ZEM_PEER_EXPORT void zemCollectorLosses(ZEMCollectorLosses* out)
{
    // Held over all three copies so that the counts and the reason belong together.
    const std::lock_guard<std::mutex> guard(losses.lock);
    out->lost = losses.lost;
    out->calls = losses.calls;
    std::memcpy(out->reason, losses.reason, sizeof out->reason);
}

ZEM_PEER_EXPORT void zemCollectorReport(int toStandardError)
{
    losses.toStandardError = toStandardError != 0;
}
