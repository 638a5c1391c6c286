// Files written whole: appending, and writing every byte of a buffer.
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

// Makes each missing folder of `path` private to the user (0700 whatever the umask), and the
// last one private even when it was there; false when it cannot be made. On Windows the
// per-user data folders already keep other users out, and this only makes the folders.
bool makePrivateFolder(const QString& path);

// Makes `path` private to the user (0600), creating it empty when missing, and the SQLite
// write-ahead log and shared memory files beside it, which SQLite makes with the database's
// mode. Call before SQLite opens a new database, so that no byte of it is ever readable by
// others. Nothing on Windows (see makePrivateFolder).
void makePrivateFile(const QString& path);

} // namespace ZEM
