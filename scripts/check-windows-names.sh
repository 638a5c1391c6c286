#!/usr/bin/env bash
# Windows names (COM's and the Windows API's types, macros and functions) stand only where the
# binary contract needs them: the Windows sources of the platform layer and of the peers
# (platform/*_win.cpp, peers/*/*_win.cpp, the forwarder's WinHTTP transport), the COM seam's
# one implementation (platform/com.cpp, the same code over Windows' COM and the emulation; its
# header speaks ZEM), the library's DllMain (client/entry_win.cpp), the contract, the peers'
# COM objects and servers, the Linux emulation, and the tests, benchmarks and fuzz targets.
# Everything else, the rest of the peers and zemctl's Windows part included, speaks through
# ZEM-shaped seams; the host header declares only BSTR and LONG.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

names=(
  # types
  HRESULT DWORD BOOL ULONG UINT LPVOID LPCOLESTR LPOLESTR OLECHAR LPCWSTR LPWSTR LPCSTR WCHAR
  HANDLE HMODULE HINSTANCE HKEY LSTATUS IID CLSID REFGUID REFIID REFCLSID IUnknown
  IClassFactory IID_IUnknown IID_IClassFactory
  # macros and codes
  S_OK S_FALSE 'E_[A-Z]+' FAILED SUCCEEDED STDAPI STDAPICALLTYPE STDMETHODCALLTYPE WINAPI
  'CLASS_E_[A-Z_]+' 'REGDB_E_[A-Z_]+' 'CO_E_[A-Z_]+' 'RPC_E_[A-Z_]+' 'SELFREG_E_[A-Z_]+'
  'CLSCTX_[A-Z_]+' 'COINIT_[A-Z_]+' MAX_PATH
  # functions
  CoInitializeEx CoUninitialize CoCreateInstance CLSIDFromProgID CLSIDFromString StringFromGUID2
  'SysAllocString(Len)?' SysFreeString 'SysString(Byte)?Len' 'OutputDebugString[AW]?'
  DllGetClassObject DllCanUnloadNow DllRegisterServer DllUnregisterServer DllMain
  'LoadLibrary(Ex)?[AW]?' GetProcAddress FreeLibrary GetLastError HRESULT_FROM_WIN32 CoTaskMemFree
  'GetModule[A-Za-z]*' GetSystemDirectoryW 'Reg[A-Z][A-Za-z]*(Ex)?W'
  # headers
  'windows\.h' 'objbase\.h' 'oleauto\.h' 'olectl\.h'
)
pattern="\\b($(IFS='|'; echo "${names[*]}"))\\b"

# The peers are checked too, but for the files that are their COM objects and servers: those
# implement the binary contract itself.
files=$(git ls-files -- '*.cpp' '*.h' '*.in' \
  ':!:platform/*_win.cpp' ':!:client/entry_win.cpp' ':!:peers/*/*_win.cpp' ':!:platform/com.cpp' ':!:contract/' ':!:emulation/' ':!:tests/' ':!:bench/' ':!:fuzz/' \
  ':!:peers/comserver/' ':!:peers/collector/collector.cpp' ':!:peers/collector/ZEMReferenceCollector.h' \
  ':!:peers/forwarder/forwarder.cpp' ':!:peers/forwarder/ZEMForwarder.h' ':!:peers/forwarder/transport_winhttp.cpp')
[ -n "$files" ] || { echo "windows names: no sources to check" >&2; exit 1; }
found=$(echo "$files" | xargs grep -nE "$pattern" || true)
if [ -n "$found" ]; then
  echo "Windows names outside the platform layer, the emulation, the peers and the tests:" >&2
  echo "$found" >&2
  exit 1
fi
echo "windows names: only where the binary contract needs them"

# Nor does code test which platform it is built for: what differs is a platform function with
# an `_win` and a `_posix` file (CONTRIBUTING, "Where a new platform function goes"). The
# contract and the host header declare the binary interface for both; the emulation, the
# tests, benchmarks and fuzz targets may.
platform_if='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|WIN32|_MSC_VER|__MINGW32__|__MINGW64__|__linux__|__unix__|__APPLE__|Q_OS_[A-Z0-9_]+)\b'
files=$(git ls-files -- '*.cpp' '*.h' '*.in' \
  ':!:*_win.cpp' ':!:*_posix.cpp' ':!:contract/' ':!:include/' ':!:emulation/' ':!:tests/' ':!:bench/' ':!:fuzz/')
found=$(echo "$files" | xargs grep -nE "$platform_if" || true)
if [ -n "$found" ]; then
  echo "A platform #if outside the platform files (make it a platform function):" >&2
  echo "$found" >&2
  exit 1
fi
echo "platform #ifs: only in the platform files"
