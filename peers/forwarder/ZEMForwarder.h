// The forwarding collector (libZEMForwarder.so, ZEMForwarder.dll): takes every call without
// delaying the caller, keeps the records in a per-user SQLite store and delivers them over
// OTLP/HTTP to an OpenTelemetry Collector.
#pragma once

#include "contract/ZEMCom.h"

// {6C1E2B7A-4F3D-4A8E-B5C2-9D0F7E1A3B58}
inline constexpr CLSID CLSID_ZEMForwarder = {
    0x6C1E2B7A, 0x4F3D, 0x4A8E, {0xB5, 0xC2, 0x9D, 0x0F, 0x7E, 0x1A, 0x3B, 0x58}};

namespace ZEMForwarderSettings {
// Policies (Group Policy writes them) win over the environment, which wins over settings; the
// machine's win over the user's at each. Values are text, or a REG_DWORD for on/off and numbers.
inline constexpr const char machinePolicyKey[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder";
inline constexpr const char userPolicyKey[] = "HKEY_CURRENT_USER\\Software\\Policies\\Varnel\\ZEM\\Forwarder";
inline constexpr const char machineKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\ZEM\\Forwarder";
inline constexpr const char userKey[] = "HKEY_CURRENT_USER\\Software\\Varnel\\ZEM\\Forwarder";
// The library file, without the platform's prefix and suffix.
inline constexpr const char libraryBaseName[] = "ZEMForwarder";
} // namespace ZEMForwarderSettings
