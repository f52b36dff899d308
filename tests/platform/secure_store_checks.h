/*
 * Shared round-trip checks that run any SecureStore through runTask: a missing key, small and
 * large values, text, and removal, all compared byte for byte. bigValue builds the repeatable
 * payloads that the large writes compare against.
 */
#pragma once

// Behaviour every SecureStore backend shares; the memory and the keychain tests both run it.
#include "platform/secure_store.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTask>
#include <QTest>

namespace secure_store_checks {

inline QByteArray bigValue(qsizetype size, char seed)
{
    QByteArray value(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        value[i] = char(seed + i % 61);
    return value;
}

inline void roundTrips(tolvane::SecureStore &store, const QString &key)
{
    using tolvane::SecureStore;
    QCOMPARE(runTask(store.read(key)), std::nullopt);

    const QByteArray small = "a small secret";
    runTask(store.write(key, small));
    QCOMPARE(runTask(store.read(key)), std::optional<QByteArray>(small));

    // Larger than one Credential Manager entry: chunked, and back again.
    for (const qsizetype size :
         {SecureStore::chunkBytes + 1, qsizetype(3 * SecureStore::chunkBytes), qsizetype(9000)}) {
        // The seed follows the size, so each big write differs from the one before and a stale
        // read cannot pass: for 9000, 9000 % 7 is 5, so the seed is 'F'.
        const QByteArray big = bigValue(size, char('A' + size % 7));
        runTask(store.write(key, big));
        QCOMPARE(runTask(store.read(key)), std::optional<QByteArray>(big));
    }
    // Writing a small value after the chunked ones checks that a short value replaces a chunked
    // one and reads back alone.
    runTask(store.write(key, small));
    QCOMPARE(runTask(store.read(key)), std::optional<QByteArray>(small));

    const QString text = QStringLiteral("ünïcode ✉️ ") + QString(3000, QChar(u'é'));
    runTask(store.writeText(key, text));
    QCOMPARE(runTask(store.readText(key)), std::optional<QString>(text));

    runTask(store.remove(key));
    QCOMPARE(runTask(store.read(key)), std::nullopt);
    runTask(store.remove(key)); // removing nothing succeeds
}

} // namespace secure_store_checks
