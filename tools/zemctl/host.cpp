#include "tools/zemctl/host.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>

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

Library::Library(const QString& explicitPath)
{
    QStringList tried;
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
    if (!entry)
        throw Failure(QStringLiteral("%1 does not export zem").arg(library.fileName()));
}

QString Library::collectorPath() const
{
    return QFileInfo(library.fileName()).absolutePath() + QLatin1Char('/') + collectorFileName();
}

PrivateCollector::PrivateCollector(const Library& library, const QString& output, bool isolate)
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
                          .arg(output, file.exists()
                                           ? QStringLiteral("not a writable file")
                                           : QStringLiteral("its folder is missing or not writable")));
}

} // namespace zemctl
