// The maker's common library, as the parts of ZEM use it.
#pragma once

#include <QtCore/QString>

#if defined(_WIN32)
#  if defined(VRNCOMMON_BUILD)
#    define VRNCOMMON_API __declspec(dllexport)
#  else
#    define VRNCOMMON_API __declspec(dllimport)
#  endif
#else
#  define VRNCOMMON_API __attribute__((visibility("default")))
#endif

// The user's application-data folder, with a trailing "/".
VRNCOMMON_API QString getUserAppDataPath();

// True when `path` names an existing file or folder.
VRNCOMMON_API bool fileExists(const QString& path);
