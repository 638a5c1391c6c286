// The reference collector: one whole JSON line per call, the file made with the first line.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <thread>

#include "peers/contract/IZEMCollector.h"
#include "peers/collector/ZEMReferenceCollector.h"
#include "platform/com.h"
#include "peers/comserver/comserver.h"
#include "tests/support/harness.h"

class ReferenceCollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        output = sandbox.path() + QStringLiteral("/out/calls.jsonl");
        qputenv("ZEM_COLLECTOR_OUTPUT", QFile::encodeName(output));
        ASSERT_TRUE(zemcom::registerServer(CLSID_ZEMReferenceCollector,
                                           QString::fromLatin1(ZEMCollectorProgId),
                                           QStringLiteral(ZEM_REFERENCE_COLLECTOR), zemcom::Scope::Machine));
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IZEMCollector* created = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_ZEMReferenceCollector, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                   reinterpret_cast<LPVOID*>(&created)),
                  S_OK);
        collector = ZEM::ComRef<IZEMCollector>::adopt(created);
    }
    void TearDown() override
    {
        collector.reset();
        CoUninitialize();
        qunsetenv("ZEM_COLLECTOR_OUTPUT");
    }
    QList<QJsonObject> lines()
    {
        QList<QJsonObject> entries;
        QFile file(output);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        while (!file.atEnd()) {
            QJsonParseError error{};
            const QByteArray line = file.readLine();
            entries << QJsonDocument::fromJson(line, &error).object();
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
    const ZEM::Bstr first(QStringLiteral("a")), second(QStringLiteral("b")),
        payload(QStringLiteral("{\n}\n"));
    const ZEM::Bstr record(QStringLiteral("{\"module_name\":\"m\"}"));
    EXPECT_EQ(collector->Initialize(first.get(), second.get()), S_OK);
    EXPECT_TRUE(QFileInfo::exists(output));
    collector->Log(first.get(), payload.get());
    collector->Register(record.get());
    collector->RelayA(first.get(), second.get());
    collector->RelayB(-5, second.get());
    const QList<QJsonObject> entries = lines();
    ASSERT_EQ(entries.size(), 5);
    const QStringList expected[] = {{"Initialize", "a", "b"},
                                    {"Log", "a", "{\n}\n"},
                                    {"Register", "", "{\"module_name\":\"m\"}"},
                                    {"RelayA", "a", "b"},
                                    {"RelayB", "-5", "b"}};
    for (int i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].value(QStringLiteral("method")).toString(), expected[i][0]);
        EXPECT_EQ(entries[i].value(QStringLiteral("topic")).toString(), expected[i][1]);
        EXPECT_EQ(entries[i].value(QStringLiteral("payload")).toString(), expected[i][2]);
        EXPECT_TRUE(entries[i].value(QStringLiteral("time")).toString().endsWith(QLatin1Char('Z')));
    }
}

TEST_F(ReferenceCollectorTest, LinesFromManyThreadsNeverTear)
{
    QDir().mkpath(QFileInfo(output).absolutePath());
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
