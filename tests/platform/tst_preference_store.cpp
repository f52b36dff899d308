// The preference file: typed values, the in-memory copy, and two processes writing one file.
#include "base/log.h"
#include "platform/preference_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvane;

namespace {

// Returns empty bytes when the file cannot be opened, so a missing file and an empty file compare
// the same.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY returns from this helper only, and the calling test goes on after the call.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestPreferenceStore : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Every test uses the same file name inside one temporary directory, which lives as long as
    // the test object.
    QString path() const { return PreferenceStore::filePathIn(_dir.path()); }

private Q_SLOTS:
    void init()
    {
        QVERIFY(_dir.isValid());
        // init runs before each test, and because _dir is shared, removing the file is what gives
        // every test an empty store. The no-op sink keeps log output away during the test, and
        // cleanup clears it afterwards.
        QFile::remove(path());
        setLogSink([](const QString &) {});
    }
    void cleanup() { setLogSink({}); }

    void typedValuesSurviveARestart()
    {
        {
            PreferenceStore store(path());
            store.setBool(QStringLiteral("b"), true);
            store.setInt(QStringLiteral("i"), 42);
            store.setReal(QStringLiteral("r"), 34.0);
            store.setText(QStringLiteral("t"), QStringLiteral("ünïcode ✉️"));
            store.setTextList(QStringLiteral("l"), {QStringLiteral("a"), QStringLiteral("b")});
        }
        PreferenceStore again(path());
        QCOMPARE(again.boolValue(QStringLiteral("b")), std::optional<bool>(true));
        QCOMPARE(again.intValue(QStringLiteral("i")), std::optional<std::int64_t>(42));
        // A real stays a real on disk even when it has no fraction.
        QCOMPARE(again.intValue(QStringLiteral("r")), std::nullopt);
        QCOMPARE(again.realValue(QStringLiteral("r")), std::optional<double>(34.0));
        QCOMPARE(again.textValue(QStringLiteral("t")),
                 std::optional<QString>(QStringLiteral("ünïcode ✉️")));
        QCOMPARE(again.textListValue(QStringLiteral("l")),
                 std::optional<QStringList>({QStringLiteral("a"), QStringLiteral("b")}));
    }

    void wrongTypesReadAsAbsent()
    {
        PreferenceStore store(path());
        store.setText(QStringLiteral("k"), QStringLiteral("5"));
        QCOMPARE(store.intValue(QStringLiteral("k")), std::nullopt);
        QCOMPARE(store.boolValue(QStringLiteral("k")), std::nullopt);
        QCOMPARE(store.textListValue(QStringLiteral("k")), std::nullopt);
        store.setInt(QStringLiteral("n"), 7);
        // An int reads as a real (7 gives 7.0), but the r check above shows that a real does not
        // read as an int.
        QCOMPARE(store.realValue(QStringLiteral("n")), std::optional<double>(7.0));
        // The array mixes text and a number, so the typed list read refuses it while rawValue
        // still returns it.
        store.setRawValue(QStringLiteral("mixed"), Json::array({"a", 1}));
        QCOMPARE(store.textListValue(QStringLiteral("mixed")), std::nullopt);
        QVERIFY(store.rawValue(QStringLiteral("mixed")).has_value());
    }

    void removeDropsTheKeyFromCopyAndFile()
    {
        PreferenceStore store(path());
        store.setBool(QStringLiteral("gone"), true);
        store.remove(QStringLiteral("gone"));
        QVERIFY(!store.contains(QStringLiteral("gone")));
        // The file bytes are checked as well as contains(), so the key must be gone on disk and
        // not only from the copy.
        QVERIFY(!fileBytes(path()).contains("gone"));
    }

    // Two instances (a window and the background job) hold their own copies. Each write must
    // change only its own key in the file, or the later writer would put back what it loaded.
    void twoInstancesDoNotRevertEachOther()
    {
        PreferenceStore window(path());
        PreferenceStore job(path());
        window.setInt(QStringLiteral("shared"), 1);
        QCOMPARE(job.intValue(QStringLiteral("shared")), std::optional<std::int64_t>(1));
        job.setText(QStringLiteral("status"), QStringLiteral("ran"));
        window.setInt(QStringLiteral("shared"), 2);
        job.setBool(QStringLiteral("other"), true);

        // A third instance, loaded after every write, sees the merged file: each writer's key
        // survived the other's writes.
        PreferenceStore reader(path());
        QCOMPARE(reader.intValue(QStringLiteral("shared")), std::optional<std::int64_t>(2));
        QCOMPARE(reader.textValue(QStringLiteral("status")),
                 std::optional<QString>(QStringLiteral("ran")));
        QCOMPARE(reader.boolValue(QStringLiteral("other")), std::optional<bool>(true));

        // Reads come from the copy until reload.
        QCOMPARE(window.textValue(QStringLiteral("status")), std::nullopt);
        // reload reads the file again, so window now sees the status that job wrote.
        window.reload();
        QCOMPARE(window.textValue(QStringLiteral("status")),
                 std::optional<QString>(QStringLiteral("ran")));
        // job still reads 1 although the file holds 2. Window's later write did not reach job's
        // copy, and job's own writes did not reload it.
        QCOMPARE(job.intValue(QStringLiteral("shared")), std::optional<std::int64_t>(1));
    }

    void anUnreadableFileIsKeptAsideBeforeItIsReplaced()
    {
        // The corrupt bytes are in place before the store opens, so the store starts from a file
        // that it cannot parse.
        writeBytes(path(), "{not json");
        PreferenceStore store(path());
        QVERIFY(!store.contains(QStringLiteral("x")));
        QCOMPARE(fileBytes(path()), QByteArray("{not json")); // reading changes nothing
        // Only this first write moves the unreadable file aside. Exactly one file matching
        // preferences.json.unreadable-* must appear, and it must hold the original bytes
        // unchanged.
        store.setInt(QStringLiteral("x"), 1);
        const QStringList aside =
            QDir(_dir.path()).entryList({QStringLiteral("preferences.json.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(fileBytes(_dir.filePath(aside.first())), QByteArray("{not json"));
        QCOMPARE(PreferenceStore(path()).intValue(QStringLiteral("x")),
                 std::optional<std::int64_t>(1));
        // The aside file is removed here because init clears only the preference file, and later
        // tests share this directory.
        QDir(_dir.path()).remove(aside.first());
    }

    void aDeletedFileIsRebuiltFromTheCopy()
    {
        PreferenceStore store(path());
        store.setInt(QStringLiteral("a"), 1);
        // The file is deleted behind the store's back. The next write must rebuild it from the
        // copy, so a survives alongside b.
        QFile::remove(path());
        store.setInt(QStringLiteral("b"), 2);
        PreferenceStore reader(path());
        QCOMPARE(reader.intValue(QStringLiteral("a")), std::optional<std::int64_t>(1));
        QCOMPARE(reader.intValue(QStringLiteral("b")), std::optional<std::int64_t>(2));
    }

    void aWriteThatCannotReachTheDiskFails()
    {
        // The store is built before the blocking file exists. Then a regular file takes the place
        // of the parent directory, so the write cannot reach the disk.
        PreferenceStore store(_dir.filePath(QStringLiteral("not-a-dir/preferences.json")));
        writeBytes(_dir.filePath(QStringLiteral("not-a-dir")), "a file in the way");
        QVERIFY_THROWS_EXCEPTION(PreferenceStoreError, store.setInt(QStringLiteral("x"), 1));
        // After the write fails, the key is also absent from the copy, so a failed write leaves
        // the in-memory state as it was.
        QVERIFY(!store.contains(QStringLiteral("x")));
        // Removes the blocking file so that later tests, which share the directory, do not find
        // it.
        QFile::remove(_dir.filePath(QStringLiteral("not-a-dir")));
    }
};

QTEST_GUILESS_MAIN(TestPreferenceStore)
#include "tst_preference_store.moc"
