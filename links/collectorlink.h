// The link to the collector, the product family's COM object for finished records.
#pragma once

#include <QtCore/QString>

#include "contract/IZEMCollector.h"
#include "platform/com.h"

namespace ZEM {

// Looks up "ZEM.ZEMClient.2" and creates it in process; null, with the reason in
// `failure`, when either step fails.
ComRef<IZEMCollector> openCollector(QString* error);

// Log with the topic first; whatever the collector throws is dropped here, so nothing it
// throws reaches the host.
void collectorLog(IZEMCollector* collector, const QString& topic, const QString& payload);

// Calls `call` on the collector, dropping whatever it throws; true when the call returned
// success, false when it failed or threw.
template <class Call>
bool collectorCall(Call call) noexcept
{
    try {
        return succeeded(call());
    } catch (...) {
        return false;
    }
}

} // namespace ZEM
