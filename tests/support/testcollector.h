// The test collector: an in-process COM server registered as "ZEM.ZEMClient.2" that keeps
// every call it receives, whole, with the calling thread.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract/IZEMCollector.h"

// {7C6B2E41-3A9D-4F58-B1E2-5D0C8A9F6E13}
inline constexpr CLSID CLSID_TestCollector = {
    0x7C6B2E41, 0x3A9D, 0x4F58, {0xB1, 0xE2, 0x5D, 0x0C, 0x8A, 0x9F, 0x6E, 0x13}};

struct CollectorCall {
    std::string method;
    QStringList args;        // BSTRs as QString by their length, so embedded NULs stay
    std::vector<bool> nulls; // which BSTR arguments were null pointers
    std::thread::id thread;
    int addRefs = 0;  // the collectors' AddRef calls before this call
    int releases = 0; // and their Release calls
};

struct TestCollectorState {
    std::mutex lock;
    std::vector<CollectorCall> calls;
    int live = 0; // objects not yet released to zero
    int created = 0;
    int mostLive = 0; // the most objects alive at once since the last reset
    int addRefs = 0;  // AddRef calls on any of the collectors, QueryInterface's included
    int releases = 0; // Release calls; the one that lets go of the last reference is also a call "Release"
    HRESULT createResult = S_OK;            // a failure makes the factory refuse
    bool refuseInterface = false;           // QueryInterface for IZEMCollector fails
    std::map<std::string, HRESULT> results; // per method; S_OK when absent
    std::set<std::string> throwFrom;        // methods that throw, Release included
    bool traceLog = false;                  // Log writes "[Log]\n" to the debugger output
    std::atomic<bool> holdLog{false};       // Log waits while this holds

    std::vector<CollectorCall> takeCalls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(calls, {});
    }
    void reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        created = 0;
        mostLive = live;
        addRefs = 0;
        releases = 0;
        createResult = S_OK;
        refuseInterface = false;
        results.clear();
        throwFrom.clear();
        traceLog = false;
        holdLog = false;
    }
};

typedef TestCollectorState* (*TestCollectorStateFn)();
