/*
 * Blocking file helpers that turn every failure into a FileSystemError carrying the action, the
 * path and the reason. writeFileAtomically combines writeFlushed and replaceFile through a
 * temporary sibling. Paths reach std::filesystem through nativePath, and times cross between the
 * file clock and Instant in fromFileTime and setModificationTime.
 */
#include "platform/atomic_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tolvane {

std::filesystem::path nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    // Windows takes wide strings. Elsewhere QFile::encodeName gives the bytes the system expects,
    // and decodeName in fromNativePath undoes it.
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString fromNativePath(const std::filesystem::path &path)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

Instant fromFileTime(std::filesystem::file_time_type time)
{
    // Moves the time onto the system clock and drops any precision finer than a microsecond to fit
    // Instant.
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::file_clock::to_sys(time));
}

QString unreadableName(const QString &name)
{
    // The suffix is the current UTC time to the millisecond, so files set aside at different
    // moments get different names; moveAside adds a counter for a name that is already taken.
    return name + QStringLiteral(".unreadable-") +
           QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
}

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason)
{
    throw FileSystemError(what + QStringLiteral(" ") + path + QStringLiteral(": ") + reason);
}

} // namespace

std::optional<QByteArray> readFileIfExists(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened is either absent, which gives none, or present but unopenable,
    // which throws.
    if (!file.open(QIODevice::ReadOnly)) {
        if (!QFileInfo::exists(path))
            return std::nullopt;
        fail(QStringLiteral("cannot open"), path, file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail(QStringLiteral("cannot read"), path, file.errorString());
    return bytes;
}

QByteArray readWholeFile(const QString &path)
{
    auto bytes = readFileIfExists(path);
    // Here a missing file is an error, reported like a failed open.
    if (!bytes)
        fail(QStringLiteral("cannot open"), path, QStringLiteral("No such file or directory"));
    return std::move(*bytes);
}

void makeDirectories(const QString &path)
{
    if (!QDir().mkpath(path))
        fail(QStringLiteral("cannot create directory"), path, QStringLiteral("mkpath failed"));
}

void writeFlushed(const QString &tempPath, const QByteArray &bytes)
{
    QFile file(tempPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("cannot create"), tempPath, file.errorString());
    // flush only hands Qt's buffer to the system. The fsync or _commit below is what puts the
    // bytes on the disk before any rename makes them visible.
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("cannot write"), tempPath, file.errorString());
#ifdef Q_OS_WIN
    const int synced = ::_commit(file.handle());
#else
    const int synced = ::fsync(file.handle());
#endif
    if (synced != 0)
        fail(QStringLiteral("cannot flush"), tempPath,
             QString::fromLocal8Bit(std::strerror(errno)));
    file.close();
    if (file.error() != QFileDevice::NoError)
        fail(QStringLiteral("cannot close"), tempPath, file.errorString());
}

void replaceFile(const QString &from, const QString &to)
{
    std::error_code error;
    std::filesystem::rename(nativePath(from), nativePath(to), error);
    if (!error)
        return;
    // Errors of this removal are ignored: if it failed, the second rename fails too, and that
    // error is the one reported.
    std::error_code ignored;
    std::filesystem::remove(nativePath(to), ignored);
    error.clear();
    std::filesystem::rename(nativePath(from), nativePath(to), error);
    if (error)
        fail(QStringLiteral("cannot rename onto"), to, QString::fromStdString(error.message()));
}

void writeFileAtomically(const QString &target, const QByteArray &bytes)
{
    // The process id and the current time keep concurrent writers of one target from sharing a
    // temporary file, as long as their times differ.
    const QString tempPath = target + QStringLiteral(".tmp-") +
                             QString::number(QCoreApplication::applicationPid()) +
                             QLatin1Char('-') + QString::number(now().time_since_epoch().count());
    try {
        writeFlushed(tempPath, bytes);
        replaceFile(tempPath, target);
    } catch (...) {
        // The temporary file is removed before the same exception is rethrown.
        removeFileQuietly(tempPath);
        throw;
    }
    // After a successful rename the temporary name no longer exists, so this normally finds
    // nothing.
    removeFileQuietly(tempPath);
}

bool removeFileIfExists(const QString &path)
{
    std::error_code error;
    // For a missing file, remove returns false without an error, and that false is passed on.
    const bool removed = std::filesystem::remove(nativePath(path), error);
    if (error)
        fail(QStringLiteral("cannot delete"), path, QString::fromStdString(error.message()));
    return removed;
}

void removeFileQuietly(const QString &path)
{
    std::error_code ignored;
    std::filesystem::remove(nativePath(path), ignored);
}

QString moveAside(const QString &path)
{
    const QString unreadable = unreadableName(path);
    QString aside = unreadable;
    // Tries "<name>.unreadable-<time>", then "<name>.unreadable-<time>-2", then "-3" and so on,
    // until a name is free.
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = unreadable + QLatin1Char('-') + QString::number(n);
    std::error_code error;
    std::filesystem::rename(nativePath(path), nativePath(aside), error);
    if (error)
        fail(QStringLiteral("cannot move aside"), path, QString::fromStdString(error.message()));
    return aside;
}

Instant modificationTime(const QString &path)
{
    std::error_code error;
    const auto time = std::filesystem::last_write_time(nativePath(path), error);
    if (error)
        fail(QStringLiteral("cannot read the time of"), path,
             QString::fromStdString(error.message()));
    return fromFileTime(time);
}

void setModificationTime(const QString &path, Instant time)
{
    std::error_code error;
    // The file clock may count in other units than Instant, so the time is cast to the file
    // clock's own duration before it is set.
    const auto fileTime = std::chrono::file_clock::from_sys(time);
    std::filesystem::last_write_time(
        nativePath(path),
        std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(fileTime), error);
    if (error)
        fail(QStringLiteral("cannot set the time of"), path,
             QString::fromStdString(error.message()));
}

} // namespace tolvane
