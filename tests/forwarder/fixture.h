// An engine over a temporary store, a test clock and the scripted receiver.
#pragma once

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "peers/forwarder/engine.h"
#include "tests/forwarder/inspector.h"
#include "tests/forwarder/manualclock.h"
#include "tests/forwarder/records.h"
#include "tests/forwarder/receiver.h"

namespace forwardertest {

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
    {
        config.logsUrl = receiver.url();
        config.initialConsent = ZEM::Forwarder::Consent::Granted;
    }

    ZEM::Forwarder::Options options()
    {
        ZEM::Forwarder::Options made;
        made.clock = &clock;
        made.folder = folder();
        made.configure = [this] { return config; };
        made.jitter = [] { return 0.0; };
        made.freeBytes = [this](const QString&) { return freeBytes; };
        return made;
    }
    void start() { start(options()); }
    void start(ZEM::Forwarder::Options given)
    {
        engine = std::make_unique<ZEM::Forwarder::Engine>(std::move(given));
        // Its first looks at the store done, so that a flush is not taken for a second one.
        clock.settle();
    }
    void stop() { engine.reset(); }

    void log(int count, int bodySize = 100) { logTo(*engine, count, bodySize); }
    // Commits what was logged, then has the uploader look at the store now.
    void commitAndLook()
    {
        engine->sync();
        engine->flush();
        clock.advance(0);
    }

    QString folder() const { return dir.path() + QStringLiteral("/store"); }
    ZEM::Forwarder::Store& store() { return inspector.store(); }
    qint64 counter(const char* name) { return inspector.counter(QString::fromLatin1(name)); }
    QStringList storedIds() { return inspector.storedIds(); }
    // Exactly `count` requests have arrived, and no further one is on its way: the engine's
    // threads wait at the current time (the uploader has nothing out) and the receiver has told
    // of every request it answered.
    bool nothingMoreThan(int count)
    {
        clock.settle();
        receiver.sync();
        return receiver.requests().size() == count;
    }

    QTemporaryDir dir;
    Receiver receiver;
    ManualClock clock{2};
    ZEM::Forwarder::Config config;
    qint64 freeBytes = 1ll << 40;
    std::unique_ptr<ZEM::Forwarder::Engine> engine;
    StoreInspector inspector{folder()};
};

} // namespace forwardertest
