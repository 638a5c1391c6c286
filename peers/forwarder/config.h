// Where records go and how they are described, read when the forwarder starts from six levels,
// the first that holds a value winning: the machine's policy, the user's policy, OpenTelemetry's
// environment variables, the machine's settings, the user's settings, the default. One table
// (settingTable()) names every setting once.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace ZEM::Forwarder {

enum class Consent { Pending, Granted, Revoked };
QString consentText(Consent consent);
bool parseConsent(const QString& text, Consent* consent);

// The OTLP/HTTP encoding requests are sent in, and the form a payload's body takes.
enum class Protocol { HttpProtobuf, HttpJson };
QString protocolName(Protocol protocol);
enum class BodyForm { Text, Structured };
// Large: bodies over gzipAbove bytes go gzipped (the default); Gzip: every body; None: none.
enum class Compression { Large, Gzip, None };

// The most records one request holds, and the callers' queue of a host by default.
constexpr int maxBatchRecords = 500;
constexpr int defaultQueueRecords = 4096;

// One value in force, for status and `zemctl forwarder config show`: where it came from is
// "machine policy NAME", "user policy NAME", "environment NAME", "machine setting NAME",
// "user setting NAME" or "default". A header's value never appears.
struct SettingInForce {
    QString name;
    QString value;
    QString origin;
};

struct Config {
    QString logsUrl;       // the full POST target; empty when none is configured or it is bad
    QString endpointError; // why the configured endpoint was refused
    QList<QPair<QByteArray, QByteArray>> headers; // values may be secrets: never shown
    QString headersError;
    int timeoutMs = 30000; // one request, from connecting to the answer's end
    Compression compression = Compression::Large;
    // TLS: a CA bundle (PEM) that replaces the system's for the receiver's certificate, and
    // a client certificate with its key for receivers that ask for one. On Windows the client
    // certificate names one in the user's or the machine's store (thumbprint or subject).
    QString certificateFile;
    QString clientCertificate;
    QString clientKeyFile;
    // Disabled (OTEL_SDK_DISABLED) on: nothing is stored or sent. disabledBy is where it was
    // switched on, as inForce names it.
    bool disabled = false;
    QString disabledBy;
    // The batch settings: records in one request, the longest wait of a waiting record before
    // a batch goes, the callers' queue, and the bound of one export.
    int maxBatchRecords = ZEM::Forwarder::maxBatchRecords;
    qint64 scheduleDelayMs = 30000;
    int maxQueueRecords = defaultQueueRecords;
    bool maxQueueRecordsSet = false; // else the engine's own Options hold
    int exportTimeoutMs = 30000;
    QStringList problems;     // values not taken, each with why; never a header's value
    QString plainTextWarning; // headers (perhaps a token) going unencrypted to another machine
    QString headersWarning;   // headers kept where every user of the machine can read them
    QList<SettingInForce> inForce;
    Protocol protocol = Protocol::HttpProtobuf;
    QString protocolError; // why the configured protocol was refused; nothing is uploaded then
    BodyForm body = BodyForm::Text;
    QString bodyError;      // why the Body setting was not understood; bodies go as text then
    QString serviceName;    // empty: Initialize's first string
    QString serviceVersion; // empty: Initialize's second string
    QList<QPair<QString, QString>> resourceAttributes;
    Consent initialConsent = Consent::Pending;
    // A policy Consent fixes the state of every store in its scope, existing ones too:
    // consentPolicy names it ("machine policy Consent"), empty when none does.
    QString consentPolicy;
    Consent policyConsent = Consent::Pending;
    // PendingRecords=drop: what is taken while consent is pending is dropped (dropped.pending)
    // rather than kept for a later grant.
    bool dropPending = false;
    qint64 maxStoreBytes = 50ll << 20;
    qint64 maxAgeMs = 30ll * 24 * 3600 * 1000;
    // The proxy requests go through: "system" (the system's own, as libcurl's environment or
    // WinHTTP's settings give it), "none", or a proxy's URL.
    QString proxy = QStringLiteral("system");
    // What the forwarder leaves out of a record or hashes, by key, and what the sent log keeps.
    QStringList dropKeys;
    QStringList hashKeys;
    QStringList dropResource;
    int sentLogDays = 30;
    int sentLogRecords = 10000;
    bool sentLogValues = true;
    // The purge marks set, by where they are set (purgemark.h); each new one purges the store
    // once at the writer's open.
    QMap<QString, QString> purgeMarks;

    // The endpoint with each header's name and its value hidden, for status.
    QString describe() const;
};

// One value by name at each level: the environment variable, the machine's setting, the
// user's setting, the machine's policy, the user's policy (absent: an empty string; a missing
// function has none). A value of only spaces is none.
struct ConfigSource {
    std::function<QByteArray(const char*)> environment;
    std::function<QString(const QString&)> machine = nullptr;
    std::function<QString(const QString&)> user = nullptr;
    std::function<QString(const QString&)> machinePolicy = nullptr;
    std::function<QString(const QString&)> userPolicy = nullptr;
};
ConfigSource systemConfigSource();

Config readConfig(const ConfigSource& source);

struct SettingReading; // one setting being taken into a Config (config.cpp)
enum class SettingType { String, Number, OnOff, List, Enum };
QString settingTypeName(SettingType type); // "string", "number", "onoff", "list", "enum"

// One setting: its registry (and policy) value name, its environment variable, whether it has
// a logs form ("Logs" + name, and the variable with "_LOGS_" after "OTEL_EXPORTER_OTLP"), the
// label status shows it by, its type, its words (an enum's), the default as it would be
// written (empty when the default is to have none), and how a value is taken into a Config.
struct SettingDefinition {
    const char* name;
    const char* variable; // nullptr: no variable
    bool logsForm;
    const char* label;
    SettingType type;
    QStringList values;
    QString defaultValue;
    void (*apply)(SettingReading& reading);

    // The registry names, the logs form first.
    QStringList registryNames() const;
    QList<QByteArray> variables() const;
};
const QList<SettingDefinition>& settingTable();

// Every value the forwarder reads from the registry, as it is spelt there.
const QStringList& settingNames();
// The definition a registry name (in any case, either form) belongs to; nullptr for none.
const SettingDefinition* findSetting(const QString& registryName);
// Why `value` would not be taken for the setting `registryName`; empty when it would.
QString settingRefusal(const QString& registryName, const QString& value);
// The policy that fixes the setting `registryName` (either form), as "machine policy NAME" or
// "user policy NAME"; empty when none does.
QString fixingPolicy(const ConfigSource& source, const QString& registryName);

// True for the name "localhost" and a literal IPv4 (127.0.0.0/8) or IPv6 loopback address.
bool isLoopbackHost(const QString& host);
// On/off as Windows and people write it: 1/0, true/false, yes/no, on/off in any case.
bool parseOnOff(const QString& text, bool* on);

// The OTLP logs URL for a base endpoint (".../v1/logs" appended) or a signal endpoint (taken
// as it stands). False with a reason when it is not http(s) with a host.
bool logsUrlFor(const QString& endpoint, bool signalSpecific, QString* url, QString* error);

} // namespace ZEM::Forwarder
