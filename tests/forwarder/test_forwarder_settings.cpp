// The forwarder's settings: the levels they come from, policies above all, on/off and numbers as
// Windows writes them, and the files and checks built on the one table.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <algorithm>

#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/config.h"

using namespace ZEM::Forwarder;

namespace {

using Values = QMap<QString, QString>;

// One value at each level, as the registry and the environment would hold them.
struct Levels {
    Values machinePolicy, userPolicy;
    QMap<QByteArray, QByteArray> environment;
    Values machine, user;

    ConfigSource source() const
    {
        return {[this](const char* name) { return environment.value(name); },
                [this](const QString& name) { return machine.value(name); },
                [this](const QString& name) { return user.value(name); },
                [this](const QString& name) { return machinePolicy.value(name); },
                [this](const QString& name) { return userPolicy.value(name); }};
    }
};

const SettingInForce* inForce(const Config& config, const char* name)
{
    const auto found = std::find_if(config.inForce.begin(), config.inForce.end(),
                                    [&](const SettingInForce& s) { return s.name == QLatin1String(name); });
    return found == config.inForce.end() ? nullptr : &*found;
}

} // namespace

TEST(ForwarderSettings, PoliciesWinThenTheEnvironmentThenTheMachineThenTheUser)
{
    struct Case {
        Levels levels;
        const char* name;   // as status shows it
        const char* value;  // in force
        const char* origin; // where it came from
    };
    const Case cases[] = {
        {{{{"Endpoint", "http://policy:4318"}},
          {{"Endpoint", "http://userpolicy:4318"}},
          {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:4318"}},
          {{"Endpoint", "http://machine:4318"}},
          {}},
         "endpoint",
         "http://policy:4318/v1/logs",
         "machine policy Endpoint"},
        {{{},
          {{"Endpoint", "http://userpolicy:4318"}},
          {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:4318"}},
          {},
          {}},
         "endpoint",
         "http://userpolicy:4318/v1/logs",
         "user policy Endpoint"},
        // A logs-form endpoint is the full URL: nothing is added to it, at whichever level it wins.
        {{{{"LogsEndpoint", "http://policy:9/ingest"}}, {}, {}, {}, {}},
         "endpoint",
         "http://policy:9/ingest",
         "machine policy LogsEndpoint"},
        {{{}, {}, {}, {}, {{"LogsEndpoint", "http://user:9/ingest"}, {"Endpoint", "http://user:4318"}}},
         "endpoint",
         "http://user:9/ingest",
         "user setting LogsEndpoint"},
        // A policy's general form wins over a lower level's logs form: the templates fix only
        // the general forms.
        {{{{"Endpoint", "http://policy:4318"}}, {}, {}, {}, {{"LogsEndpoint", "http://user:9/ingest"}}},
         "endpoint",
         "http://policy:4318/v1/logs",
         "machine policy Endpoint"},
        {{{},
          {{"Protocol", "http/json"}},
          {{"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/protobuf"}},
          {{"LogsProtocol", "http/protobuf"}},
          {}},
         "protocol",
         "http/json",
         "user policy Protocol"},
        {{{{"Timeout", "5000"}}, {}, {{"OTEL_EXPORTER_OTLP_LOGS_TIMEOUT", "9000"}}, {}, {}},
         "timeout",
         "5000",
         "machine policy Timeout"},
        // The purge mark is shown where it comes from; a user's own purges nothing, and says so.
        {{{{"PurgeMark", "January"}}, {}, {}, {{"PurgeMark", "2027-01-04 10:00:00"}}, {}},
         "purge mark",
         "January",
         "machine policy PurgeMark"},
        {{{}, {}, {}, {}, {{"PurgeMark", "mine"}}},
         "purge mark",
         "mine (a user's own mark purges nothing)",
         "user setting PurgeMark"},
        // The machine's policy wins over the user's own variable, whichever way it is spelt.
        {{{{"Disabled", "1"}}, {}, {{"OTEL_SDK_DISABLED", "false"}}, {}, {}},
         "disabled",
         "true",
         "machine policy Disabled"},
        {{{}, {{"Timeout", "7000"}}, {{"OTEL_EXPORTER_OTLP_TIMEOUT", "9000"}}, {}, {}},
         "timeout",
         "7000",
         "user policy Timeout"},
        {{{{"Consent", "revoked"}}, {}, {}, {{"Consent", "granted"}}, {}},
         "consent of every store",
         "revoked",
         "machine policy Consent"},
        {{{}, {}, {}, {{"Proxy", "none"}}, {{"Proxy", "http://proxy.example:3128"}}},
         "proxy",
         "none",
         "machine setting Proxy"},
        {{{}, {}, {}, {}, {{"Proxy", "http://me:pw@proxy.example:3128"}}},
         "proxy",
         "http://proxy.example:3128",
         "user setting Proxy"},
        // A value of only spaces is none, and the level below it holds.
        {{{}, {{"Headers", "   "}}, {}, {}, {{"Headers", "a=1"}}},
         "headers",
         "a: (hidden)",
         "user setting Headers"},
        {{{}, {}, {}, {}, {{"Headers", "  "}}}, "headers", "none", "default"},
        {{{}, {}, {}, {}, {{"DropKeys", " user , path,,"}}},
         "dropped keys",
         "user,path",
         "user setting DropKeys"},
        {{}, "sent log (records)", "10000", "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.origin);
        const Config config = readConfig(c.levels.source());
        const SettingInForce* found = inForce(config, c.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->value, QString::fromUtf8(c.value));
        EXPECT_EQ(found->origin, QString::fromLatin1(c.origin));
        EXPECT_TRUE(config.headersError.isEmpty()) << config.headersError.toStdString();
    }
}

// On/off values as Group Policy (a REG_DWORD, read as its number) and people write them; any
// other is named, and the default holds.
TEST(ForwarderSettings, OnOffTakesEveryCommonSpellingAndNamesAnyOther)
{
    struct Case {
        const char* value;
        bool disabled;
        bool problem;
    };
    const Case cases[] = {{"1", true, false},      {"0", false, false},     {"TRUE", true, false},
                          {"false", false, false}, {"Yes", true, false},    {"no", false, false},
                          {"ON", true, false},     {"off", false, false},   {" on ", true, false},
                          {"2", false, true},      {"enabled", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Levels levels;
        levels.machine = {{QStringLiteral("Disabled"), QString::fromLatin1(c.value)}};
        const Config config = readConfig(levels.source());
        EXPECT_EQ(config.disabled, c.disabled);
        EXPECT_EQ(config.problems.size(), c.problem ? 1 : 0)
            << config.problems.join(QLatin1Char('\n')).toStdString();
        if (c.problem) {
            EXPECT_TRUE(config.problems.first().contains(QStringLiteral("machine setting Disabled")));
        }
        if (c.disabled) {
            EXPECT_EQ(config.disabledBy, QStringLiteral("machine setting Disabled"));
        }
    }
}

TEST(ForwarderSettings, LoopbackIsDecidedByTheAddress)
{
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"127.0.0.1.example", false},
        {"127.example", false},
        {"127.0.0.256", false},
        {"128.0.0.1", false},
        {"::2", false},
        {"localhost.example", false},
        {"::ffff:10.0.0.1", false},
        {"1::1", false},
    };
    for (const auto& [host, loopback] : cases)
        EXPECT_EQ(isLoopbackHost(QString::fromLatin1(host)), loopback) << host;

    // So a token over http:// to a name that only looks like a loopback address is warned of.
    Levels levels;
    levels.environment = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1.example:4318"},
                          {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20t"}};
    EXPECT_FALSE(readConfig(levels.source()).plainTextWarning.isEmpty());
}

// Headers at a machine level can be read by every user of the machine; a file names where an
// administrator keeps them instead, and is read at each configuration.
TEST(ForwarderSettings, HeadersComeFromAFileOrAreWarnedOfWhereEveryUserCanReadThem)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("token"));
    QFile token(file);
    ASSERT_TRUE(token.open(QIODevice::WriteOnly));
    token.write("authorization=Bearer%20s3cret\nx-tenant=desk\n");
    token.close();

    Levels levels;
    levels.machine = {{QStringLiteral("Headers"), QStringLiteral("authorization=Bearer%20shared")}};
    Config config = readConfig(levels.source());
    EXPECT_TRUE(config.headersWarning.contains(QStringLiteral("machine setting Headers")));

    levels.machinePolicy = {{QStringLiteral("HeadersFile"), file}};
    config = readConfig(levels.source());
    ASSERT_EQ(config.headers.size(), 2);
    EXPECT_EQ(config.headers[0].second, QByteArray("Bearer s3cret"));
    EXPECT_TRUE(config.headersWarning.isEmpty());
    EXPECT_EQ(inForce(config, "headers")->origin, QStringLiteral("machine policy HeadersFile"));
    for (const SettingInForce& shown : config.inForce)
        EXPECT_FALSE(shown.value.contains(QStringLiteral("s3cret")));

    // A user's own Headers does not win over the administrator's file from a policy.
    levels.user = {{QStringLiteral("Headers"), QStringLiteral("authorization=mine")}};
    EXPECT_EQ(readConfig(levels.source()).headers.value(0).second, QByteArray("Bearer s3cret"));

    // A file that cannot be read stops uploads with its name, never its content.
    levels.machinePolicy = {{QStringLiteral("HeadersFile"), dir.filePath(QStringLiteral("missing"))}};
    config = readConfig(levels.source());
    EXPECT_TRUE(config.headers.isEmpty());
    EXPECT_TRUE(config.headersError.contains(dir.filePath(QStringLiteral("missing"))))
        << config.headersError.toStdString();
}

TEST(ForwarderSettings, AValueIsCheckedBeforeItIsWrittenAndAPolicyNamesItself)
{
    const std::pair<const char*, const char*> refused[] = {
        {"Timeout", "soon"}, {"Disabled", "maybe"}, {"LogsEndpoint", "mailto:x"}, {"Protocol", "grpc"},
        {"Body", "xml"},     {"Consent", "yes"},    {"MaxStoreMB", "-1"},         {"Headers", "a"},
    };
    for (const auto& [name, value] : refused)
        EXPECT_FALSE(settingRefusal(QString::fromLatin1(name), QString::fromLatin1(value)).isEmpty()) << name;
    for (const auto& [name, value] : {std::pair("timeout", "100"), std::pair("Disabled", "off"),
                                      std::pair("Proxy", "https://proxy.example"), std::pair("Headers", " ")})
        EXPECT_TRUE(settingRefusal(QString::fromLatin1(name), QString::fromLatin1(value)).isEmpty()) << name;

    Levels levels;
    levels.userPolicy = {{QStringLiteral("LogsEndpoint"), QStringLiteral("https://policy.example/v1/logs")}};
    EXPECT_EQ(fixingPolicy(levels.source(), QStringLiteral("Endpoint")),
              QStringLiteral("user policy LogsEndpoint"));
    EXPECT_TRUE(fixingPolicy(levels.source(), QStringLiteral("Timeout")).isEmpty());
}

// The manual's table of settings names each setting of the table and its variables.
TEST(ForwarderSettings, TheManualsTableNamesEverySetting)
{
    QFile manual(QStringLiteral(ZEM_SOURCE_DIR "/docs/forwarder.md"));
    ASSERT_TRUE(manual.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(manual.readAll());
    const int start = text.indexOf(QStringLiteral("| variable (logs form first) | setting |"));
    ASSERT_GE(start, 0);
    QSet<QString> documented, documentedVariables;
    const QRegularExpression code(QStringLiteral("`([^`]+)`"));
    for (const QString& row : text.mid(start).split(QLatin1Char('\n')).mid(2)) {
        if (!row.startsWith(QLatin1Char('|')))
            break;
        const QStringList cells = row.split(QLatin1Char('|'));
        for (int column : {1, 2}) {
            for (auto it = code.globalMatch(cells.value(column)); it.hasNext();)
                (column == 1 ? documentedVariables : documented) << it.next().captured(1);
        }
    }
    QSet<QString> names, variables;
    for (const SettingDefinition& setting : settingTable()) {
        for (const QString& name : setting.registryNames())
            names << name;
        for (const QByteArray& variable : setting.variables())
            variables << QString::fromLatin1(variable);
    }
    const auto sorted = [](const QSet<QString>& set) {
        QStringList list(set.begin(), set.end());
        list.sort();
        return list.join(QLatin1Char(' ')).toStdString();
    };
    EXPECT_EQ(sorted(documented), sorted(names));
    EXPECT_EQ(sorted(documentedVariables), sorted(variables));
    EXPECT_EQ(sorted(QSet<QString>(settingNames().begin(), settingNames().end())), sorted(names));
}
