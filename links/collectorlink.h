// The link to the collector, the product family's COM object for finished records.
#pragma once

#include <QtCore/QString>

#include "peers/contract/IZEMCollector.h"
#include "platform/comref.h"

namespace ZEM {

// Looks up "ZEM.ZEMClient.2" and creates it in process; null when either step fails.
ComRef<IZEMCollector> createCollector();

// Log with the topic first; whatever the collector throws is dropped here, so nothing it
// throws reaches the host.
void collectorLog(IZEMCollector* collector, const QString& topic, const QString& payload);

} // namespace ZEM
