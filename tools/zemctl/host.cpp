#include "host.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>

#include "ZEMReferenceCollector.h"
#include "comserver.h"
#include "zemregistry.h"

namespace zemctl {

QString ContextProvider::value(const QString& key)
{
    if (key == QLatin1String("ModuleID"))
        ++recordsBuilt;
    return values.value(key);
}

void ContextProvider::load(const QString& file)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("cannot read context file %1: %2").arg(file, source.errorString()));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(source.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Failure(QStringLiteral("context file %1 is not valid JSON: %2 at offset %3")
                          .arg(file, error.errorString())
                          .arg(error.offset));
    if (!document.isObject())
        throw Failure(QStringLiteral("context file %1 must hold a JSON object").arg(file));
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isString())
            values.insert(it.key(), it->toString());
        else if (it->isDouble())
            values.insert(it.key(), QString::number(it->toDouble(), 'g', 17));
        else
            throw Failure(QStringLiteral("context file %1: the value of \"%2\" must be a string or a number")
                              .arg(file, it.key()));
    }
}

void ContextProvider::set(const QString& assignment)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    if (equals <= 0)
        throw Failure(QStringLiteral("--set takes KEY=VALUE, not \"%1\"").arg(assignment), true);
    values.insert(assignment.left(equals), assignment.mid(equals + 1));
}

namespace {

// The library's folder relative to this tool's: the build tree's, then the installed one's.
QStringList libraryCandidates()
{
    QStringList candidates;
    const QDir tools(QCoreApplication::applicationDirPath());
    for (const char* relative : {ZEMCTL_BUILD_LIBDIR, ZEMCTL_INSTALL_LIBDIR})
        candidates << QDir::cleanPath(tools.absoluteFilePath(QString::fromUtf8(relative)) + QStringLiteral("/libZEM.so.1"));
    return candidates;
}

} // namespace

Library::Library(const QString& explicitPath)
{
    QStringList tried;
    for (const QString& candidate : explicitPath.isEmpty() ? libraryCandidates() : QStringList{explicitPath}) {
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
    if (!entry)
        throw Failure(QStringLiteral("%1 does not export zem").arg(library.fileName()));
}

QString Library::collectorPath() const
{
    return QFileInfo(library.fileName()).absolutePath() + QStringLiteral("/libZEMCollector.so");
}

PrivateCollector::PrivateCollector(const Library& library, const QString& output, bool isolate)
{
    if (!dir.isValid())
        throw Failure(QStringLiteral("cannot make a temporary folder: %1").arg(dir.errorString()));
    const QString registry = dir.path() + QStringLiteral("/registry");
    QDir().mkpath(registry);
    if (!isolate) {
        // Keep the machine's settings (the log rule's folder, say) visible to the library.
        for (const char* hive : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"}) {
            const QString file = zemwin::hiveFile(QString::fromLatin1(hive));
            if (QFileInfo::exists(file))
                QFile::copy(file, registry + QLatin1Char('/') + QFileInfo(file).fileName());
        }
    } else {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + QStringLiteral("/data")));
    }
    qputenv("ZEM_REGISTRY_DIR", QFile::encodeName(registry));
    outputFile = output.isEmpty() ? dir.path() + QStringLiteral("/collector.jsonl") : output;
    qputenv("ZEM_COLLECTOR_OUTPUT", QFile::encodeName(outputFile));
    // In the user's classes, so that it stands before any machine-wide registration.
    if (!zemcom::registerServer(CLSID_ZEMReferenceCollector, QStringLiteral("ZEM.ZEMClient.2"),
                                library.collectorPath(), zemcom::Scope::User))
        throw Failure(QStringLiteral("cannot register the reference collector in %1").arg(registry));
}

QList<QJsonObject> PrivateCollector::lines() const
{
    QList<QJsonObject> entries;
    QFile file(outputFile);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    while (!file.atEnd())
        entries << QJsonDocument::fromJson(file.readLine()).object();
    return entries;
}

void checkWritable(const QString& output)
{
    if (output == QLatin1String("-"))
        return;
    const QFileInfo file(output);
    if (file.exists() ? (file.isDir() || !file.isWritable()) : !QFileInfo(file.absolutePath()).isWritable())
        throw Failure(QStringLiteral("cannot write to %1: %2")
                          .arg(output, file.exists() ? QStringLiteral("not a writable file")
                                                     : QStringLiteral("its folder is missing or not writable")));
}

} // namespace zemctl
