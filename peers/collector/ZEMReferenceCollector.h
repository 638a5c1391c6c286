// The reference collector: a collector library (libZEMCollector.so, ZEMCollector.dll) that
// appends every call it receives to $ZEM_COLLECTOR_OUTPUT, as it stands when the collector
// object is made (standard output when unset or "-"), as one compact JSON line: {"method", "payload", "time",
// "topic"}.
//
// Initialize puts its first string under "topic" and its second under "payload"; Register
// its record under "payload"; RelayA its name and value, RelayB its kind and data. The file
// is created with the first line. Each line is written whole, in one write, so lines from
// several threads or processes never tear.
#pragma once

#include "contract/ZEMCom.h"

// What a host that loads the reference collector itself (zemctl) can ask of it, resolved by
// name: how many calls since the library was loaded it could not write, out of how many,
// and why the first failed; and whether it also says so on standard error (it does unless
// told otherwise, once per collector object).
struct ZEMCollectorLosses {
    unsigned long lost;
    unsigned long calls;
    char reason[256]; // NUL-terminated, in the local 8-bit encoding
};
#define ZEM_COLLECTOR_LOSSES "zemCollectorLosses"
typedef void (*ZEMCollectorLossesFn)(ZEMCollectorLosses* losses);
#define ZEM_COLLECTOR_REPORT "zemCollectorReport"
typedef void (*ZEMCollectorReportFn)(int toStandardError);

// {3B8F5A7C-2D41-4E6B-9C0A-7E5D1F2A8B64}
inline constexpr CLSID CLSID_ZEMReferenceCollector = {
    0x3B8F5A7C, 0x2D41, 0x4E6B, {0x9C, 0x0A, 0x7E, 0x5D, 0x1F, 0x2A, 0x8B, 0x64}};
