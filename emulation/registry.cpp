#include "emulation/registry.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>

#include <cstdio>
#include <mutex>

namespace zemwin {
namespace {

const QString machineHive = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString userHive = QStringLiteral("HKEY_CURRENT_USER");
const QString classesRoot = QStringLiteral("HKEY_CLASSES_ROOT");

struct KeyPath {
    QString hive;
    QString path; // below the hive, "/"-separated
};

KeyPath splitKey(const QString& keyPath)
{
    QString normal = keyPath;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const int slash = normal.indexOf(QLatin1Char('/'));
    KeyPath key{slash < 0 ? normal : normal.left(slash), slash < 0 ? QString() : normal.mid(slash + 1)};
    if (key.hive == QLatin1String("HKLM"))
        key.hive = machineHive;
    else if (key.hive == QLatin1String("HKCU"))
        key.hive = userHive;
    else if (key.hive == QLatin1String("HKCR"))
        key.hive = classesRoot;
    return key;
}

QString settingName(const KeyPath& key, const QString& valueName)
{
    const QString name =
        valueName.isEmpty() || valueName == QLatin1String(".") ? QStringLiteral("Default") : valueName;
    return key.path.isEmpty() ? name : key.path + QLatin1Char('/') + name;
}

// Says once per process and file why a hive is passed over.
void warnOnce(const QString& file, const QString& problem)
{
    static std::mutex lock;
    static QSet<QString> told;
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

QVariant readFrom(const QString& hive, const KeyPath& key, const QString& valueName)
{
    const QString file = hiveFile(hive);
    if (!usableHive(file))
        return QVariant();
    QSettings settings(file, QSettings::IniFormat);
    return settings.value(settingName(key, valueName));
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
    KeyPath key = splitKey(keyPath);
    if (key.hive == classesRoot)
        key = {machineHive, underClasses(key).path};
    const QString file = hiveFile(key.hive);
    if (file.isEmpty() || !QDir().mkpath(QFileInfo(file).absolutePath()) || !hiveProblem(file).isEmpty())
        return false;
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(settingName(key, valueName), value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool removeRegistryKey(const QString& keyPath)
{
    KeyPath key = splitKey(keyPath);
    if (key.hive == classesRoot)
        key = {machineHive, underClasses(key).path};
    const QString file = hiveFile(key.hive);
    if (file.isEmpty() || key.path.isEmpty())
        return false;
    if (!QFileInfo::exists(file))
        return true;
    if (!hiveProblem(file).isEmpty())
        return false;
    QSettings settings(file, QSettings::IniFormat);
    settings.remove(key.path);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace zemwin
