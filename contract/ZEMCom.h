// The COM types of the peer contracts: the system's own COM on Windows (ole32, oleaut32),
// the emulation library elsewhere.
#pragma once

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#  include <objbase.h>
#  include <oleauto.h>
#  include <olectl.h>
#  define ZEM_HR(code) (static_cast<HRESULT>(static_cast<unsigned long>(code)))
#else
#  include "emulation/winapi.h"
#endif

#include "contract/ZEMPeerExport.h"
