// System services that differ between Windows and elsewhere; one source file per platform.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace ZEM {

// The absolute path of the loaded library (or program) that holds `address`; empty when
// none does.
QString libraryPathOf(const void* address);

// The path of the binary this code is linked into (the ZEM library itself), taken as the
// binary loads and made absolute against the working folder of that moment: a library
// loaded by a relative path is known by that path alone, and a host may change its working
// folder before it asks. Empty when the system does not tell.
QString ownLibraryPath();

// The folder of that binary.
QString ownLibraryDirectory();

// Where a ZEM library in `zemFolder` looks for a library of the product family named
// `windowsFileName` ("KPWUserActionLog.dll"), in order: beside itself, then the platform's
// standard search. Never the current working directory.
QStringList libraryCandidates(const QString& windowsFileName, const QString& zemFolder);

// The processor the calling thread runs on, or 0 where the system does not tell. A hint
// only: the thread may move to another at any moment.
unsigned currentProcessor();

// Names the calling thread for a debugger or profiler (at most 15 characters are kept on
// Linux); does nothing where the system has no such name.
void nameThisThread(const char* name);

} // namespace ZEM
