// Folder-cache and portrait files in the support directory: names, atomic replace, prefixes.
#include "store_fixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace tolvane;

namespace {

// Creates the parent directories first so a file can be placed where the store looks; on an open
// failure the QVERIFY leaves the helper and fails the test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Sorted so comparisons do not depend on the order the directory lists its files.
QStringList filesIn(const QString &directory)
{
    QStringList names = QDir(directory).entryList(QDir::Files);
    names.sort();
    return names;
}

// A folder cache document starts with its version and pool key.
QString document(const QString &key, const QString &marker)
{
    // The key goes through the JSON encoder so quotes and other special characters in it stay
    // valid JSON; the marker tells documents apart.
    return QStringLiteral("{\"version\":5,\"key\":%1,\"marker\":\"%2\"}")
        .arg(QString::fromUtf8(dumpJson(toJson(key))), marker);
}

} // namespace

class TestAccountStoreFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fileNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("pattern");
        // Characters such as '|' and '@' become '_', and then follow '-', 16 hex digits and
        // ".json": "ab|@sent" starts "ab__sent-".
        QTest::newRow("plain") << "ab|INBOX"
                               << "ab_INBOX-[0-9a-f]{16}\\.json";
        QTest::newRow("sent") << "ab|@sent"
                              << "ab__sent-[0-9a-f]{16}\\.json";
        // The emoji is two UTF-16 units, so "a|" plus it becomes "a___".
        QTest::newRow("non-BMP is two units")
            << QStringLiteral("a|\U0001F600") << "a___-[0-9a-f]{16}\\.json";
        // A 100-character key is cut to 72 characters before the suffix.
        QTest::newRow("long") << QString(100, QLatin1Char('x')) << "x{72}-[0-9a-f]{16}\\.json";
    }
    void fileNames()
    {
        QFETCH(QString, key);
        QFETCH(QString, pattern);
        const QString name = AccountStore::_cacheFileName(key);
        QVERIFY2(
            QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(name).hasMatch(),
            qPrintable(name));
    }

    void keysThatDifferOnlyInReplacedCharactersGetTheirOwnFiles()
    {
        // The hex suffix keeps "a|b.c" and "a|b_c" apart, while their legacy names, which lack it,
        // are the same.
        QVERIFY(AccountStore::_cacheFileName("a|b.c") != AccountStore::_cacheFileName("a|b_c"));
        QCOMPARE(AccountStore::_legacyCacheFileName("a|b.c"),
                 AccountStore::_legacyCacheFileName("a|b_c"));
        // An id made of hex digits and dashes passes through _safeAccountId unchanged.
        QCOMPARE(AccountStore::_safeAccountId("0f8fad5b-d9cb-469f-a165-70867728950e"),
                 QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    }

    void saveReplacesTheLegacyFileAndLoadPrefersTheCurrentOne()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        const QString key = QStringLiteral("acc|INBOX");
        const QString legacy =
            store.folderCacheDirectory() + "/" + AccountStore::_legacyCacheFileName(key);
        writeFile(legacy, "legacy");
        // With only the legacy file present, load falls back to it.
        QCOMPARE(runTask(store.loadFolderCache(key)), std::optional<QString>("legacy"));
        // The save writes the current file name and deletes the legacy file.
        runTask(store.saveFolderCache(key, QStringLiteral("current ✓")));
        QVERIFY(!QFile::exists(legacy));
        QCOMPARE(runTask(store.loadFolderCache(key)),
                 std::optional<QString>(QStringLiteral("current ✓")));
        QCOMPARE(runTask(store.loadFolderCache(QStringLiteral("acc|Other"))), std::nullopt);
    }

    // A save interrupted before its rename leaves a ".tmp-" file beside the previous cache: the
    // previous content still loads, and the leftover is never taken for a cache.
    void anInterruptedSaveLeavesThePreviousFile()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        const QString key = QStringLiteral("acc|INBOX");
        runTask(store.saveFolderCache(key, QStringLiteral("previous")));
        const QString target =
            store.folderCacheDirectory() + "/" + AccountStore::_cacheFileName(key);
        // A leftover temporary file sits next to the saved cache under the target name plus
        // ".tmp-".
        writeFile(target + ".tmp-4242-1700000000000000", "half writ");
        QCOMPARE(runTask(store.loadFolderCache(key)), std::optional<QString>("previous"));
        QCOMPARE(runTask(store.loadAllFolderCaches()), QStringList({"previous"}));
        // The leftover does not stop a later save from replacing the cache.
        runTask(store.saveFolderCache(key, QStringLiteral("next")));
        QCOMPARE(runTask(store.loadFolderCache(key)), std::optional<QString>("next"));
    }

    void loadAllReturnsCurrentAndLegacyFiles()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        QVERIFY(runTask(store.loadAllFolderCaches()).isEmpty());
        runTask(store.saveFolderCache(QStringLiteral("a|INBOX"), QStringLiteral("one")));
        writeFile(store.folderCacheDirectory() + "/" + AccountStore::_legacyCacheFileName("a|Sent"),
                  "two");
        // A file that does not follow the cache naming is not returned.
        writeFile(store.folderCacheDirectory() + "/notes.txt", "not a cache");
        QStringList all = runTask(store.loadAllFolderCaches());
        // Sorted because loadAllFolderCaches gives no defined order.
        all.sort();
        QCOMPARE(all, QStringList({"one", "two"}));
    }

    void aFailedSaveIsLoggedNotThrown()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        // A regular file sits where the cache directory should be, so the write cannot succeed.
        writeFile(store.folderCacheDirectory(), "a file where the directory should be");
        runTask(store.saveFolderCache(QStringLiteral("a|INBOX"), QStringLiteral("x")));
        QVERIFY(f.logged(QStringLiteral("zerra: cache write failed: ")));
    }

    void clearCacheRemovesOnlyThatAccountsFiles()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        const QString a = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
        const QString b = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
        runTask(store.saveFolderCache(a + "|INBOX", document(a + "|INBOX", "a")));
        runTask(store.saveFolderCache(b + "|INBOX", document(b + "|INBOX", "b")));
        writeFile(store.folderCacheDirectory() + "/" +
                      AccountStore::_legacyCacheFileName(a + "|Sent"),
                  "old");
        // The "a|" prefix removes both a's current file and its legacy file, leaving only b's
        // document.
        runTask(store.clearCache(a + "|"));
        QStringList left = runTask(store.loadAllFolderCaches());
        QCOMPARE(left, QStringList({document(b + "|INBOX", "b")}));
        // A prefix that matches nothing returns without error.
        runTask(store.clearCache(QStringLiteral("nobody|")));
    }

    // Ids are file-name prefixes: "a" followed by its separator is also how the files of an
    // account "a_b" begin. The document's own pool key decides.
    void clearCacheDoesNotTouchAnAccountWhoseIdExtendsThePrefix()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        runTask(store.saveFolderCache("a|INBOX", document("a|INBOX", "a")));
        // This key belongs to account "a", but its file name starts the same way as the files of
        // account "a_b".
        runTask(store.saveFolderCache("a|b_INBOX", document("a|b_INBOX", "a2")));
        runTask(store.saveFolderCache("a_b|INBOX", document("a_b|INBOX", "ab")));
        runTask(store.clearCache("a|"));
        QCOMPARE(runTask(store.loadAllFolderCaches()), QStringList({document("a_b|INBOX", "ab")}));
    }

    void portraitsReplaceTheirPredecessorOnly()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        // The id "a-b" starts with "a-", the same start as a's portrait files.
        const QString other = runTask(store.saveAccountAvatar(QStringLiteral("a-b"), "other"));
        const QString first = runTask(store.saveAccountAvatar(QStringLiteral("a"), "first"));
        const QString second = runTask(store.saveAccountAvatar(QStringLiteral("a"), "second"));
        // Each save picks a new file name and deletes only that account's previous portrait.
        QVERIFY(first != second);
        QVERIFY(!QFile::exists(first));
        QVERIFY(QFile::exists(second));
        QVERIFY(QFile::exists(other));
        QVERIFY(QRegularExpression("/account_avatars/a-\\d+\\.png$").match(second).hasMatch());
        runTask(store.removeAccountAvatar(QStringLiteral("a")));
        QCOMPARE(filesIn(store.avatarDirectory()), QStringList({QFileInfo(other).fileName()}));
    }

    void theBodyCacheDirectoryIsNamedNotCreated()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        const QString directory = runTask(store.messageBodyCacheDirectory());
        QCOMPARE(directory, f.dir.path() + "/message_body_cache");
        // The path is under the support directory, and asking for it does not create the
        // directory.
        QVERIFY(!QFileInfo::exists(directory));
    }
};

QTEST_GUILESS_MAIN(TestAccountStoreFiles)
#include "tst_account_store_files.moc"
