// The drafts and outbox file: its JSON form, tolerant loading, chained saves and crash safety.
#include "app/services/stores/compose_persistence.h"
#include "base/log.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvane;

namespace {

// The text must parse, since the optional is dereferenced without a check.
Instant at(const char *iso)
{
    return *fromIso8601(QString::fromLatin1(iso));
}

// Only id, subject and updatedAt vary; the remaining fields stay unset, and the saved form writes
// them as empty strings and an empty list.
SavedDraft draft(const QString &id, const char *updated,
                 const QString &subject = QStringLiteral("s"))
{
    SavedDraft d;
    d.id = id;
    d.accountId = QStringLiteral("acc");
    d.subject = subject;
    d.updatedAt = at(updated);
    return d;
}

// Raw MIME, sender and creation time are fixed, so only id, send time and state differ between
// records.
QueuedOutgoingMessage queued(const QString &id, const char *sendAt,
                             OutgoingState state = OutgoingState::waiting)
{
    QueuedOutgoingMessage m;
    m.id = id;
    m.accountId = QStringLiteral("acc");
    m.rawMime = QStringLiteral("Subject: hi\r\n\r\nbody");
    m.fromEmail = QStringLiteral("me@example.org");
    m.createdAt = at("2024-05-01T09:00:00Z");
    m.sendAt = at(sendAt);
    m.state = state;
    return m;
}

// Yields empty bytes when the file cannot be opened, so a missing file compares equal to an empty
// one.
QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// On failure, QVERIFY returns only from this helper; the calling test records the failure and
// carries on.
void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestComposePersistence : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Filled through the log sink installed in init, so tests can tell whether a load logged
    // anything.
    QStringList _logs;
    // The "sub" directory is not created by init, so a save into an empty directory must create
    // it.
    QString path() const { return _dir.path() + QStringLiteral("/sub/tolvane-compose-v1.json"); }

private Q_SLOTS:
    // Deletes and recreates the temporary directory so every test function and data row starts
    // without a compose file or leftovers.
    void init()
    {
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
        _logs.clear();
        setLogSink([this](const QString &line) { _logs.append(line); });
    }
    void cleanup() { setLogSink({}); }

    // Whole seconds gain ".000", six fractional digits stay six, and ".120" stays three digits
    // rather than being padded to six.
    void timesKeepMillisecondsAndMicrosecondsOnlyWhenThere()
    {
        QCOMPARE(composeTimeText(at("2024-05-01T09:30:00Z")),
                 QStringLiteral("2024-05-01T09:30:00.000Z"));
        QCOMPARE(composeTimeText(at("2024-05-01T09:30:00.123456Z")),
                 QStringLiteral("2024-05-01T09:30:00.123456Z"));
        QCOMPARE(composeTimeText(at("2024-05-01T09:30:00.120Z")),
                 QStringLiteral("2024-05-01T09:30:00.120Z"));
    }

    // The expected text fixes key order and compact spacing. lastError appears only on the record
    // that has one, unset draft fields are written as empty strings or [], and every time has
    // milliseconds.
    void theDocumentHasItsKeysInOrder()
    {
        ComposePersistence persistence(path());
        QueuedOutgoingMessage failed = queued("o1", "2024-05-01T10:00:00Z", OutgoingState::failed);
        failed.lastError = QStringLiteral("Connection refused");
        runTask(persistence.save({draft("d1", "2024-05-01T09:30:00Z")},
                                 {failed, queued("o2", "2024-05-01T11:00:00Z")}));
        QCOMPARE(
            read(path()),
            QByteArray(
                "{\"version\":1,\"drafts\":[{\"id\":\"d1\",\"accountId\":\"acc\",\"to\":\"\","
                "\"cc\":\"\",\"bcc\":\"\",\"subject\":\"s\",\"body\":\"\",\"attachmentPaths\":[],"
                "\"updatedAt\":\"2024-05-01T09:30:00.000Z\"}],\"outbox\":[{\"id\":\"o1\","
                "\"accountId\":\"acc\",\"rawMime\":\"Subject: hi\\r\\n\\r\\nbody\",\"fromEmail\":"
                "\"me@example.org\",\"createdAt\":\"2024-05-01T09:00:00.000Z\",\"sendAt\":"
                "\"2024-05-01T10:00:00.000Z\",\"state\":\"failed\",\"lastError\":\"Connection "
                "refused\"},{\"id\":\"o2\",\"accountId\":\"acc\",\"rawMime\":\"Subject: "
                "hi\\r\\n\\r\\nbody\",\"fromEmail\":\"me@example.org\",\"createdAt\":"
                "\"2024-05-01T09:00:00.000Z\",\"sendAt\":\"2024-05-01T11:00:00.000Z\",\"state\":"
                "\"waiting\"}]}"));
    }

    void loadSortsFiltersAndRepairsStates()
    {
        ComposePersistence persistence(path());
        QueuedOutgoingMessage failed =
            queued("late", "2024-05-03T00:00:00Z", OutgoingState::failed);
        failed.lastError = QStringLiteral("boom");
        // A draft whose only content is a subject of spaces is dropped on load, even though it is
        // the newest.
        SavedDraft blank = draft("blank", "2024-05-09T00:00:00Z", QStringLiteral("   "));
        runTask(persistence.save(
            {draft("old", "2024-05-01T00:00:00Z"), blank, draft("new", "2024-05-02T00:00:00Z")},
            {failed, queued("sending", "2024-05-01T00:00:00Z", OutgoingState::sending)}));
        const ComposeSnapshot snapshot = runTask(ComposePersistence(path()).load());
        QCOMPARE(snapshot.drafts.size(), 2u);
        // Drafts sort by updatedAt, newest first, so "new" leads and "old" follows.
        QCOMPARE(snapshot.drafts[0].id, QStringLiteral("new"));
        QCOMPARE(snapshot.outbox.size(), 2u);
        // The outbox sorts by sendAt, earliest first, so "sending" comes before "late".
        QCOMPARE(snapshot.outbox[0].id, QStringLiteral("sending"));
        QCOMPARE(snapshot.outbox[0].state, OutgoingState::waiting); // due again after a restart
        QCOMPARE(snapshot.outbox[1].state, OutgoingState::failed);
        QCOMPARE(snapshot.outbox[1].lastError, std::optional<QString>("boom"));
    }

    // Each row is one draft placed before a valid draft "other"; kept says whether the row's draft
    // survives the load. A null counts as empty, a missing subject is allowed, and a non-string
    // item inside attachmentPaths does not drop the record.
    void malformedRecordsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("draftJson");
        QTest::addColumn<bool>("kept");
        const QByteArray good = "\"id\":\"d\",\"accountId\":\"a\",\"subject\":\"x\",\"updatedAt\":"
                                "\"2024-05-01T00:00:00Z\"";
        QTest::newRow("good") << QByteArray("{" + good + "}") << true;
        QTest::newRow("nulls are empty")
            << QByteArray("{" + good + ",\"to\":null,\"attachmentPaths\":null}") << true;
        QTest::newRow("empty id") << QByteArray("{\"id\":\"\",\"accountId\":\"a\",\"subject\":"
                                                "\"x\",\"updatedAt\":\"2024-05-01T00:00:00Z\"}")
                                  << false;
        QTest::newRow("no time") << QByteArray(
                                        "{\"id\":\"d\",\"accountId\":\"a\",\"subject\":\"x\"}")
                                 << false;
        QTest::newRow("bad time") << QByteArray("{" + good + ",\"updatedAt\":\"soon\"}") << false;
        QTest::newRow("wrong type") << QByteArray("{" + good + ",\"cc\":5}") << false;
        QTest::newRow("attachments not a list")
            << QByteArray("{" + good + ",\"attachmentPaths\":\"a\"}") << false;
        QTest::newRow("not an object") << QByteArray("[1]") << false;
        QTest::newRow("only attachments")
            << QByteArray("{\"id\":\"d\",\"accountId\":\"a\",\"attachmentPaths\":[\"/"
                          "f\",3],\"updatedAt\":\"2024-05-01T00:00:00Z\"}")
            << true;
    }
    void malformedRecordsAreDropped()
    {
        QFETCH(QByteArray, draftJson);
        QFETCH(bool, kept);
        QDir().mkpath(QFileInfo(path()).absolutePath());
        // An outbox of null loads as empty, and the load is not rejected.
        write(path(), "{\"version\":1,\"drafts\":[" + draftJson +
                          ",{\"id\":\"other\",\"accountId\":\"a\",\"body\":\"b\",\"updatedAt\":"
                          "\"2024-01-01T00:00:00Z\"}],\"outbox\":null}");
        const auto snapshot = runTask(ComposePersistence(path()).load());
        QCOMPARE(snapshot.drafts.size(), kept ? 2u : 1u);
        // Dropping single records never logs; only whole-file failures do.
        QVERIFY(_logs.isEmpty());
    }

    // Another version or a top-level array loads empty without a log line, while unparsable text
    // or a drafts field that is not a list loads empty and logs.
    void otherVersionsAndDamageLoadEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("logged");
        QTest::newRow("version 2") << QByteArray("{\"version\":2,\"drafts\":[]}") << false;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("not json") << QByteArray("{\"version\":1,") << true;
        QTest::newRow("drafts not a list") << QByteArray("{\"version\":1,\"drafts\":{}}") << true;
    }
    // What this version cannot read must still be there after the next save replaced the file.
    void otherVersionsAndDamageLoadEmpty()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, logged);
        QDir().mkpath(QFileInfo(path()).absolutePath());
        write(path(), content);
        ComposePersistence persistence(path());
        const auto snapshot = runTask(persistence.load());
        QVERIFY(snapshot.drafts.empty() && snapshot.outbox.empty());
        QCOMPARE(!_logs.isEmpty() &&
                     _logs.first().startsWith("tolvane: compose queue could not be loaded: "),
                 logged);
        QCOMPARE(read(path()), content); // loading leaves it in place

        // The save first moves the unreadable file aside under a ".unreadable-" name holding its
        // original bytes, then writes the new file, which loads normally.
        runTask(persistence.save({draft("d", "2024-05-01T00:00:00Z")}, {}));
        const QStringList aside =
            QDir(QFileInfo(path()).absolutePath())
                .entryList({QStringLiteral("tolvane-compose-v1.json.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(read(QFileInfo(path()).absolutePath() + "/" + aside.first()), content);
        QCOMPARE(runTask(ComposePersistence(path()).load()).drafts.size(), 1u);
    }

    // Saves are chained in the order they were called, not the order they are awaited: awaiting
    // "second" first still ends with "second" in the file.
    void savesRunInCallOrder()
    {
        ComposePersistence persistence(path());
        auto first = persistence.save({draft("first", "2024-05-01T00:00:00Z")}, {});
        auto second = persistence.save({draft("second", "2024-05-01T00:00:00Z")}, {});
        runTask(std::move(second));
        runTask(std::move(first));
        QCOMPARE(runTask(ComposePersistence(path()).load()).drafts.at(0).id,
                 QStringLiteral("second"));
    }

    // A save interrupted after writing its ".tmp" sibling leaves the previous file as it was;
    // the next save overwrites the leftover.
    void anInterruptedSaveKeepsThePreviousFile()
    {
        ComposePersistence persistence(path());
        runTask(persistence.save({draft("kept", "2024-05-01T00:00:00Z")}, {}));
        // A truncated ".tmp" file left beside a valid one; loading reads only the real file and
        // ignores it.
        write(path() + ".tmp", "{\"version\":1,\"drafts\":[{\"id\":\"half");
        QCOMPARE(runTask(ComposePersistence(path()).load()).drafts.at(0).id,
                 QStringLiteral("kept"));
        runTask(persistence.save({draft("next", "2024-05-01T00:00:00Z")}, {}));
        QCOMPARE(runTask(ComposePersistence(path()).load()).drafts.at(0).id,
                 QStringLiteral("next"));
        // The next save replaces the leftover, so no ".tmp" remains afterwards.
        QVERIFY(!QFile::exists(path() + ".tmp"));
    }

    void aFailedSaveReachesItsCallerAndLaterSavesStillRun()
    {
        ComposePersistence persistence(path());
        QDir().mkpath(_dir.path() + "/sub");
        QDir().mkpath(path() + "/inside"); // a directory where the file should be: no rename
        // The failure reaches the awaiter as an exception.
        QVERIFY_THROWS_EXCEPTION(
            std::exception, runTask(persistence.save({draft("a", "2024-05-01T00:00:00Z")}, {})));
        QDir(path()).removeRecursively();
        // Once the blocking directory is gone, the next save succeeds, so one failed save does not
        // stall the chain.
        runTask(persistence.save({draft("b", "2024-05-01T00:00:00Z")}, {}));
        QCOMPARE(runTask(ComposePersistence(path()).load()).drafts.at(0).id, QStringLiteral("b"));
    }

    // With no error argument, copyWith clears the previous lastError. A third argument sets the
    // error, a true fourth argument clears it even when one is given, and a second argument
    // replaces sendAt.
    void copyWithCarriesNoErrorUnlessGiven()
    {
        QueuedOutgoingMessage m = queued("o", "2024-05-01T00:00:00Z", OutgoingState::failed);
        m.lastError = QStringLiteral("boom");
        QCOMPARE(m.copyWith(OutgoingState::waiting).lastError, std::nullopt);
        QCOMPARE(m.copyWith(OutgoingState::failed, {}, QStringLiteral("again")).lastError,
                 std::optional<QString>("again"));
        QCOMPARE(m.copyWith(OutgoingState::failed, {}, QStringLiteral("again"), true).lastError,
                 std::nullopt);
        QCOMPARE(m.copyWith(OutgoingState::sending, at("2024-06-01T00:00:00Z")).sendAt,
                 at("2024-06-01T00:00:00Z"));
    }
};

QTEST_GUILESS_MAIN(TestComposePersistence)
#include "tst_compose_persistence.moc"
