#include "peers/forwarder/ZEMForwarder.h"

#include <mutex>

#include "contract/IZEMCollector.h"
#include "platform/com.h"
#include "peers/comserver/comserver.h"
#include "peers/forwarder/engine.h"

namespace {

using ZEM::fromBstr;
using ZEM::Forwarder::Consent;
using ZEM::Forwarder::Engine;
using ZEM::Forwarder::Method;

// One collector object: its own service strings, the process's engine.
class Forwarder final : public ZEM::ComServer::ComObject<IZEMCollector, IID_IZEMCollector> {
public:
    static HRESULT canCreate() { return S_OK; }

    HRESULT STDMETHODCALLTYPE Initialize(BSTR first, BSTR second) override
    {
        const std::lock_guard<std::mutex> guard(serviceLock);
        serviceName = fromBstr(first);
        serviceVersion = fromBstr(second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Log(BSTR topic, BSTR payload) override
    {
        return take(Method::Log, fromBstr(topic), fromBstr(payload));
    }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Register(BSTR registrationJson) override
    {
        return take(Method::Register, QString(), fromBstr(registrationJson));
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RelayA(BSTR name, BSTR value) override
    {
        const QString relayName = fromBstr(name);
        const QString relayValue = fromBstr(value);
        Consent consent;
        if (relayName == QLatin1String("zem.consent") && relayValue != QLatin1String("pending") &&
            ZEM::Forwarder::parseConsent(relayValue, &consent)) {
            const ZEM::Forwarder::ConsentPolicy policy = ZEM::Forwarder::systemConsentPolicy();
            if (policy.fixes())
                qCInfo(ZEM::Forwarder::forwarderLog).noquote()
                    << QStringLiteral("zem.consent %1 ignored: consent is fixed by %2 (%3)")
                           .arg(relayValue, policy.origin, ZEM::Forwarder::consentText(policy.state));
            else
                engine->changeConsent(consent);
        }
        return take(Method::RelayA, relayName, relayValue);
    }
    HRESULT STDMETHODCALLTYPE RelayB(LONG kind, BSTR data) override
    {
        return take(Method::RelayB, QString::number(kind), fromBstr(data));
    }

private:
    ~Forwarder() override = default;

    HRESULT take(Method method, QString topic, QString body)
    {
        QString name, version;
        {
            // The lock covers just the copies, so a record gets a matching name and version and
            // the engine is called without it.
            const std::lock_guard<std::mutex> guard(serviceLock);
            name = serviceName;
            version = serviceVersion;
        }
        engine->take(method, std::move(topic), std::move(body), name, version);
        return S_OK;
    }

    std::shared_ptr<Engine> engine = Engine::shared();
    std::mutex serviceLock;
    QString serviceName, serviceVersion;
};

ZEM::ComServer::ClassFactory<Forwarder> factory;

} // namespace

ZEM_COLLECTOR_SERVER_EXPORTS(CLSID_ZEMForwarder, factory)
