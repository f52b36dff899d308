#pragma once

#include "base/time.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tolvane {

// The identity of one cached body.
struct MessageBodyCacheKey
{
    QString accountId;
    QString poolKey;
    qint64 uidValidity = 0; // 0 for messages identified by Message-ID
    QString identity;       // "message-id:…", "uid:…" or "sequence:…"

    friend bool operator==(const MessageBodyCacheKey &, const MessageBodyCacheKey &) = default;
};

size_t qHash(const MessageBodyCacheKey &key, size_t seed = 0) noexcept;

// Complete message bodies on the local disk, one file per message, as opaque bytes.
//
// The tree is root/A/M/U/I.eml, where A, M, U and I are SHA-256 digests of the account id, the
// pool key, the UIDVALIDITY and the identity, so a path is computed from a key without any lookup
// and an account or folder generation is cleared by one recursive delete. The cache bounds its
// size (by default 1 GiB in total and 25 MiB a body) and evicts the least recently used files
// first, by modification time, which reads refresh at most every 15 minutes.
//
// Every change of the tree (write, remove, clear, trim) runs in one serial queue; reads are not
// queued. A body file is only ever replaced by renaming a complete ".part-" file onto it; the
// first write of a run lists the tree once and sweeps the ".part-" leftovers of interrupted
// writes. File work runs on worker threads; the bookkeeping stays on the owner's thread.
//
// Destroying the cache is safe while operations run: they keep what they need alive.
class MessageBodyCache
{
public:
    using DirectoryProvider = std::function<QCoro::Task<QString>()>;
    using Clock = std::function<Instant()>;

    struct Settings
    {
        qint64 maxTotalBytes = 1073741824;
        qint64 maxBodyBytes = 26214400;
        // 0.9 of the maximum total, rounded down, unless set.
        qint64 trimTargetBytes = -1;
        std::chrono::microseconds touchInterval = std::chrono::minutes(15);
        Clock clock; // the system clock unless set
        int maxRecentBodies = 96;
    };

    explicit MessageBodyCache(DirectoryProvider directory);
    MessageBodyCache(DirectoryProvider directory, Settings settings);
    ~MessageBodyCache();
    MessageBodyCache(const MessageBodyCache &) = delete;
    MessageBodyCache &operator=(const MessageBodyCache &) = delete;

    // The bodies of the keys that have a readable file. Not queued.
    QCoro::Task<QHash<MessageBodyCacheKey, QByteArray>>
    readMany(std::vector<MessageBodyCacheKey> keys);
    // The most recently used bodies among `keys`, newest first: at most 96 and at most
    // `budgetBytes` in total; a body larger than what is left is skipped. Not queued.
    QCoro::Task<std::vector<std::pair<MessageBodyCacheKey, QByteArray>>>
    readMostRecent(std::vector<MessageBodyCacheKey> keys, qint64 budgetBytes);
    // Stores the bodies in order and completes with the keys written; bodies above the limits are
    // left out. Queued.
    QCoro::Task<QSet<MessageBodyCacheKey>>
    writeMany(std::vector<std::pair<MessageBodyCacheKey, QByteArray>> bodies);
    QCoro::Task<void> remove(MessageBodyCacheKey key);
    // Every body of the account / of one folder generation. Queued.
    QCoro::Task<void> clear(QString accountId);
    QCoro::Task<void> clearMailbox(QString accountId, QString poolKey, qint64 uidValidity);

    // What the index knows (for tests and diagnostics).
    qint64 totalBytes() const;
    qsizetype indexedFiles() const;
    bool isScanned() const;

    // The path components of the tree.
    static QString _hash(const QString &text);
    static QString _namespaceHash(const QString &text);
    static QString _accountComponent(const QString &accountId);
    static QString _mailboxComponent(const QString &poolKey);
    static QString _uidValidityComponent(qint64 uidValidity);
    static QString _identityComponent(const QString &identity);
    // "A/M/U/I.eml" below the root.
    static QString relativePath(const MessageBodyCacheKey &key);

    // The shared state of the cache and its running operations (defined with the code).
    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace tolvane
