/*
 * Keeps complete message bodies as files under a root directory that is asked for once from a
 * provider, with an in-memory index from full path to size and modification time plus their
 * running total. Writes, removals, clears and deferred trims run one at a time through the State's
 * `operations` queue, while reads run directly and count themselves in `readers` so that a trim
 * skips a file being read. The index is filled by one scan of the tree, which only the first
 * queued write starts; before that, reads refresh file times but nothing is indexed or trimmed.
 * Trimming deletes the least recently modified files, and all file work runs on worker threads
 * through onWorker.
 */
#include "app/services/stores/message_body_cache.h"

#include "base/async.h"
#include "base/log.h"
#include "base/serial_queue.h"
#include "platform/atomic_file.h"
#include "platform/worker.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tolvane {

namespace {

// The loop stops at size 1, so "/cache//" becomes "/cache" but a lone "/" is kept; joined paths
// then carry a single separator.
QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// One body file found by scanTree, with its path spelled from the same root string that fileFor
// uses.
struct ScannedFile
{
    QString path;
    qint64 size;
    Instant modified;
};

// Lists the tree below `root` without following links; deletes ".part-" leftovers on the way.
// Throws FileSystemError when the listing itself fails.
std::vector<ScannedFile> scanTree(const QString &root)
{
    // The root is made before listing, so a fresh cache lists an empty tree instead of failing on
    // a missing directory.
    makeDirectories(root);
    const std::string rootNative = nativePath(root).string();
    std::vector<ScannedFile> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        nativePath(root), std::filesystem::directory_options::none, error);
    const std::filesystem::recursive_directory_iterator end;
    // An error from the iterator itself ends the loop and is thrown below; an error on a single
    // entry only skips that entry.
    for (; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        // symlink_status does not follow links, so a link is skipped rather than counted or
        // descended into.
        const auto status = it->symlink_status(entryError);
        if (entryError || std::filesystem::is_directory(status) ||
            std::filesystem::is_symlink(status))
            continue;
        const std::string native = it->path().string();
        // The path is rebuilt as `root` plus the native suffix below the native root, so scanned
        // keys match index keys made later from the same root string; std::min keeps substr in
        // range.
        const QString path = root + QFile::decodeName(QByteArray::fromStdString(
                                        native.substr(std::min(native.size(), rootNative.size()))));
        const std::string name = it->path().filename().string();
        // Temporaries from writeUnlocked carry ".part-" in their name; one still present at scan
        // time belongs to a write that was cut short, so it is deleted.
        if (name.find(".part-") != std::string::npos) {
            removeFileQuietly(path);
            continue;
        }
        // Only regular ".eml" files are indexed; other files stay on disk and do not count toward
        // the total.
        if (!path.endsWith(QStringLiteral(".eml")) || !std::filesystem::is_regular_file(status))
            continue;
        const auto size = std::filesystem::file_size(it->path(), entryError);
        if (entryError)
            continue;
        const auto time = std::filesystem::last_write_time(it->path(), entryError);
        if (entryError)
            continue;
        files.push_back({path, qint64(size), fromFileTime(time)});
    }
    if (error)
        throw FileSystemError(QStringLiteral("cannot list ") + root + QStringLiteral(": ") +
                              QString::fromStdString(error.message()));
    return files;
}

// The bytes read and the modification time the file has after the read, which is either refreshed
// or unchanged.
struct ReadResult
{
    QByteArray bytes;
    Instant time;
};

// One existing file in readMostRecent; `index` points into its `paths` and `distinct` lists.
struct Metadata
{
    std::size_t index;
    qint64 size;
    Instant modified;
};

} // namespace

// Shared through shared_ptr by the cache and every running operation, which is why operations may
// outlive the cache object.
struct MessageBodyCache::State
{
    struct BodyEntry
    {
        qint64 size = 0;
        Instant modified;

        // Keeps the size and takes the new time, for a read that refreshed the file.
        BodyEntry touched(Instant time) const { return {size, time}; }
    };

    DirectoryProvider provider;
    Settings settings;

    // The provider's answer, pending or finished; callers that arrive while it is pending await
    // the same result.
    std::optional<Completion<QString>> root;
    QString rootPath; // set once the provider answered
    // Full file path to entry; `total` is the sum of entry sizes and is kept in step only by
    // record, forgetPath and forgetPrefix.
    QHash<QString, BodyEntry> index;
    qint64 total = 0;
    // Reads in progress per path; trimUnlocked leaves these files alone.
    QHash<QString, int> readers;
    bool scanned = false;
    // True while the worker scan runs, so reads finishing meanwhile still enter the index.
    bool scanning = false;
    bool trimScheduled = false;
    SerialQueue operations;
    // Part of temporary names, so two writes in one process with the same clock value still get
    // different files.
    quint64 temporaryCounter = 0;

    Instant clockNow() const { return settings.clock ? settings.clock() : now(); }

    // Replacing subtracts the old size first: writing 100 bytes and then 40 to one path leaves 40
    // in the total, not 140.
    void record(const QString &path, qint64 size, Instant modified)
    {
        const auto it = index.find(path);
        if (it != index.end()) {
            total -= it->size;
            *it = {size, modified};
        } else {
            index.insert(path, {size, modified});
        }
        total += size;
    }

    void forgetPath(const QString &path)
    {
        const auto it = index.find(path);
        if (it == index.end())
            return;
        total -= it->size;
        index.erase(it);
    }

    // Callers pass a prefix ending in "/", so clearing ".../ab" leaves ".../abc/..." in the index.
    void forgetPrefix(const QString &prefix)
    {
        for (auto it = index.begin(); it != index.end();) {
            if (it.key().startsWith(prefix)) {
                total -= it->size;
                it = index.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Called from inside queued operations, so no other change of the tree runs at the same time.
    void deleteFileUnlocked(const QString &path)
    {
        removeFileQuietly(path);
        forgetPath(path);
    }

    // Nothing happens until the total exceeds maxTotalBytes; then files go oldest first until it
    // is at or below trimTargetBytes. With maximum 1000, target 900 and total 1050, files are
    // deleted until the total is 900 or less. The sort works on a copy because deleting from the
    // hash invalidates iteration, and equal times are ordered by path.
    void trimUnlocked(const std::optional<QString> &protectedPath)
    {
        if (total <= settings.maxTotalBytes)
            return;
        std::vector<std::pair<QString, BodyEntry>> entries;
        entries.reserve(std::size_t(index.size()));
        for (auto it = index.cbegin(); it != index.cend(); ++it)
            entries.emplace_back(it.key(), it.value());
        std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
            return a.second.modified != b.second.modified ? a.second.modified < b.second.modified
                                                          : a.first < b.first;
        });
        for (const auto &[path, entry] : entries) {
            if (total <= settings.trimTargetBytes)
                break;
            // The last body of the same write batch is kept, so a batch never evicts its own
            // newest file.
            if (protectedPath && path == *protectedPath)
                continue;
            if (readers.contains(path))
                continue;
            const auto current = index.constFind(path);
            if (current == index.cend() || current->modified != entry.modified)
                continue; // gone, or a read refreshed it since the copy was taken
            deleteFileUnlocked(path);
        }
    }

    // Queues one trim unless one waits already.
    static void scheduleTrim(const std::shared_ptr<State> &state)
    {
        if (state->trimScheduled)
            return;
        state->trimScheduled = true;
        spawn(state->operations.enqueue([state]() -> QCoro::Task<void> {
            try {
                if (state->scanned)
                    state->trimUnlocked(std::nullopt);
            } catch (...) {
                state->trimScheduled = false;
                throw;
            }
            state->trimScheduled = false;
            co_return;
        }),
              QStringLiteral("body cache trim"));
    }
};

namespace {

using State = MessageBodyCache::State;

QCoro::Task<QString> rootOf(std::shared_ptr<State> state)
{
    // Once the provider has answered, later calls return the stored path without awaiting
    // anything.
    if (!state->rootPath.isEmpty())
        co_return QString(state->rootPath); // a copy: QCoro moves from lvalues
    if (!state->root) {
        Completion<QString> done;
        // The completion is stored before the first await, so a second caller arriving meanwhile
        // waits on it instead of asking the provider again.
        state->root = done;
        try {
            const QString path = withoutTrailingSlash(co_await state->provider());
            state->rootPath = path;
            done.complete(path);
        } catch (...) {
            // Asked once: later operations fail the same way.
            done.fail(std::current_exception());
        }
    }
    co_return co_await state->root->result();
}

QCoro::Task<QString> fileFor(std::shared_ptr<State> state, MessageBodyCacheKey key)
{
    const QString root = co_await rootOf(state);
    co_return root + QLatin1Char('/') + MessageBodyCache::relativePath(key);
}

// The index is reset before scanning, and `scanned` stays false when the listing throws, so the
// next write scans again from a clean index.
QCoro::Task<void> ensureScanned(std::shared_ptr<State> state)
{
    if (state->scanned)
        co_return;
    const QString root = co_await rootOf(state);
    state->index.clear();
    state->total = 0;
    state->scanning = true;
    std::vector<ScannedFile> files;
    try {
        auto work = [root] { return scanTree(root); };
        files = co_await onWorker(std::move(work));
    } catch (...) {
        state->scanning = false;
        throw;
    }
    // record replaces entries that reads added during the scan, so such a file is not counted
    // twice.
    for (const auto &file : files)
        state->record(file.path, file.size, file.modified);
    state->scanned = true;
    state->scanning = false;
    // Trimming with nothing protected brings an oversized tree back under its bounds as soon as it
    // is known.
    state->trimUnlocked(std::nullopt);
}

// The body is written and flushed to target + ".part-" + pid + "-" + clock count + "-" + counter,
// renamed onto the target, and stamped with `time`, so the file time equals the time put in the
// index. A failure removes the temporary and propagates without touching the index.
QCoro::Task<QString> writeUnlocked(std::shared_ptr<State> state, MessageBodyCacheKey key,
                                   QByteArray bytes)
{
    const QString target = co_await fileFor(state, key);
    const Instant time = state->clockNow();
    const QString temp = target + QStringLiteral(".part-") +
                         QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-') +
                         QString::number(time.time_since_epoch().count()) + QLatin1Char('-') +
                         QString::number(++state->temporaryCounter);
    const qint64 size = bytes.size();
    auto work2 = [target, temp, time, bytes = std::move(bytes)] {
        // The A/M/U directories exist only once a body needs them.
        makeDirectories(target.left(target.lastIndexOf(QLatin1Char('/'))));
        try {
            writeFlushed(temp, bytes);
            replaceFile(temp, target);
            setModificationTime(target, time);
        } catch (...) {
            removeFileQuietly(temp);
            throw;
        }
        removeFileQuietly(temp);
    };
    co_await onWorker(std::move(work2));
    // Recorded only after the worker finished without throwing.
    state->record(target, size, time);
    co_return target;
}

// The reader count is held across the worker await so a queued trim cannot delete the file
// mid-read. The file time is set to now only when its age is at or above touchInterval or
// negative: with 15 minutes, a file written 10 minutes ago keeps its time and one written 20
// minutes ago gets now. A FileSystemError yields none and drops the path from the index; any other
// exception is rethrown after the bookkeeping.
QCoro::Task<std::optional<QByteArray>> readUnlocked(std::shared_ptr<State> state,
                                                    MessageBodyCacheKey key)
{
    const QString path = co_await fileFor(state, key);
    ++state->readers[path];
    std::optional<QByteArray> result;
    std::exception_ptr failure;
    try {
        const Instant time = state->clockNow();
        const auto touch = state->settings.touchInterval;
        auto work3 = [path, time, touch] {
            ReadResult r;
            r.bytes = readWholeFile(path);
            const Instant modified = modificationTime(path);
            const auto age = time - modified;
            if (age < std::chrono::microseconds(0) || age >= touch) {
                setModificationTime(path, time);
                r.time = time;
            } else {
                r.time = modified;
            }
            return r;
        };
        ReadResult read = co_await onWorker(std::move(work3));
        // Before the scan has started the index stays empty, since a partial total would trigger
        // wrong trims.
        if (state->scanned || state->scanning) {
            const auto it = state->index.find(path);
            if (it != state->index.end())
                *it = it->touched(read.time);
            else
                state->record(path, read.bytes.size(), read.time);
        }
        result = std::move(read.bytes);
    } catch (const FileSystemError &) {
        if (state->scanned || state->scanning)
            state->forgetPath(path);
    } catch (...) {
        failure = std::current_exception();
    }
    // The count is erased at zero so `readers` holds only paths with reads in progress.
    if (const auto it = state->readers.find(path); it != state->readers.end() && --*it <= 0)
        state->readers.erase(it);
    // Reads are not queued, so an oversized total is handed to a queued trim instead of trimming
    // here.
    if (state->scanned && state->total > state->settings.maxTotalBytes)
        State::scheduleTrim(state);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Errors of the recursive delete are ignored and the index entries below the directory are dropped
// in either case.
QCoro::Task<void> clearDirectory(std::shared_ptr<State> state, QString relative)
{
    const QString root = co_await rootOf(state);
    const QString directory = root + QLatin1Char('/') + relative;
    auto work4 = [directory] {
        std::error_code ignored;
        std::filesystem::remove_all(nativePath(directory), ignored);
    };
    co_await onWorker(std::move(work4));
    state->forgetPrefix(directory + QLatin1Char('/'));
}

} // namespace

// Combines all four fields that operator== compares.
size_t qHash(const MessageBodyCacheKey &key, size_t seed) noexcept
{
    return qHashMulti(seed, key.accountId, key.poolKey, key.uidValidity, key.identity);
}

MessageBodyCache::MessageBodyCache(DirectoryProvider directory)
    : MessageBodyCache(std::move(directory), Settings())
{}

MessageBodyCache::MessageBodyCache(DirectoryProvider directory, Settings settings)
    : _state(std::make_shared<State>())
{
    _state->provider = std::move(directory);
    // A negative target means unset: with the default maximum 1073741824 it becomes 966367641, 0.9
    // times the maximum with the fraction dropped.
    if (settings.trimTargetBytes < 0)
        settings.trimTargetBytes = qint64(double(settings.maxTotalBytes) * 0.9);
    _state->settings = std::move(settings);
}

MessageBodyCache::~MessageBodyCache() = default;

// Lowercase hex of the SHA-256 of the UTF-8 text, 64 characters.
QString MessageBodyCache::_hash(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString MessageBodyCache::_namespaceHash(const QString &text)
{
    return _hash(text).left(16);
}

// Each component hashes a label, a NUL and the value, so equal text in different roles yields
// different directory names; directories use the first 16 hex characters and the file name all 64.
QString MessageBodyCache::_accountComponent(const QString &accountId)
{
    return _namespaceHash(QStringLiteral("account") + QChar(u'\0') + accountId);
}

QString MessageBodyCache::_mailboxComponent(const QString &poolKey)
{
    return _namespaceHash(QStringLiteral("mailbox") + QChar(u'\0') + poolKey);
}

QString MessageBodyCache::_uidValidityComponent(qint64 uidValidity)
{
    return _namespaceHash(QStringLiteral("uid-validity") + QChar(u'\0') +
                          QString::number(uidValidity));
}

QString MessageBodyCache::_identityComponent(const QString &identity)
{
    return _hash(QStringLiteral("message") + QChar(u'\0') + identity);
}

QString MessageBodyCache::relativePath(const MessageBodyCacheKey &key)
{
    return _accountComponent(key.accountId) + QLatin1Char('/') + _mailboxComponent(key.poolKey) +
           QLatin1Char('/') + _uidValidityComponent(key.uidValidity) + QLatin1Char('/') +
           _identityComponent(key.identity) + QStringLiteral(".eml");
}

// Keys are read one after another; a key without a readable file is absent from the result, and a
// repeated key is read again but stored once.
QCoro::Task<QHash<MessageBodyCacheKey, QByteArray>>
MessageBodyCache::readMany(std::vector<MessageBodyCacheKey> keys)
{
    const auto state = _state;
    QHash<MessageBodyCacheKey, QByteArray> result;
    for (const auto &key : keys)
        if (auto bytes = co_await readUnlocked(state, key))
            result.insert(key, std::move(*bytes));
    co_return result;
}

QCoro::Task<std::vector<std::pair<MessageBodyCacheKey, QByteArray>>>
MessageBodyCache::readMostRecent(std::vector<MessageBodyCacheKey> keys, qint64 budgetBytes)
{
    const auto state = _state;
    std::vector<std::pair<MessageBodyCacheKey, QByteArray>> result;
    if (budgetBytes < 1)
        co_return result;

    // Later duplicates are dropped, so each file is read at most once.
    std::vector<MessageBodyCacheKey> distinct;
    QSet<MessageBodyCacheKey> seen;
    for (auto &key : keys)
        if (!seen.contains(key)) {
            seen.insert(key);
            distinct.push_back(std::move(key));
        }
    const QString root = co_await rootOf(state);
    QStringList paths;
    for (const auto &key : distinct)
        paths.append(root + QLatin1Char('/') + relativePath(key));

    auto work5 = [paths] {
        std::vector<Metadata> found;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            std::error_code error;
            const auto path = nativePath(paths[i]);
            if (!std::filesystem::is_regular_file(path, error) || error)
                continue;
            const auto size = std::filesystem::file_size(path, error);
            if (error)
                continue;
            const auto time = std::filesystem::last_write_time(path, error);
            if (error)
                continue;
            found.push_back({std::size_t(i), qint64(size), fromFileTime(time)});
        }
        return found;
    };
    auto metadata = co_await onWorker(std::move(work5));
    // Newest modification first; stable_sort keeps the callers' key order among equal times.
    std::stable_sort(metadata.begin(), metadata.end(),
                     [](const Metadata &a, const Metadata &b) { return a.modified > b.modified; });

    // A body larger than what is left is skipped and the loop goes on, so smaller older bodies can
    // still fill the budget: with 100 bytes and sizes 80, 30 and 15 in that order, the 80- and
    // 15-byte bodies are returned.
    qint64 remaining = budgetBytes;
    for (const auto &file : metadata) {
        if (qsizetype(result.size()) >= state->settings.maxRecentBodies)
            break;
        if (file.size > remaining)
            continue;
        const auto &key = distinct[file.index];
        auto bytes = co_await readUnlocked(state, key);
        // The size is checked again after reading, since the file may have changed after its
        // metadata was taken.
        if (!bytes || bytes->size() > remaining)
            continue;
        remaining -= bytes->size();
        result.emplace_back(key, std::move(*bytes));
    }
    co_return result;
}

// The queued operations. Named types rather than closures: a closure made inside a function of
// this file has no linkage, which the queue's coroutine frames cannot hold without a warning.
namespace body_cache_operations {

struct Write
{
    std::shared_ptr<State> state;
    std::vector<std::pair<MessageBodyCacheKey, QByteArray>> bodies;

    // Scans first, leaves out bodies above maxBodyBytes or maxTotalBytes, and trims once at the
    // end with the last written path protected. A failing write stops the batch and propagates;
    // bodies written before it stay indexed and the trim is not run.
    QCoro::Task<QSet<MessageBodyCacheKey>> operator()()
    {
        co_await ensureScanned(state);
        QSet<MessageBodyCacheKey> written;
        std::optional<QString> lastWritten;
        for (auto &[key, bytes] : bodies) {
            const qint64 size = bytes.size();
            if (size > state->settings.maxBodyBytes || size > state->settings.maxTotalBytes)
                continue;
            lastWritten = co_await writeUnlocked(state, key, std::move(bytes));
            written.insert(key);
        }
        state->trimUnlocked(lastWritten);
        co_return written;
    }
};

struct Remove
{
    std::shared_ptr<State> state;
    MessageBodyCacheKey key;

    // Runs without a scan; forgetPath does nothing for a path not in the index.
    QCoro::Task<void> operator()()
    {
        const QString path = co_await fileFor(state, key);
        state->deleteFileUnlocked(path);
    }
};

struct ClearDirectory
{
    std::shared_ptr<State> state;
    QString relative;

    QCoro::Task<void> operator()() { return clearDirectory(state, relative); }
};

} // namespace body_cache_operations

// Each of these returns the queue's task, so the operation runs only after every change queued
// before it.
QCoro::Task<QSet<MessageBodyCacheKey>>
MessageBodyCache::writeMany(std::vector<std::pair<MessageBodyCacheKey, QByteArray>> bodies)
{
    return _state->operations.enqueue(body_cache_operations::Write{_state, std::move(bodies)});
}

QCoro::Task<void> MessageBodyCache::remove(MessageBodyCacheKey key)
{
    return _state->operations.enqueue(body_cache_operations::Remove{_state, std::move(key)});
}

QCoro::Task<void> MessageBodyCache::clear(QString accountId)
{
    // The account's A directory holds all of its bodies.
    return _state->operations.enqueue(
        body_cache_operations::ClearDirectory{_state, _accountComponent(accountId)});
}

QCoro::Task<void> MessageBodyCache::clearMailbox(QString accountId, QString poolKey,
                                                 qint64 uidValidity)
{
    // Clears A/M/U, one folder generation; other UIDVALIDITY values of the same folder remain.
    return _state->operations.enqueue(body_cache_operations::ClearDirectory{
        _state, _accountComponent(accountId) + QLatin1Char('/') + _mailboxComponent(poolKey) +
                    QLatin1Char('/') + _uidValidityComponent(uidValidity)});
}

// These reflect the index, which stays empty until the first write has scanned the tree.
qint64 MessageBodyCache::totalBytes() const
{
    return _state->total;
}

qsizetype MessageBodyCache::indexedFiles() const
{
    return _state->index.size();
}

bool MessageBodyCache::isScanned() const
{
    return _state->scanned;
}

} // namespace tolvane
