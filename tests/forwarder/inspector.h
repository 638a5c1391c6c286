// A test's own opening of a forwarder store, made when first asked for, to see what the
// store holds beside the engine that writes it.
#pragma once

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

#include "peers/forwarder/store.h"

namespace forwardertest {

class StoreInspector {
public:
    explicit StoreInspector(QString folder) : folder(std::move(folder)) {}

    ZEM::Forwarder::Store& store()
    {
        if (!opened) {
            QString error;
            opened = ZEM::Forwarder::Store::open(folder, ZEM::Forwarder::Consent::Pending, false, &error);
            EXPECT_TRUE(opened) << error.toStdString();
        }
        return *opened;
    }
    qint64 counter(const QString& name) { return store().counters().value(name); }
    QStringList storedIds()
    {
        QStringList ids;
        for (const auto& row : store().read(100000))
            ids << row.record.id;
        return ids;
    }
    // Closed, to be opened again when next asked for.
    void reset() { opened.reset(); }

private:
    QString folder;
    std::unique_ptr<ZEM::Forwarder::Store> opened;
};

} // namespace forwardertest
