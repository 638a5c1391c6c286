#include "tests/support/testcollector.h"

#include <stdexcept>

#include "platform/com.h"
#include "peers/comserver/comserver.h"

namespace {

TestCollectorState state;

QString argText(BSTR text)
{
    return ZEM::fromBstr(text);
}

class Collector final : public zemcom::ComObject<IZEMCollector, IID_IZEMCollector> {
public:
    static HRESULT canCreate()
    {
        std::lock_guard<std::mutex> guard(state.lock);
        return state.createResult;
    }

    Collector()
    {
        std::lock_guard<std::mutex> guard(state.lock);
        ++state.live;
        ++state.created;
    }

    HRESULT STDMETHODCALLTYPE Initialize(BSTR first, BSTR second) override
    {
        return record("Initialize", {first, second});
    }
    HRESULT STDMETHODCALLTYPE Log(BSTR topic, BSTR payload) override
    {
        const HRESULT result = record("Log", {topic, payload});
        bool shouldThrow;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            shouldThrow = state.throwFromLog;
        }
        if (shouldThrow)
            throw std::runtime_error("collector failure");
        return result;
    }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return record("Reserved3", {}); }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return record("Reserved4", {}); }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return record("Reserved5", {}); }
    HRESULT STDMETHODCALLTYPE Register(BSTR registrationJson) override
    {
        return record("Register", {registrationJson});
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return record("Reserved7", {}); }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return record("Reserved8", {}); }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return record("Reserved9", {}); }
    HRESULT STDMETHODCALLTYPE RelayA(BSTR name, BSTR value) override
    {
        return record("RelayA", {name, value});
    }
    HRESULT STDMETHODCALLTYPE RelayB(LONG kind, BSTR data) override
    {
        return record("RelayB", {data}, QString::number(kind));
    }

private:
    ~Collector() override
    {
        std::lock_guard<std::mutex> guard(state.lock);
        --state.live;
        state.calls.push_back({"Release", {}, {}, std::this_thread::get_id()});
    }

    bool servesInterface() const override
    {
        std::lock_guard<std::mutex> guard(state.lock);
        return !state.refuseInterface;
    }

    // `number`, when given, stands before the strings (RelayB's kind).
    HRESULT record(const char* method, std::initializer_list<BSTR> args, const QString& number = QString())
    {
        CollectorCall call{method, {}, {}, std::this_thread::get_id()};
        if (!number.isNull()) {
            call.args << number;
            call.nulls.push_back(false);
        }
        for (BSTR arg : args) {
            call.args << argText(arg);
            call.nulls.push_back(arg == nullptr);
        }
        std::lock_guard<std::mutex> guard(state.lock);
        state.calls.push_back(call);
        const auto it = state.results.find(method);
        return it == state.results.end() ? S_OK : it->second;
    }
};

zemcom::ClassFactory<Collector> factory;

} // namespace

ZEM_PEER_EXPORT TestCollectorState* testCollectorState()
{
    return &state;
}

ZEM_COLLECTOR_SERVER_EXPORTS(CLSID_TestCollector, factory)
