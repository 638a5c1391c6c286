// Where records go and how they are described: OpenTelemetry's environment variables over
// the machine's settings over the user's, each read once when the forwarder starts.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace ZEM::Forwarder {

enum class Consent { Pending, Granted, Revoked };
QString consentText(Consent consent);
bool parseConsent(const QString& text, Consent* consent);

struct Config {
    QString logsUrl;        // the full POST target; empty when none is configured or it is bad
    QString endpointError;  // why the configured endpoint was refused
    QString endpointSource; // which variable or setting named it
    QList<QPair<QByteArray, QByteArray>> headers; // values may be secrets: never shown
    QString headersError;
    int timeoutMs = 30000;
    QString serviceName;    // empty: Initialize's first string
    QString serviceVersion; // empty: Initialize's second string
    QList<QPair<QString, QString>> resourceAttributes;
    Consent initialConsent = Consent::Pending;
    // PendingRecords=drop: what is taken while consent is pending is dropped (dropped.pending)
    // rather than kept for a later grant.
    bool dropPending = false;
    qint64 maxStoreBytes = 50ll << 20;
    qint64 maxAgeMs = 30ll * 24 * 3600 * 1000;

    // The endpoint with each header's name and its value hidden, for status.
    QString describe() const;
};

// One value by name: the environment variable, or a forwarder setting (absent: null string).
struct ConfigSource {
    std::function<QByteArray(const char*)> environment;
    std::function<QString(const QString&)> setting;
};
ConfigSource systemConfigSource();

Config readConfig(const ConfigSource& source);

// The OTLP logs URL for a base endpoint (".../v1/logs" appended) or a signal endpoint (taken
// as it stands). False with a reason when it is not http(s) with a host.
bool logsUrlFor(const QString& endpoint, bool signalSpecific, QString* url, QString* error);

} // namespace ZEM::Forwarder
