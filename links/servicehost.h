// Hosting the action-log service: loading its library, asking its factory and telling the
// service what it needs at start.
#pragma once

#include <QtCore/QLibrary>

#include "contract/IUserActionLogService.h"

namespace ZEM {

// Loads `library` from beside the ZEM library, else through the platform's standard
// search, never from the working directory, and asks its factory
// "getUserActionLogService" for a service with `callback` and "1.0". `factoryCalled` tells
// whether the factory was reached (its null answer then counts); `failure` says why no
// service came. Whatever the factory throws is caught here.
IUserActionLogService* createService(QLibrary& library, IZEMClientImplLogAction* callback,
                                     bool* factoryCalled, QString* error);

// The start: setServiceOption(4), setRulePath, setJoinPlan, then setLogFile when the log
// file exists, each once and in this order. An exception from one step is caught and the
// next step still runs.
void configureService(IUserActionLogService* service, const QString& rulePath, const QString& logPath,
                      bool join);

// Passes the join-plan flag on; whatever the service throws stays here.
void tellJoinPlan(IUserActionLogService* service, bool join);

} // namespace ZEM
