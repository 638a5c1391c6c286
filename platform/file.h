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

} // namespace ZEM
