// Where records go and how they are described: OpenTelemetry's environment variables over
// the machine's settings over the user's, each read once when the forwarder starts.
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

// One value in force, for status and `zemctl forwarder config show`: where it came from is
// "environment NAME", "machine setting NAME", "user setting NAME" or "default". A header's
// value never appears.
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
    // OTEL_SDK_DISABLED=true: nothing is stored or sent.
    bool disabled = false;
    // The batch settings: records in one request, the longest wait of a waiting record before
    // a batch goes, the callers' queue, and the bound of one export.
    int maxBatchRecords = 500;
    qint64 scheduleDelayMs = 30000;
    int maxQueueRecords = 4096;
    bool maxQueueRecordsSet = false; // else the engine's own Options hold
    int exportTimeoutMs = 30000;
    QStringList problems;     // values not taken, each with why; never a header's value
    QString plainTextWarning; // headers (perhaps a token) going unencrypted to another machine
    QList<SettingInForce> inForce;
    Protocol protocol = Protocol::HttpProtobuf;
    QString protocolError; // why the configured protocol was refused; nothing is uploaded then
    BodyForm body = BodyForm::Text;
    QString bodyError;      // why the Body setting was not understood; bodies go as text then
    QString serviceName;    // empty: Initialize's first string
    QString serviceVersion; // empty: Initialize's second string
    QList<QPair<QString, QString>> resourceAttributes;
    Consent initialConsent = Consent::Pending;
    // PendingRecords=drop: what is taken while consent is pending is dropped (dropped.pending)
    // rather than kept for a later grant.
    bool dropPending = false;
    qint64 maxStoreBytes = 50ll << 20;
    qint64 maxAgeMs = 30ll * 24 * 3600 * 1000;
    // What is held back: payload keys dropped, or their values hashed, before a record is
    // stored; resource attributes left out of every request.
    QStringList dropKeys;
    QStringList hashKeys;
    QStringList dropResource;
    // The local log of what was delivered: how long and how much of it is kept, and whether
    // it keeps the values or the keys alone.
    int sentLogDays = 30;
    int sentLogRecords = 10000;
    bool sentLogValues = true;
    // The purge marks set, by where they are set (purgemark.h); each new one purges the store
    // once at the writer's open.
    QMap<QString, QString> purgeMarks;

    // The endpoint with each header's name and its value hidden, for status.
    QString describe() const;
};

// One value by name: the environment variable, the machine's setting, the user's setting
// (absent: null string; a missing function has none).
struct ConfigSource {
    std::function<QByteArray(const char*)> environment;
    std::function<QString(const QString&)> machine = nullptr;
    std::function<QString(const QString&)> user = nullptr;

    // The machine's value, else the user's.
    QString setting(const QString& name) const;
};
ConfigSource systemConfigSource();

Config readConfig(const ConfigSource& source);

// Every value the forwarder reads from the registry, as it is spelt there.
const QStringList& settingNames();

// The OTLP logs URL for a base endpoint (".../v1/logs" appended) or a signal endpoint (taken
// as it stands). False with a reason when it is not http(s) with a host.
bool logsUrlFor(const QString& endpoint, bool signalSpecific, QString* url, QString* error);

} // namespace ZEM::Forwarder
