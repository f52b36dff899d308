// The chunked layout of the secure store, on the in-memory backend that the other tests use.
#include "platform/secure_store.h"
#include "secure_store_checks.h"

#include <QCoro/QCoroTask>
#include <QTest>

using namespace tolvane;
using secure_store_checks::bigValue;

class TestSecureStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrips()
    {
        MemorySecureStore store;
        secure_store_checks::roundTrips(store, QStringLiteral("zerra.accounts.v1"));
        QStringList left; // nothing may be left behind
        for (const auto &entry : store.entries())
            left.append(entry.first);
        QCOMPARE(left, QStringList());
    }

    void largeValuesAreChunkedUnderTheEntryLimit()
    {
        MemorySecureStore store;
        const QString key = QStringLiteral("k");
        runTask(store.write(key, "small"));
        runTask(store.write(key, bigValue(6000, 'a')));
        QCOMPARE(store.entries().count(key), 0u); // the plain entry went
        QCOMPARE(store.entries().at(QStringLiteral("k#chunks")), QByteArray("a 3"));
        for (const auto &[name, value] : store.entries())
            QVERIFY2(value.size() <= SecureStore::chunkBytes, qPrintable(name));

        // The next chunked value takes the other generation and removes the first one's chunks.
        runTask(store.write(key, bigValue(2600, 'b')));
        QCOMPARE(store.entries().at(QStringLiteral("k#chunks")), QByteArray("b 2"));
        QCOMPARE(store.entries().size(), 3u);
        QCOMPARE(runTask(store.read(key)), std::optional<QByteArray>(bigValue(2600, 'b')));
    }

    // A save interrupted part way (the keychain refuses, the program stops) must leave the
    // previous value readable: the count entry is written last and decides.
    void anInterruptedWriteKeepsThePreviousValue()
    {
        MemorySecureStore store;
        const QString key = QStringLiteral("k");
        const QByteArray before = bigValue(6000, 'a');
        runTask(store.write(key, before));
        store.writesBeforeFailure = 2; // two of the new chunks, then failure
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, runTask(store.write(key, bigValue(8000, 'z'))));
        store.failWrites = false;
        store.writesBeforeFailure = -1;
        QCOMPARE(runTask(store.read(key)), std::optional<QByteArray>(before));

        runTask(store.write(key, bigValue(8000, 'z')));
        QCOMPARE(runTask(store.read(key)), std::optional<QByteArray>(bigValue(8000, 'z')));
    }

    void aMissingChunkIsAFailureNotAnAbsentValue()
    {
        MemorySecureStore store;
        runTask(store.write(QStringLiteral("k"), bigValue(6000, 'a')));
        // Drop one chunk behind the store's back.
        auto &entries = const_cast<std::map<QString, QByteArray> &>(store.entries());
        entries.erase(QStringLiteral("k#a.1"));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, runTask(store.read(QStringLiteral("k"))));
    }

    void aLockedStoreFailsReads()
    {
        MemorySecureStore store;
        store.failReads = true;
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, runTask(store.read(QStringLiteral("k"))));
    }
};

QTEST_GUILESS_MAIN(TestSecureStore)
#include "tst_secure_store.moc"
