/*
 * Loads the ZEM library as a host would, answers its value requests from a table, and sets up a
 * reference collector whose output can be read back. A Library has to exist first, because
 * PrivateCollector takes the collector's path from it; its constructor then settles the output
 * file, names it in the environment and calls registerFor(), which is written per platform.
 * CollectorWatch loads the collector module itself to ask it about lost calls. Setup trouble is
 * thrown as Failure, while the methods that read results back answer with something empty.
 */
#include "tools/zemctl/host.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>

#include "peers/collector/ZEMReferenceCollector.h"
#include "contract/IZEMCollector.h"
#include "tools/zemctl/context.h"

namespace ZEM::Zemctl {

QString ContextProvider::value(const QString& key)
{
    // Counted whether or not the table holds an answer for the key.
    if (key == QLatin1String("ModuleID"))
        ++recordsBuilt;
    return values.value(key);
}

void ContextProvider::load(const QString& file)
{
    const QHash<QString, QString> answers = readContextFile(file);
    // The file has been parsed in full by now, so a Failure leaves the table untouched. Keys
    // merge: a loaded one replaces its namesake, the others stay.
    for (auto it = answers.begin(); it != answers.end(); ++it)
        values.insert(it.key(), it.value());
}

void ContextProvider::apply(QCommandLineParser& parser)
{
    // Loaded before the assignments, so that --set overrides the file wherever the two stand on
    // the command line.
    if (parser.isSet(QStringLiteral("context")))
        load(parser.value(QStringLiteral("context")));
    for (const QString& assignment : parser.values(QStringLiteral("set")))
        set(assignment);
}

void ContextProvider::set(const QString& assignment)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    // Refuses both a missing '=' (-1) and an empty key (0). The first '=' splits: "A=b=c" gives A
    // the value "b=c", and "A=" gives it an empty one.
    if (equals <= 0)
        throw Failure(QStringLiteral("--set takes KEY=VALUE, not \"%1\"").arg(assignment), true);
    values.insert(assignment.left(equals), assignment.mid(equals + 1));
}

Library::Library(const QString& explicitPath)
{
    QStringList tried;
    // An explicit path is the only candidate, with no fallback to the installed library. The first
    // candidate that loads ends the search.
    for (const QString& candidate :
         explicitPath.isEmpty() ? zemLibraryCandidates() : QStringList{explicitPath}) {
        const QString absolute = QFileInfo(candidate).absoluteFilePath();
        tried << absolute;
        library.setFileName(absolute);
        if (library.load())
            break;
    }
    if (!library.isLoaded())
        throw Failure(QStringLiteral("cannot load the ZEM library (tried %1): %2")
                          .arg(tried.join(QStringLiteral(", ")), library.errorString()));
    entry = reinterpret_cast<ZemEntryPoint>(library.resolve("zem"));
    // client() calls this pointer unchecked, so no Library may come into being without it.
    if (!entry)
        throw Failure(QStringLiteral("%1 does not export zem").arg(library.fileName()));
}

QString Library::collectorPath() const
{
    return folder() + QLatin1Char('/') + collectorFileName();
}

QString Library::forwarderPath() const
{
    return folder() + QLatin1Char('/') + forwarderFileName();
}

QString Library::folder() const
{
    // Taken from the file that was loaded, so the collectors come from beside that library even
    // when an explicit path chose it.
    return QFileInfo(library.fileName()).absolutePath();
}

PrivateCollector::PrivateCollector(const Library& library, const QString& output, bool isolate)
    : watch(library.collectorPath())
{
    if (!dir.isValid())
        throw Failure(QStringLiteral("cannot make a temporary folder: %1").arg(dir.errorString()));
    outputFile = output.isEmpty() ? dir.path() + QStringLiteral("/collector.jsonl") : output;
    qputenv("ZEM_COLLECTOR_OUTPUT", QFile::encodeName(outputFile));
    registerFor(library, isolate);
}

PrivateCollector::~PrivateCollector()
{
    unregister();
}

QList<QJsonObject> PrivateCollector::lines() const
{
    QList<QJsonObject> entries;
    QFile file(outputFile);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    // A line that does not parse still adds an entry, an empty object, so entries and lines stay
    // in step.
    while (!file.atEnd())
        entries << QJsonDocument::fromJson(file.readLine()).object();
    return entries;
}

QStringList PrivateCollector::loggedPayloads() const
{
    QStringList payloads;
    for (const QJsonObject& line : lines()) {
        if (line.value(QStringLiteral("method")) == QLatin1String("Log"))
            payloads << line.value(QStringLiteral("payload")).toString();
    }
    return payloads;
}

CollectorWatch::CollectorWatch(const QString& path) : library(path)
{
    // A collector that does not load is no failure here: lostWrites() then resolves nothing and
    // reports no loss.
    if (!library.load())
        return;
    if (auto report = reinterpret_cast<ZEMCollectorReportFn>(library.resolve(ZEM_COLLECTOR_REPORT)))
        report(0);
}

QString CollectorWatch::lostWrites(const QString& output)
{
    auto losses = reinterpret_cast<ZEMCollectorLossesFn>(library.resolve(ZEM_COLLECTOR_LOSSES));
    if (!losses)
        return QString();
    ZEMCollectorLosses count{};
    losses(&count);
    if (count.lost == 0)
        return QString();
    return QStringLiteral("the collector could not write to %1: %2 (%3 of %4 calls lost)")
        .arg(output == QLatin1String("-") ? QStringLiteral("standard output") : output,
             QString::fromLocal8Bit(count.reason))
        .arg(count.lost)
        .arg(count.calls);
}

QString registeredReferenceCollector()
{
    // Compared without regard to case below, since the hex digits of a GUID may be written either
    // way.
    const QString reference = ZEM::ComServer::guidText(CLSID_ZEMReferenceCollector);
    if (ZEM::ComServer::classOfProgId(QString::fromLatin1(ZEMCollectorProgId))
            .compare(reference, Qt::CaseInsensitive) != 0)
        return QString();
    const QString user = ZEM::ComServer::registeredServer(reference, ZEM::ComServer::Scope::User);
    return user.isEmpty() ? ZEM::ComServer::registeredServer(reference, ZEM::ComServer::Scope::Machine)
                          : user;
}

void checkWritable(const QString& output)
{
    if (output == QLatin1String("-"))
        return;
    // Only looks, and creates nothing. An existing path must be a writable non-folder; for a new
    // file its folder must be writable, which a missing folder is not.
    const QFileInfo file(output);
    if (file.exists() ? (file.isDir() || !file.isWritable()) : !QFileInfo(file.absolutePath()).isWritable())
        throw Failure(QStringLiteral("cannot write to %1: %2")
                          .arg(output, file.exists()
                                           ? QStringLiteral("not a writable file")
                                           : QStringLiteral("its folder is missing or not writable")));
}

} // namespace ZEM::Zemctl
