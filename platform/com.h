// COM as ZEM uses it: one reference holder, one BSTR holder, in-process creation by
// ProgID, and the client's own entry into the multithreaded apartment on each thread.
#pragma once

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <utility>

#include "IZEM.h" // BSTR

namespace ZEM {

// Owns one reference to a COM object and releases it exactly once. Whatever the object's
// Release throws stays here: a holder is released from destructors and at exit.
template <class T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller already owns.
    static ComRef adopt(T* object)
    {
        ComRef ref;
        ref.object = object;
        return ref;
    }
    ComRef(const ComRef& other) : object(other.object)
    {
        if (object)
            object->AddRef();
    }
    ComRef(ComRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept
    {
        std::swap(object, other.object);
        return *this;
    }
    ~ComRef() { reset(); }

    void reset() noexcept
    {
        if (T* held = std::exchange(object, nullptr)) {
            try {
                held->Release();
            } catch (...) {
            }
        }
    }
    T* get() const { return object; }
    T* operator->() const { return object; }
    explicit operator bool() const { return object != nullptr; }

private:
    T* object = nullptr;
};

// A BSTR of a QString's UTF-16 code units and length (embedded NULs kept, an empty string
// gives an empty, non-null BSTR), freed when the holder goes.
class Bstr {
public:
    explicit Bstr(const QString& text);
    ~Bstr();
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return value; }

private:
    BSTR value;
};

// The text of a BSTR, all of its length; null gives an empty string.
QString fromBstr(BSTR text);

// A contract's interface or class id (COM's 16-byte layout) as a QUuid.
template <class Guid>
QUuid uuidOf(const Guid& id)
{
    return QUuid(id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                 id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
}

// The class registered under `progId`, created in process for the interface `iid` (any
// context, no outer object). On failure `object` stays null and `error` says why.
// Whatever the server throws is caught here.
void createByProgId(const char* progId, const QUuid& iid, void** object, QString* error);

template <class T>
ComRef<T> createInstance(const char* progId, const QUuid& iid, QString* error)
{
    void* created = nullptr;
    createByProgId(progId, iid, &created, error);
    return ComRef<T>::adopt(static_cast<T*>(created));
}

// The client's own use of COM on the calling thread: the first enterApartment on a thread
// enters the multithreaded apartment, later ones on the same thread add nothing, and
// leaveApartment balances that one entry. Each thread keeps its own account, so set-ups
// on several threads each balance their own. False with the reason when COM refuses (a
// thread already in a single-threaded apartment keeps it, and creation goes on there).
bool enterApartment(QString* error);
void leaveApartment();

// A COM result code as text ("0x80040154"), and whether it reports success.
QString hresultText(long result);
bool succeeded(long result);

} // namespace ZEM
