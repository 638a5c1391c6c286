// Files written whole (appending, and writing every byte of a buffer), and private folders
// and files for what holds a user's activity.
#pragma once

#include <QtCore/QString>

namespace ZEM {

// The standard streams' descriptors, the same on every platform.
constexpr int standardOutput = 1;
constexpr int standardError = 2;

// Opens `path` for appending, creating it when missing (not inherited by child processes);
// -1 with errno set when it cannot be opened.
int openForAppend(const QString& path);

// Writes all `size` bytes, retrying short and interrupted writes; false (errno set) on an error.
bool writeAll(int fd, const char* data, qint64 size);

void closeFile(int fd);

// Makes each missing folder of `path`, the new ones and the last one private to the user
// (0700, whatever the umask, where modes apply; on Windows the per-user folders the callers
// use already keep other users out). False when the folder is not there afterwards.
bool makePrivateFolder(const QString& path);

// Makes `path` private to the user (0600) before a library such as SQLite opens it, creating
// it empty when missing, and gives its `-wal` and `-shm` companions the same mode. A file that
// is there is only given its mode, never opened: closing a descriptor of this process on it
// would drop the POSIX locks the process holds on it. Nothing to do on Windows.
void makePrivateFile(const QString& path);

} // namespace ZEM
