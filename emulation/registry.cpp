#include "emulation/registry.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>

#include <cstdio>
#include <utility>
#include <mutex>

namespace ZEM::Emulation {
namespace {

const QString machineHive = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString userHive = QStringLiteral("HKEY_CURRENT_USER");
const QString classesRoot = QStringLiteral("HKEY_CLASSES_ROOT");

struct KeyPath {
    QString hive;
    QString path; // below the hive, "/"-separated
};

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Hive, key and value names are matched as Windows matches them, without regard to case.
KeyPath splitKey(const QString& keyPath)
{
    QString normal = keyPath;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const int slash = normal.indexOf(QLatin1Char('/'));
    KeyPath key{slash < 0 ? normal : normal.left(slash), slash < 0 ? QString() : normal.mid(slash + 1)};
    for (const auto& hive : {std::make_pair("HKLM", &machineHive), std::make_pair("HKCU", &userHive),
                             std::make_pair("HKCR", &classesRoot)}) {
        if (sameName(key.hive, QLatin1String(hive.first)) || sameName(key.hive, *hive.second))
            key.hive = *hive.second;
    }
    return key;
}

QString valueNameOf(const QString& valueName)
{
    return valueName.isEmpty() || valueName == QLatin1String(".") ? QStringLiteral("Default") : valueName;
}

QString joined(const QString& group, const QString& name)
{
    return group.isEmpty() ? name : group + QLatin1Char('/') + name;
}

// The names of the subkeys (or, with `values`, the values) of `group` in `settings`.
QStringList namesIn(QSettings& settings, const QString& group, bool values)
{
    if (!group.isEmpty())
        settings.beginGroup(group);
    const QStringList names = values ? settings.childKeys() : settings.childGroups();
    if (!group.isEmpty())
        settings.endGroup();
    return names;
}

// Every spelling of the key `path` that the hive holds: a hive written by hand may hold
// one key in two spellings, as two sections.
QStringList spellingsOf(QSettings& settings, const QString& path)
{
    QStringList found{QString()};
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QStringList deeper;
        for (const QString& group : found) {
            for (const QString& name : namesIn(settings, group, false)) {
                if (sameName(name, segment))
                    deeper << joined(group, name);
            }
        }
        found = deeper;
    }
    return found;
}

// Where a value of `key` goes: into the spelling the hive already has of the key, or of
// its deepest parent, and of the value, so that a write never makes a second spelling.
QString settingToWrite(QSettings& settings, const KeyPath& key, const QString& valueName)
{
    const QString name = valueNameOf(valueName);
    const QStringList segments = key.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int known = segments.size(); known >= 0; --known) {
        const QStringList spellings = spellingsOf(settings, segments.mid(0, known).join(QLatin1Char('/')));
        if (spellings.isEmpty())
            continue;
        if (known == segments.size()) {
            for (const QString& group : spellings) {
                for (const QString& present : namesIn(settings, group, true)) {
                    if (sameName(present, name))
                        return joined(group, present);
                }
            }
        }
        QString group = spellings.first();
        for (const QString& segment : segments.mid(known))
            group = joined(group, segment);
        return joined(group, name);
    }
    return joined(key.path, name); // not reached: the hive's root always matches
}

// Says once per process and file why a hive is passed over.
void warnOnce(const QString& file, const QString& problem)
{
    // Never destroyed: the forwarder's threads read the registry while the exit handlers run.
    static std::mutex& lock = *new std::mutex;
    static QSet<QString>& told = *new QSet<QString>;
    const std::lock_guard<std::mutex> guard(lock);
    if (told.contains(file))
        return;
    told.insert(file);
    std::fprintf(stderr, "zemwinapi: registry hive %s ignored: %s\n", qPrintable(file), qPrintable(problem));
}

// A hive that exists and can be read, else a reason given on standard error.
bool usableHive(const QString& file)
{
    if (file.isEmpty() || !QFileInfo::exists(file))
        return false;
    const QString problem = hiveProblem(file);
    if (problem.isEmpty())
        return true;
    warnOnce(file, problem);
    return false;
}

// A REG_DWORD is kept as regedit exports one, "dword:0000002a", and read back as a number.
QVariant fromStored(const QVariant& stored)
{
    const QString text = stored.toString();
    if (stored.type() == QVariant::String && text.size() == 14 && text.startsWith(QLatin1String("dword:"))) {
        bool hex = false;
        const uint value = text.mid(6).toUInt(&hex, 16);
        if (hex)
            return QVariant(qint64(value));
    }
    return stored;
}

QVariant toStored(const QVariant& value)
{
    switch (value.type()) {
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
        return QStringLiteral("dword:%1").arg(quint32(value.toLongLong()), 8, 16, QLatin1Char('0'));
    default:
        return value;
    }
}

// The user's hive may hold secrets (a token among the forwarder's headers): the folders made
// for it are the user's alone, and so is the file, whatever the umask.
bool makeHiveFolder(const QString& hive, const QString& folder)
{
    QStringList missing;
    for (QFileInfo at(folder); !at.exists() && at.dir().path() != at.filePath();
         at = QFileInfo(at.dir().path()))
        missing.prepend(at.filePath());
    for (const QString& path : missing) {
        if (!QDir().mkdir(path) && !QFileInfo(path).isDir())
            return false;
        if (hive == userHive)
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return QFileInfo(folder).isDir();
}

QVariant readFrom(const QString& hive, const KeyPath& key, const QString& valueName)
{
    const QString file = hiveFile(hive);
    if (!usableHive(file))
        return QVariant();
    QSettings settings(file, QSettings::IniFormat);
    const QString name = valueNameOf(valueName);
    for (const QString& group : spellingsOf(settings, key.path)) {
        for (const QString& present : namesIn(settings, group, true)) {
            if (sameName(present, name))
                return fromStored(settings.value(joined(group, present)));
        }
    }
    return QVariant();
}

// The registry is safe to use from any thread; QSettings and the file times it reads are not:
// every read and write of a hive goes one at a time.
std::mutex& hiveLock()
{
    static std::mutex lock;
    return lock;
}

KeyPath underClasses(const KeyPath& key)
{
    return {QString(), key.path.isEmpty() ? QStringLiteral("Software/Classes")
                                          : QStringLiteral("Software/Classes/") + key.path};
}

} // namespace

QString hiveProblem(const QString& file)
{
    const QFileInfo info(file);
    if (!info.exists())
        return QString();
    if (!info.isFile())
        return QStringLiteral("not a regular file");
    if (info.size() > maxHiveBytes)
        return QStringLiteral("larger than %1 bytes").arg(maxHiveBytes);
    return QString();
}

QString hiveFile(const QString& hiveName)
{
    if (hiveName != machineHive && hiveName != userHive)
        return QString();
    const QString fileName = hiveName + QLatin1String(".ini");
    const QByteArray root = qgetenv("ZEM_REGISTRY_DIR");
    if (!root.isEmpty()) {
        const QString dir = QFile::decodeName(root);
        // A relative root would depend on the working directory.
        return QDir::isAbsolutePath(dir) ? dir + QLatin1Char('/') + fileName : QString();
    }
    if (hiveName == machineHive)
        return QStringLiteral("/etc/zem/registry/") + fileName;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config.isEmpty() ? QString() : config + QLatin1String("/zem/registry/") + fileName;
}

QVariant readRegistryValue(const QString& keyPath, const QString& valueName)
{
    const std::lock_guard<std::mutex> guard(hiveLock());
    const KeyPath key = splitKey(keyPath);
    if (key.hive == classesRoot) {
        const KeyPath classes = underClasses(key);
        const QVariant user = readFrom(userHive, classes, valueName);
        return user.isValid() ? user : readFrom(machineHive, classes, valueName);
    }
    return readFrom(key.hive, key, valueName);
}

bool writeRegistryValue(const QString& keyPath, const QString& valueName, const QVariant& value)
{
    const std::lock_guard<std::mutex> guard(hiveLock());
    KeyPath key = splitKey(keyPath);
    if (key.hive == classesRoot)
        key = {machineHive, underClasses(key).path};
    const QString file = hiveFile(key.hive);
    if (file.isEmpty() || !makeHiveFolder(key.hive, QFileInfo(file).absolutePath()) ||
        !hiveProblem(file).isEmpty())
        return false;
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(settingToWrite(settings, key, valueName), toStored(value));
    settings.sync();
    if (key.hive == userHive)
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    return settings.status() == QSettings::NoError;
}

namespace {

// Removes what `removeFrom` names in the hive that holds `keyPath`: true when done, or when the
// hive is not there (nothing to remove).
template <class Remove>
bool removeIn(const QString& keyPath, bool wholeKey, Remove removeFrom)
{
    const std::lock_guard<std::mutex> guard(hiveLock());
    KeyPath key = splitKey(keyPath);
    if (key.hive == classesRoot)
        key = {machineHive, underClasses(key).path};
    const QString file = hiveFile(key.hive);
    if (file.isEmpty() || (wholeKey && key.path.isEmpty()))
        return false;
    if (!QFileInfo::exists(file))
        return true;
    if (!hiveProblem(file).isEmpty())
        return false;
    QSettings settings(file, QSettings::IniFormat);
    for (const QString& group : spellingsOf(settings, key.path))
        removeFrom(settings, group);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace

bool removeRegistryKey(const QString& keyPath)
{
    return removeIn(keyPath, true, [](QSettings& settings, const QString& group) { settings.remove(group); });
}

bool removeRegistryValue(const QString& keyPath, const QString& valueName)
{
    const QString name = valueNameOf(valueName);
    return removeIn(keyPath, false, [&name](QSettings& settings, const QString& group) {
        for (const QString& present : namesIn(settings, group, true)) {
            if (sameName(present, name))
                settings.remove(joined(group, present));
        }
    });
}

} // namespace ZEM::Emulation
