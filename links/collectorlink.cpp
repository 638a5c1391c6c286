#include "links/collectorlink.h"

namespace ZEM {

ComRef<IZEMCollector> createCollector()
{
    static const QString progId = QString::fromLatin1(ZEMCollectorProgId);
    CLSID clsid{};
    // An unregistered ProgID leaves the class id null, and the creation below fails on it.
    CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId.utf16()), &clsid);
    IZEMCollector* created = nullptr;
    const HRESULT result =
        CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IZEMCollector, reinterpret_cast<LPVOID*>(&created));
    if (FAILED(result)) {
        // A server that failed yet handed out an object still owns that object's reference.
        if (created)
            created->Release();
        return ComRef<IZEMCollector>();
    }
    return ComRef<IZEMCollector>::adopt(created);
}

void collectorLog(IZEMCollector* collector, const QString& topic, const QString& payload)
{
    const Bstr payloadText(payload);
    const Bstr topicText(topic);
    try {
        collector->Log(topicText.get(), payloadText.get());
    } catch (...) {
    }
}

} // namespace ZEM
