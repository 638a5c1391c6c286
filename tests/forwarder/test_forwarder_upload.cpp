// The upload step over a scripted transport: each kind of answer and what it does to the store,
// the counters, the wait before the next try and status. Time is the test's clock; no socket.
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>

#include "peers/forwarder/engine.h"
#include "peers/forwarder/status.h"
#include "tests/forwarder/manualclock.h"

using namespace ZEM::Forwarder;
using forwardertest::ManualClock;

namespace {

// What the transport answers, in order (200 after the script), and what it was asked.
struct Script {
    std::mutex lock;
    std::deque<HttpResponse> answers;
    std::function<void()> during; // runs inside each post, before it answers
    QList<HttpRequest> requests;
};

class ScriptedTransport final : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<Script> script) : script(std::move(script)) {}
    HttpResponse post(const HttpRequest& request) override
    {
        std::function<void()> during;
        HttpResponse answer;
        answer.status = 200;
        {
            const std::lock_guard<std::mutex> guard(script->lock);
            script->requests << request;
            if (!script->answers.empty()) {
                answer = script->answers.front();
                script->answers.pop_front();
            }
            during = script->during;
        }
        if (during)
            during();
        return answer;
    }
    void abort() override {}

private:
    std::shared_ptr<Script> script;
};

HttpResponse answer(int status, QByteArray body = QByteArray(), QByteArray retryAfter = QByteArray())
{
    HttpResponse made;
    made.status = status;
    made.body = std::move(body);
    made.retryAfter = std::move(retryAfter);
    return made;
}

HttpResponse networkError(const char* error)
{
    HttpResponse made;
    made.error = QString::fromLatin1(error);
    return made;
}

class UploadStep : public ::testing::Test {
protected:
    UploadStep()
    {
        config.logsUrl = QStringLiteral("http://127.0.0.1:9/v1/logs"); // never reached
        config.initialConsent = Consent::Granted;
    }
    ~UploadStep() override { stop(); }

    void start()
    {
        Options options;
        options.clock = &clock;
        options.folder = folder();
        options.configure = [this] { return config; };
        options.jitter = [] { return 0.0; };
        options.freeBytes = [](const QString&) { return 1ll << 40; };
        options.transport = [this] { return std::make_unique<ScriptedTransport>(script); };
        options.answered = [this](const Batch& batch, const HttpResponse&) {
            const std::lock_guard<std::mutex> guard(script->lock);
            batches << batch.records;
        };
        engine = std::make_unique<Engine>(std::move(options));
    }
    void stop()
    {
        engine.reset();
        inspector.reset();
    }

    void log(int count)
    {
        for (int i = 0; i < count; ++i)
            engine->take(Method::Log, QStringLiteral("ui"), QString(100, QLatin1Char('x')),
                         QStringLiteral("host"), QStringLiteral("1.0"));
    }
    // Commits what was logged and has the uploader look at the store now.
    void commitAndLook()
    {
        engine->sync();
        engine->flush();
        clock.advance(0);
    }
    int requests()
    {
        const std::lock_guard<std::mutex> guard(script->lock);
        return script->requests.size();
    }
    QList<int> sentBatches()
    {
        const std::lock_guard<std::mutex> guard(script->lock);
        return batches;
    }

    QString folder() const { return dir.path() + QStringLiteral("/store"); }
    Store& store()
    {
        if (!inspector) {
            QString error;
            inspector = Store::open(folder(), Consent::Pending, false, &error);
            EXPECT_TRUE(inspector) << error.toStdString();
        }
        return *inspector;
    }
    qint64 counter(const QString& name) { return store().counters().value(name); }
    QString statusText()
    {
        return statusLines(statusReport(folder(), config, clock.nowNs())).join(QLatin1Char('\n'));
    }

    QTemporaryDir dir;
    ManualClock clock{2};
    Config config;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    QList<int> batches;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Store> inspector;
};

const QStringList countersShown{QStringLiteral("uploaded"), QStringLiteral("retried"),
                                QStringLiteral("dropped.rejected"), QStringLiteral("dropped.refused"),
                                QStringLiteral("dropped.too_large")};

} // namespace

TEST_F(UploadStep, EachKindOfAnswerHasItsEffectOnTheStoreTheCountersTheWaitAndStatus)
{
    struct Case {
        const char* kind;
        HttpResponse answer;
        int records;        // waiting when the batch goes
        QList<int> batches; // the requests the answer set off at once, by size
        int waiting;        // left in the store
        QMap<QString, qint64> counts;
        qint64 nextTryMs;   // until the batch goes again; -1: it does not
        const char* status; // part of what status shows
    };
    const Case cases[] = {
        {"2xx", answer(200), 5, {5}, 0, {{"uploaded", 5}}, -1, "last error:      none"},
        {"204 with no body", answer(204), 5, {5}, 0, {{"uploaded", 5}}, -1, "uploaded 5"},
        {"partial success",
         answer(200, R"({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":"two too old"}})"),
         5,
         {5},
         0,
         {{"uploaded", 3}, {"dropped.rejected", 2}},
         -1,
         "2 of 5 records rejected: two too old"},
        {"429 with Retry-After", answer(429, "", "7"), 5, {5}, 5, {{"retried", 5}}, 7000, "HTTP 429"},
        {"502", answer(502, "bad gateway"), 5, {5}, 5, {{"retried", 5}}, 5000, "HTTP 502: bad gateway"},
        {"503", answer(503, R"({"message":"busy"})"), 5, {5}, 5, {{"retried", 5}}, 5000, "HTTP 503: busy"},
        {"504", answer(504), 5, {5}, 5, {{"retried", 5}}, 5000, "HTTP 504"},
        {"network error",
         networkError("Could not connect to server"),
         5,
         {5},
         5,
         {{"retried", 5}},
         5000,
         "Could not connect to server"},
        {"400",
         answer(400, R"({"message":"bad body"})"),
         5,
         {5},
         0,
         {{"dropped.refused", 5}},
         -1,
         "HTTP 400: bad body"},
        {"413 split", answer(413), 5, {5, 2, 3}, 0, {{"uploaded", 5}}, -1, "uploaded 5"},
        {"413 on one record", answer(413), 1, {1}, 0, {{"dropped.too_large", 1}}, -1, "too_large 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(dir.remove() && QDir().mkpath(dir.path()));
        script = std::make_shared<Script>();
        script->answers.push_back(c.answer);
        batches.clear();
        start();
        log(c.records);
        commitAndLook();
        EXPECT_EQ(sentBatches(), c.batches);
        EXPECT_EQ(store().stats().waiting, c.waiting);
        for (const QString& name : countersShown)
            EXPECT_EQ(counter(name), c.counts.value(name)) << name.toStdString();
        const QString status = statusText();
        EXPECT_TRUE(status.contains(QString::fromLatin1(c.status))) << status.toStdString();
        const int sent = c.batches.size();
        if (c.nextTryMs < 0) {
            clock.advance(2 * 3600 * 1000);
            EXPECT_EQ(requests(), sent);
        } else {
            clock.advance(c.nextTryMs - 1);
            EXPECT_EQ(requests(), sent);
            clock.advance(1);
            EXPECT_EQ(requests(), sent + 1);
            EXPECT_EQ(store().stats().waiting, 0);
            EXPECT_EQ(counter(QStringLiteral("uploaded")), c.records);
        }
        stop();
    }
}
