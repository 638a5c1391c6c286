// The reference collector: one whole JSON line per call, the file made with the first line.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <thread>

#include "contract/IZEMCollector.h"
#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/collector/utctime.h"
#include "platform/com.h"
#include "peers/comserver/comserver.h"
#include "tests/support/harness.h"

// Drives the reference collector through COM as a client would, then reads back the JSON lines it
// leaves in a file. The fixture points ZEM_COLLECTOR_OUTPUT into a sandbox, registers the class
// for the machine, enters a multithreaded apartment and creates the object, in that order; the
// tests call that object and parse its output with lines(). One test stands apart from the fixture
// and compares formatUtcMs with Qt's calendar. The others cover the fields of each call, writes
// from eight threads at once and an output folder that is absent.
class ReferenceCollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder "out" is only named here, not made. Tests that expect output make it
        // themselves, and the unwritable case depends on its absence.
        output = sandbox.path() + QStringLiteral("/out/calls.jsonl");
        qputenv("ZEM_COLLECTOR_OUTPUT", QFile::encodeName(output));
        ASSERT_TRUE(ZEM::ComServer::registerServer(
            CLSID_ZEMReferenceCollector, QString::fromLatin1(ZEMCollectorProgId),
            QStringLiteral(ZEM_REFERENCE_COLLECTOR), ZEM::ComServer::Scope::Machine));
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IZEMCollector* created = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_ZEMReferenceCollector, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                   reinterpret_cast<LPVOID*>(&created)),
                  S_OK);
        collector = ZEM::ComRef<IZEMCollector>::adopt(created);
    }
    void TearDown() override
    {
        // The reference has to go before CoUninitialize, because a Release after the apartment has
        // closed may call into a server that is already unloaded.
        collector.reset();
        CoUninitialize();
        qunsetenv("ZEM_COLLECTOR_OUTPUT");
    }
    // Splits the file at line breaks, so a raw break inside a payload would cut one entry into two
    // pieces that fail to parse. An unreadable line still adds an empty object, which keeps the
    // size equal to the number of lines in the file.
    QList<QJsonObject> lines()
    {
        QList<QJsonObject> entries;
        QFile file(output);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        while (!file.atEnd()) {
            QJsonParseError error{};
            const QByteArray line = file.readLine();
            entries << QJsonDocument::fromJson(line, &error).object();
            // Only the first 80 bytes are shown, as a line from the thread test carries 20000
            // characters of payload.
            EXPECT_EQ(error.error, QJsonParseError::NoError) << line.left(80).toStdString();
        }
        return entries;
    }

    zemtest::Sandbox sandbox;
    QString output;
    ZEM::ComRef<IZEMCollector> collector;
};

TEST_F(ReferenceCollectorTest, WritesEachCallAsOneLineAndCreatesTheFileWithTheFirst)
{
    QDir().mkpath(QFileInfo(output).absolutePath());
    EXPECT_FALSE(QFileInfo::exists(output));
    // The payload holds two line breaks on purpose: they must come back intact from JSON while the
    // entry still takes a single line.
    const ZEM::Bstr first(QStringLiteral("a")), second(QStringLiteral("b")),
        payload(QStringLiteral("{\n}\n"));
    const ZEM::Bstr record(QStringLiteral("{\"module_name\":\"m\"}"));
    // The two clock readings enclose the five calls. Both they and the logged times count whole
    // milliseconds, so the bounds below include equality.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(collector->Initialize(first.get(), second.get()), S_OK);
    EXPECT_TRUE(QFileInfo::exists(output));
    collector->Log(first.get(), payload.get());
    collector->Register(record.get());
    collector->RelayA(first.get(), second.get());
    collector->RelayB(-5, second.get());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QList<QJsonObject> entries = lines();
    ASSERT_EQ(entries.size(), 5);
    // Each row is method, topic, payload. Register takes one argument, so its topic is empty, and
    // the integer given to RelayB appears as the text "-5".
    const QStringList expected[] = {{"Initialize", "a", "b"},
                                    {"Log", "a", "{\n}\n"},
                                    {"Register", "", "{\"module_name\":\"m\"}"},
                                    {"RelayA", "a", "b"},
                                    {"RelayB", "-5", "b"}};
    for (int i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].value(QStringLiteral("method")).toString(), expected[i][0]);
        EXPECT_EQ(entries[i].value(QStringLiteral("topic")).toString(), expected[i][1]);
        EXPECT_EQ(entries[i].value(QStringLiteral("payload")).toString(), expected[i][2]);
        const QString time = entries[i].value(QStringLiteral("time")).toString();
        const QDateTime read = QDateTime::fromString(time, Qt::ISODateWithMs);
        // Without the Z, Qt would read the text as local time and the comparisons below would be
        // off by the zone's offset.
        EXPECT_TRUE(time.endsWith(QLatin1Char('Z')) && read.timeSpec() == Qt::UTC) << time.toStdString();
        EXPECT_GE(read.toMSecsSinceEpoch(), before) << time.toStdString();
        EXPECT_LE(read.toMSecsSinceEpoch(), after) << time.toStdString();
    }
}

// The collector works out its times itself, since Qt's calendars are gone once the exit has
// begun: against Qt's, where calendars slip (leap days, century years, the turns of months
// and years, before 1970) and at moments spread over two centuries.
TEST(ReferenceCollectorTime, AgreesWithQtsCalendar)
{
    std::vector<qint64> moments;
    for (const char* text :
         {"1970-01-01T00:00:00.000Z", "1969-12-31T23:59:59.999Z", "1900-02-28T12:00:00.000Z",
          "1900-03-01T00:00:00.000Z", "1999-12-31T23:59:59.999Z", "2000-02-29T00:00:00.001Z",
          "2000-03-01T00:00:00.000Z", "2024-02-29T23:59:59.999Z", "2023-03-01T00:00:00.000Z",
          "2100-02-28T23:59:59.999Z", "2100-03-01T00:00:00.000Z", "2026-12-31T23:59:59.999Z",
          "0001-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z"})
        moments.push_back(QDateTime::fromString(QLatin1String(text), Qt::ISODateWithMs).toMSecsSinceEpoch());
    const qint64 from =
        QDateTime::fromString(QStringLiteral("1901-01-01T00:00:00Z"), Qt::ISODate).toMSecsSinceEpoch();
    // 7919 hours are 329 days and 23 hours, so the hour slips back by one with each step while the
    // day moves on: 1901-01-01T00:00:00.000 is followed by 1901-11-26T23:00:04.567.
    const qint64 step =
        7919ll * 3600 * 1000 + 4567; // a prime count of hours and some: every hour and day of month
    for (qint64 moment = from; moments.size() < 500; moment += step)
        moments.push_back(moment);
    for (const qint64 moment : moments) {
        // A time such as 1970-01-01T00:00:00.000Z takes 24 characters, and the last place is for
        // the NUL that fromLatin1 stops at.
        char text[25];
        ZEM::formatUtcMs(moment, text);
        EXPECT_EQ(QString::fromLatin1(text),
                  QDateTime::fromMSecsSinceEpoch(moment, Qt::UTC).toString(Qt::ISODateWithMs))
            << moment;
    }
}

TEST_F(ReferenceCollectorTest, LinesFromManyThreadsNeverTear)
{
    QDir().mkpath(QFileInfo(output).absolutePath());
    // A long payload makes tearing visible: if a line went out in several parts, parts from other
    // threads could land between them.
    const QString big(20000, QLatin1Char('x'));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const ZEM::Bstr topic(QString::number(t)), payload(big);
            for (int i = 0; i < 200; ++i)
                collector->Log(topic.get(), payload.get());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const QList<QJsonObject> entries = lines();
    // 8 threads with 200 calls each make 1600 lines. A lost line changes this count, a torn one
    // fails to parse in lines() or has a payload of the wrong size.
    EXPECT_EQ(entries.size(), 1600);
    for (const QJsonObject& entry : entries)
        ASSERT_EQ(entry.value(QStringLiteral("payload")).toString().size(), big.size());
}

TEST_F(ReferenceCollectorTest, UnwritableOutputFailsTheCall)
{
    // The folder of the output does not exist.
    const ZEM::Bstr text(QStringLiteral("t"));
    zemtest::TraceCapture capture;
    EXPECT_TRUE(FAILED(collector->Log(text.get(), text.get())));
#ifndef _WIN32 // the complaint goes to standard error, which the capture reads only here
    EXPECT_TRUE(capture.text().contains("cannot write to"));
#endif
}
