/*
 * Serves a COM object that notes the calls made on it in one process-wide state and takes its
 * answers from that same state. A test gets the state through testCollectorState, sets results,
 * refusals or throws there, and reads back the calls. The methods that can be told to throw note
 * the call first and only then ask throwIfAsked, so a throwing call still leaves its entry. The
 * lock is not recursive and is held for short blocks only: never across the base class's work, a
 * throw or a wait.
 */
#include "tests/support/testcollector.h"

#include <algorithm>
#include <stdexcept>

#include "platform/com.h"
#include "platform/debugout.h"
#include "peers/comserver/comserver.h"

namespace {

// Never destroyed: calls may still arrive while the process exits.
TestCollectorState& state = *new TestCollectorState;

struct CollectorFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void throwIfAsked(const char* method)
{
    bool shouldThrow;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        shouldThrow = state.throwFrom.count(method) > 0;
    }
    if (shouldThrow)
        throw CollectorFailure(std::string("collector failure in ") + method);
}

QString argText(BSTR text)
{
    return ZEM::fromBstr(text);
}

class Collector final : public ZEM::ComServer::ComObject<IZEMCollector, IID_IZEMCollector> {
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
        // Example: make, release, make takes live through 1, 0, 1 and leaves mostLive at 1; making
        // the second before the first is released would give 2.
        state.mostLive = std::max(state.mostLive, state.live);
    }

    // Every call counted, so that a reference taken and given back shows.
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        {
            std::lock_guard<std::mutex> guard(state.lock);
            ++state.addRefs;
        }
        return ComObject::AddRef();
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        {
            std::lock_guard<std::mutex> guard(state.lock);
            ++state.releases;
        }
        // The destructor locks state.lock too, so the block above has to end before the last
        // reference goes. From here on only left and the global state are used, since the object
        // may be gone.
        const ULONG left = ComObject::Release();
        if (left == 0) {
            {
                std::lock_guard<std::mutex> guard(state.lock);
                // This release is already counted above, so one is taken off to give the count
                // before the call, as in record: with a single release in all, the entry says 0.
                state.calls.push_back(
                    {"Release", {}, {}, std::this_thread::get_id(), state.addRefs, state.releases - 1});
            }
            throwIfAsked("Release");
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE Initialize(BSTR first, BSTR second) override
    {
        const HRESULT result = record("Initialize", {first, second});
        throwIfAsked("Initialize");
        return result;
    }
    HRESULT STDMETHODCALLTYPE Log(BSTR topic, BSTR payload) override
    {
        const HRESULT result = record("Log", {topic, payload});
        // traceLog is a plain bool, read under the lock. The lock is given up before the wait
        // below, because the stuck scenario takes it to look for this very Log entry while holdLog
        // is set.
        bool trace;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            trace = state.traceLog;
        }
        if (trace)
            ZEM::writeDebuggerText({u"[Log]\n"});
        // Polled rather than waited for on a condition: the test that lets go lives in
        // another module.
        while (state.holdLog)
            std::this_thread::yield();
        throwIfAsked("Log");
        return result;
    }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return record("Reserved3", {}); }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return record("Reserved4", {}); }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return record("Reserved5", {}); }
    HRESULT STDMETHODCALLTYPE Register(BSTR registrationJson) override
    {
        const HRESULT result = record("Register", {registrationJson});
        throwIfAsked("Register");
        return result;
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return record("Reserved7", {}); }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return record("Reserved8", {}); }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return record("Reserved9", {}); }
    HRESULT STDMETHODCALLTYPE RelayA(BSTR name, BSTR value) override
    {
        const HRESULT result = record("RelayA", {name, value});
        throwIfAsked("RelayA");
        return result;
    }
    HRESULT STDMETHODCALLTYPE RelayB(LONG kind, BSTR data) override
    {
        const HRESULT result = record("RelayB", {data}, QString::number(kind));
        throwIfAsked("RelayB");
        return result;
    }

private:
    ~Collector() override
    {
        std::lock_guard<std::mutex> guard(state.lock);
        --state.live;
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
        // QString::number never gives a null string, so a kind of 0 is still noted. A kind of -3
        // with a text x is kept as args {"-3", x} and nulls {false, false}.
        if (!number.isNull()) {
            call.args << number;
            call.nulls.push_back(false);
        }
        for (BSTR arg : args) {
            call.args << argText(arg);
            // Kept at the same index as the text, because QString compares a null string equal to
            // an empty one.
            call.nulls.push_back(arg == nullptr);
        }
        std::lock_guard<std::mutex> guard(state.lock);
        call.addRefs = state.addRefs;
        call.releases = state.releases;
        state.calls.push_back(call);
        const auto it = state.results.find(method);
        return it == state.results.end() ? S_OK : it->second;
    }
};

ZEM::ComServer::ClassFactory<Collector> factory;

} // namespace

ZEM_PEER_EXPORT TestCollectorState* testCollectorState()
{
    return &state;
}

ZEM_COLLECTOR_SERVER_EXPORTS(CLSID_TestCollector, factory)
