/*
 * Maps account and pool keys to file names under the support directory, and does AccountStore's
 * folder cache and avatar file work. A cache file is named by the sanitised, truncated key plus a
 * short SHA-256 hash of the full key. A save writes that name and then deletes the older
 * sanitised-only name; a load tries the new name first and falls back to the old one. All disk
 * work runs in lambdas handed to onWorker that capture copies of what they need. Failures are
 * logged rather than rethrown, except in saveAccountAvatar. Clearing matches files by sanitised
 * name prefix, then checks the key stored in the document's head.
 */
#include "app/services/stores/account_store.h"

#include "base/json.h"
#include "base/log.h"
#include "platform/app_support_directory.h"
#include "platform/atomic_file.h"
#include "platform/worker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

namespace tolvane {

namespace {

// Cap on the readable part of a cache file name. The hash suffix keeps names distinct when keys
// share their first 72 sanitised characters.
constexpr qsizetype maxSafeNameLength = 72;

// Lowercase hex of the SHA-256 of the UTF-8 bytes, 64 characters long; callers keep only a prefix.
QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString microsecondsNow()
{
    // The count of now() since its clock's epoch, as decimal digits only, which the \d+ in
    // removeAccountAvatar's pattern requires.
    return QString::number(now().time_since_epoch().count());
}

struct DirectoryEntry
{
    QString path;
    QString fileName;
};

// The regular files directly in `directory`, in listing order. Throws FileSystemError when the
// listing fails.
std::vector<DirectoryEntry> regularFiles(const QString &directory)
{
    std::vector<DirectoryEntry> files;
    std::error_code error;
    // The error_code forms of construction and increment do not throw, so a failure at either
    // point ends the loop and is reported below.
    std::filesystem::directory_iterator it(nativePath(directory), error), end;
    for (; !error && it != end; it.increment(error)) {
        // A separate code so that an entry whose status cannot be read is skipped, without ending
        // the listing.
        std::error_code statusError;
        if (!it->is_regular_file(statusError))
            continue;
        // Keeps both the full path, for reading and removal, and the bare file name, for prefix
        // and pattern matching.
        files.push_back({fromNativePath(it->path()), fromNativePath(it->path().filename())});
    }
    if (error)
        throw FileSystemError(QStringLiteral("cannot list ") + directory + QStringLiteral(": ") +
                              QString::fromStdString(error.message()));
    return files;
}

// The pool key that a folder cache document names in its first members ({"version":…,"key":…}),
// read from the head of the file only; none when the head does not have that form.
std::optional<QString> documentKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Only the first 16384 bytes are read, so the key must appear within that head. The pattern
    // requires an integer "version" as the first member and "key" as the second. Group 1 captures
    // the whole JSON string literal, quotes and escapes included.
    const QByteArray head = file.read(16384);
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\s*\{\s*"version"\s*:\s*\d+\s*,\s*"key"\s*:\s*("(?:[^"\\]|\\.)*"))"));
    const auto match = pattern.match(QString::fromUtf8(head));
    if (!match.hasMatch())
        return std::nullopt;
    try {
        // Decoding the literal undoes its escapes: the captured "a\"b" yields a"b. A malformed
        // literal gives none.
        return toQString(parseJson(match.captured(1).toUtf8()));
    } catch (const JsonError &) {
        return std::nullopt;
    }
}

} // namespace

QString AccountStore::_safeAccountId(const QString &text)
{
    QString safe = text;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        const bool kept = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                          (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
        if (!kept)
            c = QLatin1Char('_');
    }
    return safe;
}

QString AccountStore::_cacheFileName(const QString &key)
{
    return _safeAccountId(key).left(maxSafeNameLength) + QLatin1Char('-') +
           sha256Hex(key).left(16) + QStringLiteral(".json");
}

// The older scheme, with no hash and no truncation. It is used only so that saves can delete it
// and loads can fall back to it.
QString AccountStore::_legacyCacheFileName(const QString &key)
{
    return _safeAccountId(key) + QStringLiteral(".json");
}

QString AccountStore::folderCacheDirectory() const
{
    return joinPath(_environment.supportDirectory, QStringLiteral("folder_cache"));
}

QString AccountStore::avatarDirectory() const
{
    return joinPath(_environment.supportDirectory, QStringLiteral("account_avatars"));
}

// A coroutine for the caller's sake, although it awaits nothing.
QCoro::Task<QString> AccountStore::messageBodyCacheDirectory()
{
    co_return joinPath(_environment.supportDirectory, QStringLiteral("message_body_cache"));
}

QCoro::Task<void> AccountStore::saveFolderCache(QString key, QString text)
{
    const QString directory = folderCacheDirectory();
    const QString target = joinPath(directory, _cacheFileName(key));
    const QString legacy = joinPath(directory, _legacyCacheFileName(key));
    try {
        // The paths and the UTF-8 bytes are captured by value, so the worker needs nothing from
        // this object.
        auto work = [directory, target, legacy, bytes = text.toUtf8()] {
            makeDirectories(directory);
            // The new file is written before the legacy one is removed. If the write throws, the
            // old copy stays for loadFolderCache's fallback.
            writeFileAtomically(target, bytes);
            if (legacy != target)
                removeFileIfExists(legacy);
        };
        co_await onWorker(std::move(work));
    } catch (...) {
        logLine(QStringLiteral("zerra: cache write failed: ") +
                describeException(std::current_exception()));
    }
}

// Gives none when neither file exists, or when reading throws (the failure is logged).
QCoro::Task<std::optional<QString>> AccountStore::loadFolderCache(QString key)
{
    const QString directory = folderCacheDirectory();
    const QString current = joinPath(directory, _cacheFileName(key));
    const QString legacy = joinPath(directory, _legacyCacheFileName(key));
    try {
        auto work2 = [current, legacy] {
            // The current name wins; the legacy file is read only when the current one is absent.
            if (auto bytes = readFileIfExists(current))
                return bytes;
            return readFileIfExists(legacy);
        };
        const auto bytes = co_await onWorker(std::move(work2));
        if (!bytes)
            co_return std::nullopt;
        co_return QString::fromUtf8(*bytes);
    } catch (...) {
        logLine(QStringLiteral("zerra: cache read failed: ") +
                describeException(std::current_exception()));
    }
    co_return std::nullopt;
}

// Gives the text of each readable .json file, in listing order. A missing directory gives an empty
// list, and so does a failed listing, through the outer catch.
QCoro::Task<QStringList> AccountStore::loadAllFolderCaches()
{
    const QString directory = folderCacheDirectory();
    try {
        auto work3 = [directory] {
            QStringList texts;
            if (!QFileInfo(directory).isDir())
                return texts;
            for (const auto &file : regularFiles(directory)) {
                // The ".tmp-" test is made on the whole path, not only on the file name.
                if (!file.path.endsWith(QStringLiteral(".json")) ||
                    file.path.contains(QStringLiteral(".tmp-")))
                    continue;
                try {
                    texts.append(QString::fromUtf8(readWholeFile(file.path)));
                } catch (const FileSystemError &) {
                    // Gone or unreadable since the listing: the other pools still load.
                }
            }
            return texts;
        };
        co_return co_await onWorker(std::move(work3));
    } catch (...) {
        logLine(QStringLiteral("zerra: cache catalog read failed: ") +
                describeException(std::current_exception()));
    }
    co_return QStringList();
}

// Removes the folder cache files belonging to keys that start with prefix.
QCoro::Task<void> AccountStore::clearCache(QString prefix)
{
    const QString directory = folderCacheDirectory();
    // The prefix is sanitised the same way as file names, so a name match also catches files of
    // other keys: "a" matches "a_b…" and "a-…".
    const QString safePrefix = _safeAccountId(prefix);
    try {
        auto work4 = [directory, safePrefix, prefix] {
            if (!QFileInfo(directory).isDir())
                return;
            for (const auto &file : regularFiles(directory)) {
                if (!file.fileName.startsWith(safePrefix))
                    continue;
                // Names cannot tell account "a" with mailbox "b_x" from account "a_b": where the
                // document names its pool key, that decides.
                if (const auto key = documentKey(file.path); key && !key->startsWith(prefix))
                    continue;
                // Reached when the head names a key starting with prefix, or names no readable key
                // at all. Files of the second kind are removed on the name match alone.
                removeFileIfExists(file.path);
            }
        };
        co_await onWorker(std::move(work4));
    } catch (...) {
        logLine(QStringLiteral("zerra: cache clear failed: ") +
                describeException(std::current_exception()));
    }
}

// Writes the PNG under a fresh name such as "acc-123.png", then removes the account's other
// avatars, and returns the new path. Worker errors are not caught here, so they reach the caller.
QCoro::Task<QString> AccountStore::saveAccountAvatar(QString accountId, QByteArray png)
{
    const QString directory = avatarDirectory();
    const QString path = joinPath(directory, _safeAccountId(accountId) + QLatin1Char('-') +
                                                 microsecondsNow() + QStringLiteral(".png"));
    auto work5 = [directory, path, png] {
        makeDirectories(directory);
        writeFlushed(path, png);
    };
    co_await onWorker(std::move(work5));
    // The old avatars are removed only after the new one is written, and the new path is passed as
    // the exception so that it survives.
    co_await removeAccountAvatar(accountId, path);
    co_return path;
}

QCoro::Task<void> AccountStore::removeAccountAvatar(QString accountId,
                                                    std::optional<QString> exceptPath)
{
    const QString directory = avatarDirectory();
    // The prefix, its separator and the time stamp exactly: account "a" must not match the
    // portraits of account "a-b".
    const QRegularExpression own(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(_safeAccountId(accountId)) + QStringLiteral(R"(-\d+\.png)")));
    // Compared as absolute paths, so an exceptPath spelled differently still matches the listed
    // file.
    const QString except = exceptPath ? QFileInfo(*exceptPath).absoluteFilePath() : QString();
    try {
        auto work6 = [directory, own, except] {
            // Creating the directory first means an absent directory gives an empty listing rather
            // than a FileSystemError.
            makeDirectories(directory);
            for (const auto &file : regularFiles(directory)) {
                if (!own.match(file.fileName).hasMatch())
                    continue;
                if (!except.isEmpty() && QFileInfo(file.path).absoluteFilePath() == except)
                    continue;
                removeFileIfExists(file.path);
            }
        };
        co_await onWorker(std::move(work6));
    } catch (...) {
        logLine(QStringLiteral("zerra: avatar cleanup failed: ") +
                describeException(std::current_exception()));
    }
}

} // namespace tolvane
