// The platform's side of the forwarder: its settings (machine-wide policy first, then the
// user's) and the per-user folder of its store. One source file per platform.
#pragma once

#include <QtCore/QString>

namespace ZEM::Forwarder {

// The value `name` as text from HKEY_LOCAL_MACHINE\SOFTWARE\Varnel\ZEM\Forwarder, else from
// HKEY_CURRENT_USER\Software\Varnel\ZEM\Forwarder; a null string when neither has it.
QString forwarderSetting(const QString& name);

// The folder that holds the store; $ZEM_FORWARDER_DATA when set.
QString storeFolder();

} // namespace ZEM::Forwarder
