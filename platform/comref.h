// The one way ZEM holds COM references and makes BSTRs.
#pragma once

#include <QtCore/QString>

#include <utility>

#include "peers/contract/ZEMCom.h"

namespace ZEM {

// Owns one reference to a COM object and releases it exactly once.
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

    void reset()
    {
        if (T* held = std::exchange(object, nullptr))
            held->Release();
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
    explicit Bstr(const QString& text)
        : value(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()),
                                  static_cast<UINT>(text.size())))
    {
    }
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return value; }

private:
    BSTR value;
};

inline QString fromBstr(BSTR text)
{
    return text ? QString(reinterpret_cast<const QChar*>(text), static_cast<int>(SysStringLen(text)))
                : QString();
}

} // namespace ZEM
