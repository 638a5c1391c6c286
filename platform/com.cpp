#include "platform/com.h"

namespace ZEM {
namespace {

// Whether this thread holds the client's entry; one account per thread and per library.
thread_local bool enteredHere = false;

} // namespace

QString hresultText(HRESULT result)
{
    return QStringLiteral("0x%1").arg(static_cast<quint32>(result), 8, 16, QLatin1Char('0'));
}

void createByProgId(const char* progId, REFIID iid, void** object, QString& failure)
{
    *object = nullptr;
    const QString name = QString::fromLatin1(progId);
    CLSID clsid{};
    const HRESULT lookup = CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(name.utf16()), &clsid);
    if (FAILED(lookup)) {
        failure = QStringLiteral("%1 is not registered (%2)").arg(name, hresultText(lookup));
        return;
    }
    void* created = nullptr;
    HRESULT result;
    try {
        result = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, &created);
    } catch (...) {
        failure = QStringLiteral("creating %1 threw an exception").arg(name);
        return;
    }
    if (FAILED(result) || !created) {
        // A server that failed yet handed out an object still owns that object's reference.
        if (created)
            ComRef<IUnknown>::adopt(static_cast<IUnknown*>(created)).reset();
        failure = QStringLiteral("creating %1 failed (%2)").arg(name, hresultText(result));
        return;
    }
    *object = created;
}

bool enterApartment(QString& failure)
{
    if (enteredHere)
        return true;
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result)) {
        failure = QStringLiteral("COM refused the multithreaded apartment (%1)").arg(hresultText(result));
        return false;
    }
    enteredHere = true;
    return true;
}

void leaveApartment()
{
    if (std::exchange(enteredHere, false))
        CoUninitialize();
}

} // namespace ZEM
