// zemctl's side of a host: the ZEM library loaded as a host loads it, a value provider
// answering from a JSON object, and a private collector whose lines can be read back.
#pragma once

#include <QtCore/QCommandLineParser>
#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QList>
#include <QtCore/QTemporaryDir>

#include <stdexcept>

#include "IZEM.h"
#include "peers/comserver/comserver.h"

namespace ZEM::Zemctl {

// A failure with the message to show; `usage` marks a mistake in the command line.
struct Failure : std::runtime_error {
    Failure(const QString& message, bool usageError = false)
        : std::runtime_error(message.toStdString()), usage(usageError)
    {
    }
    bool usage;
};

// Answers each key from a table; a key it lacks gets "". Counts the records built (each
// asks for "ModuleID" first unless it carries "pcode").
class ContextProvider : public IZEMValueProvider {
public:
    QString value(const QString& key) override;
    // Reads a context file (see context.h).
    void load(const QString& file);
    // KEY=VALUE
    void set(const QString& assignment);
    // The --context file, then each --set, of a command that declares them.
    void apply(QCommandLineParser& parser);
    int recordsBuilt = 0;

private:
    QHash<QString, QString> values;
};

// The ZEM library and the reference collector, found beside this tool's installation.
class Library {
public:
    explicit Library(const QString& explicitPath = QString());
    IZEM* client() const { return entry(); }
    QString collectorPath() const;
    QString forwarderPath() const;
    QString folder() const; // the library's own

private:
    QLibrary library;
    ZemEntryPoint entry = nullptr;
};

// The reference collector's count of calls it could not write, from its library `path` as
// COM loads it (the same module). Its own complaint on standard error is silenced in favour
// of lostWrites().
class CollectorWatch {
public:
    explicit CollectorWatch(const QString& path);
    // Why calls did not reach `output`, when any did not; empty otherwise.
    QString lostWrites(const QString& output);

private:
    QLibrary library;
};

// The library of the reference collector when it is the class registered under the ProgID
// (the user's registration before the machine's); empty otherwise.
QString registeredReferenceCollector();

// Points the stand-ins at a private registry in which the reference collector is
// registered as "ZEM.ZEMClient.2", writing to `output` ("-" for standard output, empty for
// a private file that lines() reads back). `isolate` also hides the user's data folder, so
// that no action-log service starts; otherwise the machine's and user's settings are kept.
//
// On Windows the registration goes into the user's classes (the machine's where the user's
// do not take effect, as under Wine) for the life of this object, and an earlier
// registration there is put back after; the user's data folder stays.
class PrivateCollector {
public:
    PrivateCollector(const Library& library, const QString& output, bool isolate);
    ~PrivateCollector();
    PrivateCollector(const PrivateCollector&) = delete;
    PrivateCollector& operator=(const PrivateCollector&) = delete;
    QList<QJsonObject> lines() const;
    // The payloads of the Log lines, in order.
    QStringList loggedPayloads() const;
    // Why calls did not reach the output, when any did not; empty otherwise.
    QString lostWrites() { return watch.lostWrites(outputFile); }

private:
    // The platform's part: points the library at the registration.
    void registerFor(const Library& library, bool isolate);
    void unregister();

    QTemporaryDir dir;
    QString outputFile;
    CollectorWatch watch;
    struct Previous {
        int scope;
        QString clsid, server; // empty when nothing was registered there
    };
    QList<Previous> replaced; // restored by unregister()
};

// Standard output and error carry bytes as written (no line-end translation).
void prepareConsole();
// Whether standard output is a terminal (a progress bar then, plain lines otherwise).
bool outputIsTerminal();

// Where the ZEM library installed with zemctl lies, in the order tried; the reference
// collector's and the forwarding collector's file names beside it.
QStringList zemLibraryCandidates();
QString collectorFileName();
QString forwarderFileName();

// Fails with a clear message when `output` cannot be appended to or created.
void checkWritable(const QString& output);

} // namespace ZEM::Zemctl
