// A host process for the tests that need one of their own (to share a store, or to be killed).
//   log N [M]        through the registered collector: N records; with M, waits until the N
//                    are committed, says "committed", logs M more, says "logged" and waits
//                    to be killed.
//   share N TOTAL    N records; once they are committed, asks for a flush and waits until
//                    TOTAL have been uploaded from the store.
//   answered URL N   the engine itself: N records, and at the first answer it says
//                    "answered" and waits to be killed before the store hears of it.
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <cstdio>

#include "contract/IZEMCollector.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/engine.h"
#include "peers/forwarder/settings.h"
#include "platform/com.h"

using namespace ZEM::Forwarder;

namespace {

void say(const char* word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

[[noreturn]] void waitToBeKilled()
{
    for (;;)
        QThread::sleep(60);
}

qint64 counted(const char* name)
{
    QString error;
    const auto store = Store::open(storeFolder(), Consent::Pending, false, &error);
    return store ? store->counters().value(QString::fromLatin1(name)) : 0;
}

// Polls the store (this process's own waits are not under test) for up to a minute.
bool waitCounted(const char* name, qint64 least)
{
    QDeadlineTimer deadline(60000);
    while (counted(name) < least) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

int viaCollector(const QStringList& args)
{
    const int first = args.value(2).toInt();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 3;
    IZEMCollector* made = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ZEMForwarder, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                reinterpret_cast<LPVOID*>(&made))))
        return 4;
    auto collector = ZEM::ComRef<IZEMCollector>::adopt(made);
    const ZEM::Bstr name(QStringLiteral("child")),
        version(QString::number(QCoreApplication::applicationPid()));
    collector->Initialize(name.get(), version.get());
    const ZEM::Bstr topic(QStringLiteral("ui")), payload(QString(200, QLatin1Char('p')));
    for (int i = 0; i < first; ++i)
        collector->Log(topic.get(), payload.get());
    if (args.value(1) == QLatin1String("log") && args.size() > 3) {
        if (!waitCounted("committed", first))
            return 5;
        say("committed");
        for (int i = 0, more = args.value(3).toInt(); i < more; ++i)
            collector->Log(topic.get(), payload.get());
        say("logged");
        waitToBeKilled();
    }
    if (args.value(1) == QLatin1String("share")) {
        QString error;
        if (!waitCounted("committed", first) ||
            !Store::open(storeFolder(), Consent::Pending, false, &error)->requestFlush() ||
            !waitCounted("uploaded", args.value(3).toInt()))
            return 6;
    }
    collector.reset();
    CoUninitialize();
    say("done");
    return 0;
}

int viaEngine(const QStringList& args)
{
    Options options;
    options.configure = [url = args.value(2)] {
        Config config = readConfig(systemConfigSource());
        config.logsUrl = url;
        config.initialConsent = Consent::Granted;
        return config;
    };
    options.answered = [](const Batch&, const HttpResponse&) {
        say("answered");
        waitToBeKilled();
    };
    Engine engine(options);
    for (int i = 0, count = args.value(3).toInt(); i < count; ++i)
        engine.take(Method::Log, QStringLiteral("ui"), QStringLiteral("once"), QStringLiteral("child"),
                    QString());
    engine.sync();
    engine.flush();
    waitToBeKilled();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.value(1) == QLatin1String("answered"))
        return viaEngine(args);
    if (args.value(1) == QLatin1String("log") || args.value(1) == QLatin1String("share"))
        return viaCollector(args);
    return 2;
}
