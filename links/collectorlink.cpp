/*
 * Creates the collector from its ProgID and hands it finished records, dropping whatever a Log
 * call throws or returns.
 */
#include "links/collectorlink.h"

namespace ZEM {

ComRef<IZEMCollector> openCollector(QString* error)
{
    return createInstance<IZEMCollector>(ZEMCollectorProgId, uuidOf(IID_IZEMCollector), error);
}

void collectorLog(IZEMCollector* collector, const QString& topic, const QString& payload)
{
    // Named locals, so both strings outlive the Log call.
    const Bstr payloadText(payload);
    const Bstr topicText(topic);
    collectorCall([&] { return collector->Log(topicText.get(), payloadText.get()); });
}

} // namespace ZEM
