#include "peers/forwarder/purgemark.h"

#include <QtCore/QDir>

#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/store.h"
#include "peers/forwarder/engine.h"
#include "platform/registry.h"

namespace ZEM::Forwarder {

QMap<QString, QString> purgeMarks()
{
    const struct {
        const char* key;
        const char* place;
    } places[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder", "purge_mark.machine_policy"},
        {"HKEY_CURRENT_USER\\Software\\Policies\\Varnel\\ZEM\\Forwarder", "purge_mark.user_policy"},
        {ZEMForwarderSettings::machineKey, "purge_mark.machine"}};
    QMap<QString, QString> marks;
    for (const auto& place : places) {
        // A REG_DWORD serves as well as a text.
        const QString mark =
            readRegistryValue(QString::fromLatin1(place.key), purgeMarkName()).toString().trimmed();
        if (!mark.isEmpty())
            marks.insert(QString::fromLatin1(place.place), mark);
    }
    return marks;
}

bool purgeOnNewMark(Store& store, const QMap<QString, QString>& marks, Consent consent)
{
    if (marks.isEmpty())
        return false;
    bool purged = false;
    if (!store.purgeUnlessSeen(marks, consent, &purged))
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
