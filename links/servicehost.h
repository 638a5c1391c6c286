// Loading the action-log service library.
#pragma once

#include <QtCore/QLibrary>

#include "peers/contract/IUserActionLogService.h"

namespace ZEM {

// The service library's file name on this platform, with no folder.
QString serviceLibraryFileName();

// Loads `library` from beside the ZEM library, else through the platform's standard
// search; never from the working directory. True when it is (or already was) loaded.
bool loadServiceLibrary(QLibrary& library);

// The factory "getUserActionLogService" of a loaded library, or null.
GetUserActionLogServiceFn serviceFactory(QLibrary& library);

} // namespace ZEM
