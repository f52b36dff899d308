/*
 * Keeps one JSON snapshot per account mailbox in a directory given by a provider. The coroutines
 * run on the caller's thread and send file work to onWorker. fileNameFor turns the account and
 * mailbox into the file name, so load and save for the same pair always meet at the same path.
 * save reads the stored snapshot, merges it on the calling thread, encodes it and writes the
 * result atomically, while loadAll and removeAccount scan every ".json" file instead. Read and
 * scan failures are logged and become empty results; a save failure is logged and rethrown.
 */
#include "app/services/stores/background_inbox_snapshot_store.h"

#include "base/json.h"
#include "base/log.h"
#include "platform/app_support_directory.h"
#include "platform/atomic_file.h"
#include "platform/worker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace tolvane {

namespace {

// The ".json" regular files directly in `directory`; throws FileSystemError when it cannot be
// listed.
QStringList snapshotFiles(const QString &directory)
{
    QDir dir(directory);
    // A directory that cannot be read throws instead of listing as empty; loadAll and
    // removeAccount test isDir first, so a missing directory never reaches this check from them.
    if (!dir.isReadable())
        throw FileSystemError(QStringLiteral("cannot list ") + directory);
    QStringList paths;
    // Hidden is included so dot-named files count too; the order is left unsorted because loadAll
    // sorts by fetchedAt afterwards and removeAccount does not depend on it.
    const auto entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &info : entries)
        if (info.isFile() && !info.isSymLink() && info.filePath().endsWith(QStringLiteral(".json")))
            paths.append(info.filePath());
    return paths;
}

// The snapshot stored at `path` (its directory is created first); none when there is none or it
// does not decode.
std::optional<BackgroundInboxSnapshot> readSnapshot(const QString &directory, const QString &path)
{
    // In save this runs before the write, so the directory exists by the time writeFileAtomically
    // is called.
    makeDirectories(directory);
    const auto bytes = readFileIfExists(path);
    if (!bytes)
        return std::nullopt;
    // A file that exists but does not decode gives none, exactly like a missing file, so save then
    // overwrites it with the new snapshot alone.
    return BackgroundInboxSnapshot::tryDecode(*bytes);
}

} // namespace

BackgroundInboxSnapshotStore::BackgroundInboxSnapshotStore()
    : BackgroundInboxSnapshotStore(&BackgroundInboxSnapshotStore::_defaultDirectory)
{}

// The provider is called at the start of every operation, not once here, so a directory that
// changes takes effect on the next call.
BackgroundInboxSnapshotStore::BackgroundInboxSnapshotStore(DirectoryProvider directory)
    : _directory(std::move(directory))
{}

QString BackgroundInboxSnapshotStore::_defaultDirectory()
{
    return joinPath(applicationSupportDirectory(), QStringLiteral("background_inbox"));
}

QString BackgroundInboxSnapshotStore::fileNameFor(const QString &accountId,
                                                  const QString &mailboxPath)
{
    // The NUL keeps pairs apart that would join to the same text, e.g. ("a", "bc") and ("ab",
    // "c"). The SHA-256 hex digest is 64 characters, so every name is 64 hex digits plus ".json".
    const QString identity = accountId + QChar(u'\0') + mailboxPath;
    return QString::fromLatin1(
               QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".json");
}

QCoro::Task<std::optional<BackgroundInboxSnapshot>>
BackgroundInboxSnapshotStore::load(QString accountId, QString mailboxPath)
{
    const QString directory = _directory();
    const QString path = joinPath(directory, fileNameFor(accountId, mailboxPath));
    try {
        // The lambda captures copies of the paths, so the worker holds no reference to this store.
        auto work = [directory, path] { return readSnapshot(directory, path); };
        co_return co_await onWorker(std::move(work));
    } catch (...) {
        logLine(QStringLiteral("zerra: background Inbox snapshot read failed: ") +
                describeException(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<void> BackgroundInboxSnapshotStore::save(BackgroundInboxSnapshot snapshot)
{
    const QString directory = _directory();
    const QString path = joinPath(directory, fileNameFor(snapshot.accountId, snapshot.mailboxPath));
    try {
        auto work2 = [directory, path] { return readSnapshot(directory, path); };
        // A read failure here aborts the save before anything is written, so the stored file stays
        // as it was.
        const auto previous = co_await onWorker(std::move(work2));
        // Merging and rendering touch message objects: they stay on this thread.
        const QByteArray text = snapshot.mergePrevious(previous).encode();
        auto work3 = [path, text] { writeFileAtomically(path, text); };
        co_await onWorker(std::move(work3));
    } catch (...) {
        const auto error = std::current_exception();
        logLine(QStringLiteral("zerra: background Inbox snapshot write failed: ") +
                describeException(error));
        // Unlike the other operations, save passes the failure on so the caller knows the snapshot
        // was not stored.
        std::rethrow_exception(error);
    }
}

QCoro::Task<std::vector<BackgroundInboxSnapshot>>
BackgroundInboxSnapshotStore::loadAll(QSet<QString> accountIds)
{
    const QString directory = _directory();
    try {
        auto work4 = [directory, accountIds] {
            std::vector<BackgroundInboxSnapshot> found;
            // A missing directory means no snapshots yet and yields an empty list without an
            // error.
            if (!QFileInfo(directory).isDir())
                return found;
            for (const QString &path : snapshotFiles(directory)) {
                // A file that fails to read is skipped so it does not hide the others; any other
                // exception ends the whole scan in the outer handler.
                try {
                    auto snapshot = BackgroundInboxSnapshot::tryDecode(readWholeFile(path));
                    if (snapshot && accountIds.contains(snapshot->accountId))
                        found.push_back(std::move(*snapshot));
                } catch (const FileSystemError &) {
                }
            }
            return found;
        };
        auto snapshots = co_await onWorker(std::move(work4));
        // Newest fetchedAt first; stable_sort keeps equal times in the unsorted directory order.
        std::stable_sort(snapshots.begin(), snapshots.end(),
                         [](const auto &a, const auto &b) { return a.fetchedAt > b.fetchedAt; });
        co_return snapshots;
    } catch (...) {
        logLine(QStringLiteral("zerra: background Inbox snapshot scan failed: ") +
                describeException(std::current_exception()));
    }
    co_return std::vector<BackgroundInboxSnapshot>();
}

QCoro::Task<void> BackgroundInboxSnapshotStore::removeAccount(QString accountId)
{
    const QString directory = _directory();
    try {
        auto work5 = [directory, accountId] {
            if (!QFileInfo(directory).isDir())
                return;
            for (const QString &path : snapshotFiles(directory)) {
                // The account id from the raw document: a snapshot whose messages no longer
                // decode still belongs to its account and must go with it.
                try {
                    const Json document = parseJson(readWholeFile(path));
                    const Json *id = document.is_object() ? member(document, "accountId") : nullptr;
                    // The stored id is trimmed before comparing but the argument is not, so " a1 "
                    // on disk matches "a1" while a padded argument matches nothing.
                    if (id && id->is_string() && toQString(*id).trimmed() == accountId)
                        removeFileIfExists(path);
                } catch (const JsonError &) {
                } catch (const FileSystemError &) {
                }
            }
        };
        co_await onWorker(std::move(work5));
    } catch (...) {
        logLine(QStringLiteral("zerra: background Inbox snapshot removal failed: ") +
                describeException(std::current_exception()));
    }
}

} // namespace tolvane
