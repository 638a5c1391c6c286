/*
 * Brings a dynamically loaded action-log service to life and passes settings to it. createService
 * finds and loads the library, resolves the factory by name and calls it; its caller then hands
 * the resulting pointer to configureService and tellJoinPlan, which use it without a null check.
 * Calls that set options go through serviceStep, so a throwing service costs one setting and a log
 * line, and the caller is not told.
 */
#include "links/servicehost.h"

#include "contract/VRNCommon.h"
#include "platform/logging.h"
#include "platform/system.h"

namespace ZEM {
namespace {

QString windowsName()
{
    return QString::fromLatin1(ZEMActionLog::libraryFileName);
}

// Failures gather in `error` as "first; second", and a later success leaves them there, so the
// result, not an empty `error`, tells whether loading worked.
bool loadServiceLibrary(QLibrary& library, QString* error)
{
    // A library loaded by an earlier call is kept, and no candidate is tried again.
    if (library.isLoaded())
        return true;
    for (const QString& candidate : libraryCandidates(windowsName(), ownLibraryDirectory())) {
        library.setFileName(candidate);
        if (library.load())
            return true;
        *error += (error->isEmpty() ? QString() : QStringLiteral("; ")) + library.errorString();
    }
    return false;
}

// One step of the start; an exception from the service is noted and dropped.
template <class Step>
void serviceStep(const char* name, Step step)
{
    try {
        step();
    } catch (...) {
        qCInfo(zemLog, "service's %s threw an exception; going on", name);
    }
}

} // namespace

IUserActionLogService* createService(QLibrary& library, IZEMClientImplLogAction* callback,
                                     bool* factoryCalled, QString* error)
{
    *factoryCalled = false;
    if (!loadServiceLibrary(library, error))
        return nullptr;
    const auto factory =
        reinterpret_cast<GetUserActionLogServiceFn>(library.resolve(ZEMActionLog::factoryName));
    if (!factory) {
        *error =
            QStringLiteral("%1 has no %2").arg(library.fileName(), QLatin1String(ZEMActionLog::factoryName));
        return nullptr;
    }
    *factoryCalled = true;
    // From here `factoryCalled` stays true even on failure, which separates a refusing factory
    // from a missing library or symbol.
    IUserActionLogService* service = nullptr;
    try {
        service = factory(callback, QString::fromLatin1(ZEMActionLog::factoryVersion));
    } catch (...) {
        // It gave no service: the same as a null answer.
        *error = QStringLiteral("the factory threw an exception");
        return nullptr;
    }
    if (!service)
        *error = QStringLiteral("the factory gave no service");
    return service;
}

void configureService(IUserActionLogService* service, const QString& rulePath, const QString& logPath,
                      bool join)
{
    serviceStep("setServiceOption", [&] { service->setServiceOption(4); });
    serviceStep("setRulePath", [&] { service->setRulePath(rulePath); });
    serviceStep("setJoinPlan", [&] { service->setJoinPlan(join); });
    // Without an existing log file the service gets no setLogFile call at all.
    if (fileExists(logPath))
        serviceStep("setLogFile", [&] { service->setLogFile(logPath); });
}

void tellJoinPlan(IUserActionLogService* service, bool join)
{
    serviceStep("setJoinPlan", [&] { service->setJoinPlan(join); });
}

} // namespace ZEM
