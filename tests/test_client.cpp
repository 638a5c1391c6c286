// The client object: the export, set-up, take-down and relays, through the host header.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/harness.h"
#ifndef _WIN32
#  include "emulation/zemcomrequests.h"
#endif

using zemtest::HostTest;

namespace {

std::vector<std::string> methodsOf(const std::vector<CollectorCall>& calls)
{
    std::vector<std::string> methods;
    for (const CollectorCall& call : calls)
        methods.push_back(call.method);
    return methods;
}

std::vector<QStringList> argsOf(const std::vector<CollectorCall>& calls)
{
    std::vector<QStringList> args;
    for (const CollectorCall& call : calls)
        args.push_back(call.args);
    return args;
}

// What CoInitializeEx answers on this thread now tells whether an apartment is still open.
HRESULT probeApartment(DWORD model)
{
    // S_OK means this thread had no apartment, S_FALSE one of the same model, RPC_E_CHANGED_MODE
    // one of the other. The first two succeed and add an entry, which is given back at once so
    // that probing changes nothing; the refusal adds none.
    const HRESULT result = CoInitializeEx(nullptr, model);
    if (SUCCEEDED(result))
        CoUninitialize();
    return result;
}

} // namespace

using ClientTest = HostTest;

TEST_F(ClientTest, EveryCallOfZemGivesTheSameClient)
{
    IZEM* first = zem->entry();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zem->entry(), first);
    EXPECT_NE(dynamic_cast<IKPWUserExperiencePlan*>(first), nullptr);
}

TEST_F(ClientTest, ConcurrentFirstCallsShareOneClient)
{
    std::atomic<bool> go{false};
    std::vector<IZEM*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // i is captured by value because the loop changes it while the threads run. Each thread
        // writes its own slot of seen, and the joins come before the reads, so no lock is needed.
        threads.emplace_back([&, i] {
            // Holding the threads here until all are started lets their calls to entry overlap.
            while (!go)
                std::this_thread::yield();
            seen[i] = zem->entry();
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    for (IZEM* client : seen)
        EXPECT_EQ(client, seen.front());
    EXPECT_NE(seen.front(), nullptr);
}

TEST_F(ClientTest, InitializeHandsTheCollectorBothStringsInOrder)
{
    sandbox.registerCollector();
    client()->initialize(QStringLiteral("first"), QStringLiteral("second"));
    const auto calls = sandbox.collectorCalls("Initialize");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(sandbox.collector().live, 1);
    client()->shutdown();
}

TEST_F(ClientTest, EmptyStringsReachTheCollectorAsEmptyNonNullBstrs)
{
    sandbox.registerCollector();
    client()->initialize(QString(), QString());
    const auto calls = sandbox.collectorCalls("Initialize");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (QStringList{QString(), QString()}));
    // The comparison of args cannot tell null from empty, as QString() equals an empty string;
    // only the flags show that real BSTRs were passed.
    EXPECT_EQ(calls[0].nulls, (std::vector<bool>{false, false}));
    client()->shutdown();
}

TEST_F(ClientTest, WithoutARegisteredCollectorInitializeStillCompletesAndRelaysDoNothing)
{
    client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
    BSTR text = zemtest::allocBstr(QStringLiteral("x"));
    client()->relayA(text, text);
    client()->relayB(7, text);
    SysFreeString(text);
    EXPECT_TRUE(sandbox.collectorCalls("").empty());
    client()->shutdown();
    // The client enters the multithreaded apartment, so an entry left open would make this
    // single-threaded probe answer RPC_E_CHANGED_MODE instead.
    EXPECT_EQ(probeApartment(COINIT_APARTMENTTHREADED), S_OK); // COM use balanced
}

TEST_F(ClientTest, FailedCreationLeavesNoCollector)
{
    sandbox.registerCollector();
    // The class is registered but its factory refuses, so initialize has to go on without a
    // collector and the record sent next must reach none.
    sandbox.collector().createResult = E_FAIL;
    client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("p"));
    EXPECT_TRUE(sandbox.collectorCalls("").empty());
    client()->shutdown();
}

TEST_F(ClientTest, ShutdownReleasesOnceAndRepeatsDoNothing)
{
    client()->shutdown(); // before any initialize
    sandbox.registerCollector();
    client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
    client()->shutdown();
    client()->shutdown();
    // The collector notes a Release entry only when the count reaches zero, so 1 means one object
    // let go, for three shutdowns. It does not tell how many Release calls were made; the next
    // test counts those.
    EXPECT_EQ(sandbox.collectorCalls("Release").size(), 1u);
    EXPECT_EQ(sandbox.collector().live, 0);
    EXPECT_EQ(probeApartment(COINIT_APARTMENTTHREADED), S_OK);
}

// The client holds the collector's one reference: the rest of set-up, the setters and
// records while it is held make no AddRef or Release, and shutdown gives back that one.
TEST_F(ClientTest, SettingsChangesWhileTheCollectorIsHeldLeaveItsReferencesAlone)
{
    sandbox.registerCollector();
    // With the rule file in place logActionByCode can find code 1010, which gives the one Log
    // expected below.
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName));
    loadZem(zemtest::libraryPath("testservice"));
    zemtest::RecordingProvider provider;
    client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
    client()->setMode(4);
    client()->setValueProvider(&provider);
    client()->logActionByCode(1010, QStringLiteral("t"));
    client()->setValueProvider(nullptr);
    client()->setMode(0);
    client()->shutdown();
    const auto initialize = sandbox.collectorCalls("Initialize");
    ASSERT_EQ(initialize.size(), 1u);
    const TestCollectorState& state = sandbox.collector();
    // The entry for Initialize holds the counters as they stood before that call, so references
    // taken and given back while the object was being made are left out. If it says 2 releases and
    // shutdown makes one more, the difference is 3 - 2 = 1.
    EXPECT_EQ(state.addRefs - initialize[0].addRefs, 0);
    EXPECT_EQ(state.releases - initialize[0].releases, 1);
    EXPECT_EQ(sandbox.collectorCalls("Log").size(), 1u);
    EXPECT_EQ(sandbox.collector().live, 0);
}

TEST_F(ClientTest, RelaysReachTheCollectorOnlyWhileOneIsHeld)
{
    sandbox.registerCollector();
    BSTR name = zemtest::allocBstr(QStringLiteral("name"));
    // Six characters with a NUL in third place. A BSTR carries its length, so the whole text must
    // arrive; a copy that stopped at the NUL would give "va".
    const QString withNul(QStringLiteral("va") + QChar(0) + QStringLiteral("lue"));
    BSTR value = zemtest::allocBstr(withNul);
    client()->relayA(name, value);
    client()->initialize(QString(), QString());
    client()->relayA(name, value);
    client()->relayB(-3, value);
    client()->shutdown();
    client()->relayA(name, value);
    client()->relayB(1, name);
    SysFreeString(name);
    SysFreeString(value);

    // Three relayA calls were made, before, during and after the set-up; only the middle one may
    // show.
    EXPECT_EQ(argsOf(sandbox.collectorCalls("RelayA")),
              (std::vector<QStringList>{{QStringLiteral("name"), withNul}}));
    EXPECT_EQ(argsOf(sandbox.collectorCalls("RelayB")),
              (std::vector<QStringList>{{QStringLiteral("-3"), withNul}}));
}

TEST_F(ClientTest, SecondInitializeReleasesTheFirstCollectorAndCountsComOnce)
{
    sandbox.registerCollector();
    client()->initialize(QStringLiteral("1"), QString());
    client()->initialize(QStringLiteral("2"), QString());
    EXPECT_EQ(sandbox.collector().created, 2);
    EXPECT_EQ(sandbox.collector().live, 1);
    // The first is let go before the second is made: never two at once.
    EXPECT_EQ(sandbox.collector().mostLive, 1);
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("p"));
    EXPECT_EQ(sandbox.collectorCalls("Log").size(), 1u);
    client()->shutdown();
    EXPECT_EQ(sandbox.collector().live, 0);
    // One shutdown follows two set-ups. Had the second initialize entered COM again without
    // leaving it, one entry would remain and the probe would answer RPC_E_CHANGED_MODE.
    EXPECT_EQ(probeApartment(COINIT_APARTMENTTHREADED), S_OK); // no initialisation left over
}

TEST_F(ClientTest, ThreadInSingleThreadedApartmentKeepsItsApartment)
{
    sandbox.registerCollector();
    std::thread([this] {
        // The thread is single-threaded before the client sees it, so the client's request for the
        // multithreaded model is refused. A refused request adds no entry, and shutdown must
        // therefore not call CoUninitialize.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
        EXPECT_EQ(sandbox.collectorCalls("Initialize").size(), 1u);
        client()->shutdown();
        EXPECT_EQ(sandbox.collectorCalls("Release").size(), 1u);
        // Still the thread's own single-threaded apartment: the client never uninitialised it.
        EXPECT_EQ(probeApartment(COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(probeApartment(COINIT_MULTITHREADED), S_OK);
    }).join();
}

TEST_F(ClientTest, UnloadingTheLibraryReleasesAHeldCollector)
{
    sandbox.registerCollector();
    client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
    ASSERT_EQ(sandbox.collector().live, 1);
    // No shutdown comes first: the library's own teardown has to release the collector and leave
    // COM, on this thread.
    zem->unload();
    EXPECT_EQ(sandbox.collector().live, 0);
    EXPECT_EQ(probeApartment(COINIT_APARTMENTTHREADED), S_OK);
}

TEST_F(ClientTest, CollectorIsCreatedWithEveryContextAfterEnteringTheMultithreadedApartment)
{
#ifdef _WIN32
    GTEST_SKIP() << "the COM stand-in records what it is asked for";
#else
    sandbox.registerCollector();
    zemResetComRequests();
    client()->initialize(QString(), QString());
    const ZemComRequests asked = zemComRequests();
    EXPECT_EQ(asked.initializeCalls, 1);
    EXPECT_EQ(asked.initializeFlags, DWORD(COINIT_MULTITHREADED));
    EXPECT_EQ(asked.createCalls, 1);
    EXPECT_EQ(asked.createContext, DWORD(0x17));
    client()->shutdown();
#endif
}

// Set up on thread A, then on thread B without shutdown: B enters COM itself and makes its
// own collector, A's is released, and each thread's shutdown balances its own entry.
TEST_F(ClientTest, SetUpOnASecondThreadMakesItsOwnCollectorAndEachThreadBalancesItsCom)
{
    sandbox.registerCollector();
    std::promise<void> aSetUp;
    std::promise<void> bDone;
    // Starts as a failure, so a thread that never reached its probe cannot pass.
    HRESULT aAfter = E_FAIL;
    HRESULT bAfter = E_FAIL;
    std::thread a([&] {
        client()->initialize(QStringLiteral("A"), QString());
        aSetUp.set_value();
        bDone.get_future().wait();
        client()->shutdown();
        aAfter = probeApartment(COINIT_APARTMENTTHREADED);
    });
    aSetUp.get_future().wait();
    std::thread b([&] {
        client()->initialize(QStringLiteral("B"), QString());
        client()->sendRaw(QStringLiteral("t"), QStringLiteral("p"));
        client()->shutdown();
        bAfter = probeApartment(COINIT_APARTMENTTHREADED);
    });
    b.join();
    EXPECT_EQ(sandbox.collector().created, 2);
    EXPECT_EQ(argsOf(sandbox.collectorCalls("Initialize")),
              (std::vector<QStringList>{{QStringLiteral("A"), QString()}, {QStringLiteral("B"), QString()}}));
    EXPECT_EQ(sandbox.collectorCalls("Log").size(), 1u);
    // A has not shut down yet, so zero here means its collector went when B set up or with B's
    // shutdown, and not through A.
    EXPECT_EQ(sandbox.collector().live, 0);
    bDone.set_value();
    a.join();
    EXPECT_EQ(aAfter, S_OK);
    EXPECT_EQ(bAfter, S_OK);
}

// Whatever one collector method throws stays in the library, and every later step runs:
// the index is built (the code is found), the service starts, and the collector is still
// called, then released.
TEST_F(ClientTest, WhateverTheCollectorThrowsStaysInsideAndTheNextStepsRun)
{
    sandbox.registerCollector();
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName));
    // Serves twice: each name is made to throw in its own round, and the list is the order of
    // calls expected in every round.
    const std::vector<std::string> everyCall = {"Initialize", "Register", "RelayA",
                                                "RelayB",     "Log",      "Release"};
    for (const std::string& method : everyCall) {
        SCOPED_TRACE(method);
        loadZem(zemtest::libraryPath("testservice"));
        zem->service().takeOperations();
        // reset empties throwFrom and the calls, so it has to come before the next name is set. It
        // leaves live alone, so an object leaked in one round fails the later ones as well.
        sandbox.collector().reset();
        sandbox.collector().throwFrom = {method};
        BSTR text = zemtest::allocBstr(QStringLiteral("x"));
        client()->initialize(QStringLiteral("a"), QStringLiteral("b"));
        client()->registerModule(QStringLiteral("m"));
        client()->relayA(text, text);
        client()->relayB(1, text);
        client()->logActionByCode(1010, QStringLiteral("t"));
        client()->shutdown();
        SysFreeString(text);
        // The method that throws is in the list too, as the collector notes a call before it
        // throws; Release comes last, when the reference count reaches zero.
        EXPECT_EQ(methodsOf(sandbox.collectorCalls("")), everyCall);
        // value(0) gives an empty string for an empty list, so a service that was never started
        // fails the comparison and nothing is read past the end.
        EXPECT_EQ(zem->service().takeOperations().value(0), QStringLiteral("factory(1.0)"));
        EXPECT_EQ(sandbox.collector().live, 0);
    }
}
