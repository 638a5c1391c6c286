#include "peers/forwarder/purgemark.h"

#include <QtCore/QDir>

#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/store.h"
#include "peers/forwarder/engine.h"
#include "platform/registry.h"

namespace ZEM::Forwarder {

namespace {

// Where a mark is set, and the store's meta key that keeps the one last seen from there.
const struct {
    const char* key;
    MetaKey seen;
} places[] = {
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder", MetaKey::PurgeMarkMachinePolicy},
    {"HKEY_CURRENT_USER\\Software\\Policies\\Varnel\\ZEM\\Forwarder", MetaKey::PurgeMarkUserPolicy},
    {ZEMForwarderSettings::machineKey, MetaKey::PurgeMarkMachine}};

} // namespace

QMap<QString, QString> purgeMarks()
{
    QMap<QString, QString> marks;
    for (const auto& place : places) {
        // A REG_DWORD serves as well as a text.
        const QString mark =
            readRegistryValue(QString::fromLatin1(place.key), purgeMarkName()).toString().trimmed();
        if (!mark.isEmpty())
            marks.insert(metaKeyName(place.seen), mark);
    }
    return marks;
}

bool purgeOnNewMark(Store& store, const QMap<QString, QString>& marks, Consent consent)
{
    if (marks.isEmpty())
        return false;
    QMap<MetaKey, QString> seen;
    for (const auto& place : places) {
        const auto mark = marks.find(metaKeyName(place.seen));
        if (mark != marks.end())
            seen.insert(place.seen, mark.value());
    }
    bool purged = false;
    if (!store.purgeUnlessSeen(seen, consent, &purged))
        qCWarning(forwarderLog).noquote()
            << QStringLiteral("cannot purge the store %1 for a new purge mark: %2")
                   .arg(QDir::toNativeSeparators(store.path()), store.lastError());
    else if (purged)
        qCInfo(forwarderLog).noquote()
            << QStringLiteral("purged the store %1: the machine's purge mark is new to it")
                   .arg(QDir::toNativeSeparators(store.path()));
    return purged;
}

} // namespace ZEM::Forwarder
