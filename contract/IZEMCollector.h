// The collector: the product family's COM object that receives ZEM's records.
//
// ProgID "ZEM.ZEMClient.2", interface id {FF2B9460-7D34-423D-969C-79881C4384A1}. Method
// positions after IUnknown's three are binding; the reserved slots are never called by ZEM.
// Every BSTR argument belongs to the caller and is freed right after the call returns.
#pragma once

#include "contract/ZEMCom.h"

inline constexpr IID IID_IZEMCollector = {
    0xFF2B9460, 0x7D34, 0x423D, {0x96, 0x9C, 0x79, 0x88, 0x1C, 0x43, 0x84, 0xA1}};

inline constexpr const char ZEMCollectorProgId[] = "ZEM.ZEMClient.2";

class IZEMCollector : public IUnknown {
public:
    // 1: the two strings of IZEM::initialize, in order.
    virtual HRESULT STDMETHODCALLTYPE Initialize(BSTR first, BSTR second) = 0;
    // 2: one dispatched record.
    virtual HRESULT STDMETHODCALLTYPE Log(BSTR topic, BSTR payload) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    // 6: the compact registration record of IZEM::registerModule.
    virtual HRESULT STDMETHODCALLTYPE Register(BSTR registrationJson) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;
    // 10, 11: IZEM::relayA and relayB, arguments passed through unchanged.
    virtual HRESULT STDMETHODCALLTYPE RelayA(BSTR name, BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE RelayB(LONG kind, BSTR data) = 0;

protected:
    ~IZEMCollector() = default;
};
