// The client's settings store on its own: readers on several threads while writers publish
// and the store closes. Collectors here tell when they are released, so a release under a
// reader shows (and ASan and TSan watch every access).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "client/settings.h"
#include "peers/comserver/comserver.h"

using ZEM::ClientSettings;
using ZEM::ComRef;
using ZEM::SettingsStore;

namespace {

class CountedCollector final : public ZEM::ComServer::ComObject<IZEMCollector, IID_IZEMCollector> {
public:
    explicit CountedCollector(std::atomic<bool>& releasedFlag) : released(releasedFlag) {}

    // A reader's use: fails once the object has been released for good.
    HRESULT STDMETHODCALLTYPE Initialize(BSTR, BSTR) override { return released ? E_UNEXPECTED : S_OK; }
    HRESULT STDMETHODCALLTYPE Log(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Register(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RelayA(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RelayB(LONG, BSTR) override { return S_OK; }

private:
    ~CountedCollector() override { released = true; }
    std::atomic<bool>& released;
};

void hold(SettingsStore& store, std::atomic<bool>& released)
{
    store.setCollector(ComRef<IZEMCollector>::adopt(new CountedCollector(released)));
}

// A reader stopped between counting itself in and taking the snapshot, while a writer
// replaces the snapshot and its collector: the writer must see it inside, and free
// nothing. (Taken the other way round, the reader would go on with a freed snapshot.)
TEST(SettingsStore, AReaderBetweenItsTwoStepsKeepsWhatAWriterReplacesMeanwhile)
{
    SettingsStore store;
    std::atomic<bool> released{false};
    hold(store, released);
    struct Pause {
        std::promise<void> reached;
        std::promise<void> resume;
    } pause;
    store.setReaderPause(
        [](void* context) {
            Pause& p = *static_cast<Pause*>(context);
            p.reached.set_value();
            p.resume.get_future().wait();
        },
        &pause);
    std::thread reader([&] {
        const SettingsStore::Reading current = store.read();
        EXPECT_FALSE(released);
        ASSERT_TRUE(current);
        EXPECT_EQ(current->context.mode, 7); // the snapshot published while it paused
        EXPECT_EQ(current->collector, nullptr);
    });
    pause.reached.get_future().wait();
    store.setCollector(ComRef<IZEMCollector>());
    store.update([](ClientSettings& s) { s.context.mode = 7; });
    EXPECT_FALSE(released);
    pause.resume.set_value();
    reader.join();
    EXPECT_TRUE(released); // let go as the reader left
    EXPECT_TRUE(store.close(std::chrono::hours(1)));
}

// Readings that always overlap keep the set they count in busy for good: new readings must
// move to the other set, so that a replaced collector goes within a reading or two.
TEST(SettingsStore, AReplacedCollectorGoesSoonThoughReadingsNeverAllLeave)
{
    SettingsStore store;
    std::atomic<bool> released{false};
    hold(store, released);
    std::deque<SettingsStore::Reading> readings;
    readings.push_back(store.read());
    store.setCollector(ComRef<IZEMCollector>());
    int taken = 0;
    while (!released && taken < 100) {
        readings.push_back(store.read());
        readings.pop_front(); // the older one leaves after the newer one came in
        ++taken;
    }
    EXPECT_TRUE(released);
    EXPECT_LE(taken, 2);
    readings.clear();
    EXPECT_TRUE(store.close(std::chrono::hours(1)));
}

// Readers that never pause: each replaced collector must still go, while they go on, and
// none goes while a reader holds it.
TEST(SettingsStore, ReplacedSnapshotsGoWhileReadersNeverPauseAndNeverUnderOne)
{
    SettingsStore store;
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            for (;;) {
                const SettingsStore::Reading current = store.read();
                if (!current)
                    return;
                if (current->collector && FAILED(current->collector->Initialize(nullptr, nullptr)))
                    failed = true;
            }
        });
    }
    std::vector<std::atomic<bool>> released(200);
    for (size_t i = 0; i < released.size(); ++i) {
        hold(store, released[i]);
        store.update([i](ClientSettings& s) { s.context.mode = int(i); });
        if (i > 0) {
            while (!released[i - 1])
                std::this_thread::yield();
        }
    }
    EXPECT_TRUE(store.close(std::chrono::hours(1)));
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_FALSE(failed);
    for (const std::atomic<bool>& flag : released)
        EXPECT_TRUE(flag);
}

// The take-down: a reader inside when the store closes is waited for, then its collector
// goes; when the bound has passed, what it holds is left as it is, even after it leaves.
TEST(SettingsStore, CloseWaitsForTheReaderInsideOrLeavesItsStateAfterTheBound)
{
    for (const bool boundPasses : {false, true}) {
        SCOPED_TRACE(boundPasses ? "bound passes" : "reader leaves in time");
        // Kept for the process: after an abandoned close nothing of it may be freed.
        static SettingsStore* kept[2];
        SettingsStore& store = *(kept[boundPasses] = new SettingsStore);
        std::atomic<bool> released{false};
        hold(store, released);
        std::promise<void> inside;
        std::promise<void> leave;
        std::thread reader([&] {
            const SettingsStore::Reading current = store.read();
            inside.set_value();
            leave.get_future().wait();
            EXPECT_EQ(current->collector->Initialize(nullptr, nullptr), S_OK);
        });
        inside.get_future().wait();
        std::future<bool> closed = std::async(std::launch::async, [&] {
            return store.close(boundPasses ? std::chrono::milliseconds(0) : std::chrono::hours(1));
        });
        if (boundPasses) {
            EXPECT_FALSE(closed.get());
        }
        while (store.read())
            std::this_thread::yield(); // closed to new readers
        EXPECT_FALSE(released);
        leave.set_value();
        reader.join();
        if (!boundPasses) {
            EXPECT_TRUE(closed.get());
        }
        EXPECT_EQ(released, !boundPasses);
    }
}

} // namespace
