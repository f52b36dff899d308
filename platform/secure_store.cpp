/*
 * Splits secret values too large for one backend entry into generation-tagged chunks and joins
 * them back, on top of the three entry operations a subclass supplies. Every public operation
 * first reads the count entry, which decides whether a key is stored plain or chunked; write and
 * remove then clear what the previous layout left behind. MemorySecureStore is a map-backed
 * subclass for tests, with switches that make reads, writes or removals fail.
 */
#include "platform/secure_store.h"

#include "platform/keychain_secure_store.h"

#include <QStringList>

namespace tolvane {

namespace {

QString countKey(const QString &key)
{
    return key + QStringLiteral("#chunks");
}

// For key "acct", generation 'b' and index 2 this gives "acct#b.2".
QString chunkKey(const QString &key, QChar generation, qsizetype index)
{
    return key + QLatin1Char('#') + generation + QLatin1Char('.') + QString::number(index);
}

struct ChunkCount
{
    QChar generation;
    qsizetype count = 0;
};

// "b 3" gives generation b with three chunks; a count below one, a third field, a non-numeric
// count or a generation other than a or b throws.
ChunkCount parseCount(const QString &key, const QByteArray &entry)
{
    const QList<QByteArray> parts = entry.split(' ');
    bool ok = false;
    const qsizetype count = parts.size() == 2 ? parts[1].toLongLong(&ok) : 0;
    if (!ok || count < 1 || (parts[0] != "a" && parts[0] != "b"))
        throw SecureStoreError(QStringLiteral("the chunk count of ") + key +
                               QStringLiteral(" is damaged"));
    return {QChar::fromLatin1(parts[0].at(0)), count};
}

} // namespace

QCoro::Task<std::optional<QByteArray>> SecureStore::read(QString key)
{
    const auto counted = co_await readEntry(countKey(key));
    // No count entry means the plain layout; the plain entry may itself be absent, which reads as
    // none.
    if (!counted)
        co_return co_await readEntry(key);
    const ChunkCount count = parseCount(key, *counted);
    QByteArray value;
    for (qsizetype i = 0; i < count.count; ++i) {
        const auto chunk = co_await readEntry(chunkKey(key, count.generation, i));
        if (!chunk)
            throw SecureStoreError(QStringLiteral("chunk ") + QString::number(i) +
                                   QStringLiteral(" of ") + key + QStringLiteral(" is missing"));
        value += *chunk;
    }
    co_return value;
}

QCoro::Task<void> SecureStore::write(QString key, QByteArray value)
{
    const auto counted = co_await readEntry(countKey(key));
    std::optional<ChunkCount> previous;
    if (counted) {
        try {
            previous = parseCount(key, *counted);
        } catch (const SecureStoreError &) {
            // A damaged count is replaced below; its chunks cannot be found any more.
        }
    }

    // The plain entry is written before the count entry goes, so until then read still follows the
    // old chunks.
    if (value.size() <= chunkBytes) {
        co_await writeEntry(key, value);
        if (counted)
            co_await removeEntry(countKey(key));
    } else {
        // Alternating generations keeps the old chunks intact while the new ones are written: with
        // previous "a 3", a 6000-byte value goes to b.0 and b.1 of 2560 bytes and b.2 of 880, then
        // the count becomes "b 3".
        const QChar generation = previous && previous->generation == QLatin1Char('a')
                                     ? QLatin1Char('b')
                                     : QLatin1Char('a');
        qsizetype count = 0;
        for (qsizetype offset = 0; offset < value.size(); offset += chunkBytes, ++count)
            co_await writeEntry(chunkKey(key, generation, count), value.mid(offset, chunkBytes));
        co_await writeEntry(countKey(key), QByteArray(1, char(generation.unicode())) + ' ' +
                                               QByteArray::number(count));
        // A plain entry from before is dropped only once the count entry already redirects reads.
        co_await removeEntry(key);
    }
    // The value has moved on: the previous chunks are no longer read.
    if (previous)
        for (qsizetype i = 0; i < previous->count; ++i)
            co_await removeEntry(chunkKey(key, previous->generation, i));
}

QCoro::Task<void> SecureStore::remove(QString key)
{
    const auto counted = co_await readEntry(countKey(key));
    // The plain entry and then the count go first, so the value stops being readable before its
    // chunks are deleted; a damaged count leaves its chunks behind.
    co_await removeEntry(key);
    if (!counted)
        co_return;
    co_await removeEntry(countKey(key));
    try {
        const ChunkCount count = parseCount(key, *counted);
        for (qsizetype i = 0; i < count.count; ++i)
            co_await removeEntry(chunkKey(key, count.generation, i));
    } catch (const SecureStoreError &) {
    }
}

QCoro::Task<std::optional<QString>> SecureStore::readText(QString key)
{
    const auto bytes = co_await read(std::move(key));
    if (!bytes)
        co_return std::nullopt;
    co_return QString::fromUtf8(*bytes);
}

QCoro::Task<void> SecureStore::writeText(QString key, QString value)
{
    co_await write(std::move(key), value.toUtf8());
}

std::shared_ptr<SecureStore> SecureStore::shared()
{
    // Created on the first call and shared by every later one.
    static const std::shared_ptr<SecureStore> store =
        std::make_shared<KeychainSecureStore>(QStringLiteral("Tolvane"));
    return store;
}

QCoro::Task<std::optional<QByteArray>> MemorySecureStore::readEntry(QString key)
{
    if (failReads)
        throw SecureStoreError(QStringLiteral("the keychain is locked"));
    const auto it = _entries.find(key);
    if (it == _entries.end())
        co_return std::nullopt;
    co_return std::optional<QByteArray>(it->second); // a copy: QCoro moves from lvalues
}

QCoro::Task<void> MemorySecureStore::writeEntry(QString key, QByteArray value)
{
    // With writesBeforeFailure at 2, two writes pass and the third sets failWrites and throws;
    // from then on removals fail too.
    if (writesBeforeFailure == 0)
        failWrites = true;
    else if (writesBeforeFailure > 0)
        --writesBeforeFailure;
    if (failWrites)
        throw SecureStoreError(QStringLiteral("the keychain refused the write"));
    // Mirrors the per-entry limit, so any entry SecureStore writes above chunkBytes fails here.
    if (value.size() > chunkBytes)
        throw SecureStoreError(QStringLiteral("entry too large"));
    _entries[key] = value;
    co_return;
}

QCoro::Task<void> MemorySecureStore::removeEntry(QString key)
{
    if (failWrites)
        throw SecureStoreError(QStringLiteral("the keychain refused the removal"));
    _entries.erase(key);
    co_return;
}

} // namespace tolvane
