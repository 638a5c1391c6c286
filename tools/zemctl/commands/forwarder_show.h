// zemctl forwarder show: this user's records as they read them, waiting or sent.
#pragma once

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QStringList>

namespace ZEM::Zemctl {

QList<QCommandLineOption> showOptions();
int showRecords(QCommandLineParser& parser, const QStringList& args);

} // namespace ZEM::Zemctl
