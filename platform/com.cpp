/*
 * Converts strings between Qt and COM, creates objects by ProgID and keeps each thread's entry
 * into the multithreaded apartment. COM failures come back as text in the caller's error string,
 * with the code rendered by hresultText. enterApartment and leaveApartment share a per-thread
 * flag, so both must run on the same thread.
 */
#include "platform/com.h"

#include "contract/ZEMCom.h"

namespace ZEM {
namespace {

// Whether this thread holds the client's entry; one account per thread and per library.
thread_local bool enteredHere = false;

} // namespace

Bstr::Bstr(const QString& text)
    : value(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()), static_cast<UINT>(text.size())))
{
}

Bstr::~Bstr()
{
    SysFreeString(value);
}

QString fromBstr(BSTR text)
{
    return text ? QString(reinterpret_cast<const QChar*>(text), static_cast<int>(SysStringLen(text)))
                : QString();
}

QString hresultText(long result)
{
    // The unsigned cast keeps a negative code at eight digits: -2147221164 gives 0x80040154.
    return QStringLiteral("0x%1").arg(static_cast<quint32>(result), 8, 16, QLatin1Char('0'));
}

bool succeeded(long result)
{
    return SUCCEEDED(result);
}

void createByProgId(const char* progId, const QUuid& uuid, void** object, QString* error)
{
    const IID iid{uuid.data1,
                  uuid.data2,
                  uuid.data3,
                  {uuid.data4[0], uuid.data4[1], uuid.data4[2], uuid.data4[3], uuid.data4[4], uuid.data4[5],
                   uuid.data4[6], uuid.data4[7]}};
    *object = nullptr;
    const QString name = QString::fromLatin1(progId);
    CLSID clsid{};
    const HRESULT lookup = CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(name.utf16()), &clsid);
    if (FAILED(lookup)) {
        *error = QStringLiteral("%1 is not registered (%2)").arg(name, hresultText(lookup));
        return;
    }
    void* created = nullptr;
    HRESULT result;
    try {
        result = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, &created);
    } catch (...) {
        *error = QStringLiteral("creating %1 threw an exception").arg(name);
        return;
    }
    // A success code with a null object also counts as failure, so the caller's pointer is set
    // only to a real object.
    if (FAILED(result) || !created) {
        // A server that failed yet handed out an object still owns that object's reference.
        if (created)
            ComRef<IUnknown>::adopt(static_cast<IUnknown*>(created)).reset();
        *error = QStringLiteral("creating %1 failed (%2)").arg(name, hresultText(result));
        return;
    }
    *object = created;
}

bool enterApartment(QString* error)
{
    if (enteredHere)
        return true;
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result)) {
        *error = QStringLiteral("COM refused the multithreaded apartment (%1)").arg(hresultText(result));
        return false;
    }
    // S_FALSE, returned when the thread was already in this apartment, gets here too, and COM
    // wants it balanced like S_OK.
    enteredHere = true;
    return true;
}

void leaveApartment()
{
    // The flag is cleared as it is read, so a repeated call, or one on a thread that never
    // entered, does nothing.
    if (std::exchange(enteredHere, false))
        CoUninitialize();
}

} // namespace ZEM
