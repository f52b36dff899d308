#pragma once

#include "base/errors.h"
#include "base/time.h"

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <optional>

namespace tolvane {

// A failure of the file system (missing file, no permission, full disk, failed rename). Callers
// that must tell these apart from other failures catch this type.
class FileSystemError : public Error
{
public:
    using Error::Error;
};

// The path as the C++ file-system library takes it (UTF-16 on Windows, the local 8-bit encoding
// elsewhere), and back.
std::filesystem::path nativePath(const QString &path);
QString fromNativePath(const std::filesystem::path &path);
// A time of the file-system clock as a UTC instant.
Instant fromFileTime(std::filesystem::file_time_type time);

// "<name>.unreadable-<UTC time>": the name under which something the program cannot read is kept.
QString unreadableName(const QString &name);

// Plain blocking helpers: they run on whatever thread calls them (workers included) and touch only
// the paths they are given. Every failure is a FileSystemError naming the path.

// The whole file, or none when it does not exist.
std::optional<QByteArray> readFileIfExists(const QString &path);
QByteArray readWholeFile(const QString &path);

// Creates the directory with any missing parents.
void makeDirectories(const QString &path);

// Writes `bytes` to `tempPath`, flushes them to the disk and closes the file. The file is created
// or truncated.
void writeFlushed(const QString &tempPath, const QByteArray &bytes);

// Renames `from` onto `to`, replacing it. When the first rename fails, `to` is deleted and the
// rename is tried once more (some file systems refuse to replace an open or read-only file).
void replaceFile(const QString &from, const QString &to);

// The atomic replace: writeFlushed to the sibling "<target>.tmp-<process id>-<microseconds since
// the epoch>", then replaceFile onto `target`. A reader sees either the old or the new content.
// The temporary file is removed on every path out.
void writeFileAtomically(const QString &target, const QByteArray &bytes);

// Deletes the file when it exists; true when something was deleted.
bool removeFileIfExists(const QString &path);
// As above, swallowing every failure (for leftovers whose removal is best effort).
void removeFileQuietly(const QString &path);

// Keeps a file that the program cannot read: renames it to unreadableName(path) (a counter is
// added when that name is taken) and returns the new path. Nothing is deleted.
QString moveAside(const QString &path);

// The modification time of an existing file, to the microsecond where the file system keeps it.
Instant modificationTime(const QString &path);
void setModificationTime(const QString &path, Instant time);

} // namespace tolvane
