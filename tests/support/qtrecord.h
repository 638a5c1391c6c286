// The plain Qt way of completing a host's record, which the record reader stands in for and
// must match byte for byte: the text read by QJsonDocument, each missing context key inserted
// with the provider's answer in the order completion asks, and the object written by toJson.
// The oracle of the reader's test and of its fuzz target.
#pragma once

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "IZEM.h"

namespace zemtest {

inline QByteArray qtRecordPayload(const QString& text, IZEMValueProvider* provider)
{
    static const char* const keys[][2] = {{"pcode", "ModuleID"},
                                          {"dognum", "dognum"},
                                          {"projectid", "projectid"},
                                          {"prjname", "prjname"},
                                          {"sessionid", "sessionid"},
                                          {"gid", "gid"},
                                          {"trigertime", "trigertime"},
                                          {"ver", "ver"},
                                          {"ver2", "ver2"}};
    QJsonObject record = QJsonDocument::fromJson(text.toUtf8()).object();
    for (const auto& key : keys) {
        if (!record.contains(QLatin1String(key[0])))
            record.insert(QLatin1String(key[0]),
                          provider ? provider->value(QLatin1String(key[1])) : QString());
    }
    return QJsonDocument(record).toJson(QJsonDocument::Indented);
}

} // namespace zemtest
