// The pending mailbox-read journal: every shape earlier versions wrote, normalising and saving.
#include "store_fixture.h"

#include <QTest>

using namespace tolvane;

namespace {

// Preference key under which the journal is stored; the unreadable-copy check below also builds
// its backup prefix from it.
const QString journalKey = QStringLiteral("mail.pendingInboxReads.v1");
// Reference instant that the timestamps in the data rows must all decode to, whether written as
// seconds, milliseconds, microseconds or ISO text.
const Instant november = *fromIso8601(QStringLiteral("2023-11-14T22:13:20Z"));

// Members are filled in the order account, mailbox, uidValidity, throughUid, createdAt. The
// defaults 7 and 40 let tests that only care about identity and time leave the UIDs out.
PendingInboxReadIntent intent(const QString &account, const QString &mailbox, Instant created,
                              std::optional<std::int64_t> uidValidity = 7,
                              std::optional<std::int64_t> throughUid = 40)
{
    return {account, mailbox, uidValidity, throughUid, created};
}

} // namespace

class TestPendingReads : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void acceptedForms_data()
    {
        QTest::addColumn<QByteArray>("stored"); // the stored preference value as JSON
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("firstMailbox");
        const QByteArray record = "{\"accountId\":\"a\",\"mailboxPath\":\"INBOX\",\"createdAt\":"
                                  "\"2023-11-14T22:13:20Z\"}";
        // Wraps JSON text in a JSON string value, so the preference holds a string containing a
        // document rather than the document itself, as a text preference does.
        const auto text = [](const QByteArray &json) {
            return QByteArray(dumpJson(Json(json.toStdString())));
        };
        QTest::newRow("current") << text("{\"version\":1,\"intents\":[" + record + "]}") << 1
                                 << "INBOX";
        QTest::newRow("no version") << text("{\"intents\":[" + record + "]}") << 1 << "INBOX";
        QTest::newRow("pending") << text("{\"pending\":[" + record + "]}") << 1 << "INBOX";
        QTest::newRow("records") << text("{\"records\":[" + record + "]}") << 1 << "INBOX";
        // A null "intents" counts as missing, so the reader goes on to try "records".
        QTest::newRow("null intents falls through")
            << text("{\"intents\":null,\"records\":[" + record + "]}") << 1 << "INBOX";
        QTest::newRow("bare array") << text("[" + record + "]") << 1 << "INBOX";
        // Each element is a JSON string holding its own document; "{broken" fails to parse and
        // "[]" holds no records, so only the first element gives an intent.
        QTest::newRow("list of texts")
            << QByteArray("[" + text(record) + ",\"{broken\",\"[]\"]") << 1 << "INBOX";
        // Any version above 1 gives nothing, even when the records would be readable.
        QTest::newRow("newer version")
            << text("{\"version\":2,\"intents\":[" + record + "]}") << 0 << "";
        // The version is compared as a number even when it is stored as text.
        QTest::newRow("newer version as text")
            << text("{\"version\":\"2\",\"intents\":[" + record + "]}") << 0 << "";
        QTest::newRow("not json") << text("{oops") << 0 << "";
        // "intents" must be a list; an object there gives an empty result, not an error.
        QTest::newRow("records not a list") << text("{\"intents\":{\"a\":1}}") << 0 << "";
        // A bare number, not wrapped as text, is neither a document nor a list, so it yields no
        // intents.
        QTest::newRow("another type") << QByteArray("12") << 0 << "";
        // Older key names with padded strings: the mailbox is trimmed to "Lists/x", the
        // millisecond timestamp is accepted and the UIDs may be text or real numbers.
        QTest::newRow("older keys")
            << text("[{\"account\":\" a \",\"mailbox\":\" Lists/x "
                    "\",\"timestamp\":1700000000000,\"uid_validity\":\"9\",\"cutoffUid\":3.7}]")
            << 1 << "Lists/x";
        QTest::newRow("path and requestedAt")
            << text("[{\"account\":\"a\",\"path\":\"P\",\"requestedAt\":\"1700000000\"}]") << 1
            << "P";
        // An account made only of spaces counts as blank, and the record is dropped.
        QTest::newRow("blank account dropped")
            << text("[{\"accountId\":\"  "
                    "\",\"mailboxPath\":\"INBOX\",\"createdAt\":\"2023-11-14T22:13:20Z\"}]")
            << 0 << "";
        // A record without a creation time is dropped rather than stamped with some default.
        QTest::newRow("no time dropped")
            << text("[{\"accountId\":\"a\",\"mailboxPath\":\"INBOX\"}]") << 0 << "";
        QTest::newRow("unreadable time dropped")
            << text("[{\"accountId\":\"a\",\"mailboxPath\":\"INBOX\",\"createdAt\":\"yesterday\"}]")
            << 0 << "";
        // 1e300 parses as a number but lies outside what an Instant can hold, so the record is
        // dropped, not clamped.
        QTest::newRow("time out of range dropped")
            << text("[{\"accountId\":\"a\",\"mailboxPath\":\"INBOX\",\"createdAt\":1e300}]") << 0
            << "";
    }
    void acceptedForms()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, count);
        QFETCH(QString, firstMailbox);
        StoreFixture f;
        // The row's bytes are parsed first, so the preference receives the JSON value the row
        // describes.
        f.preferences->setRawValue(journalKey, parseJson(stored));
        // A fresh store reads the journal straight from the preferences, with nothing cached from
        // an earlier save.
        const auto intents = runTask(AccountStore(f.environment()).loadPendingInboxReadIntents());
        QCOMPARE(int(intents.size()), count);
        // Rows that expect zero intents have no first element to compare.
        if (count)
            QCOMPARE(intents.front().mailboxPath, firstMailbox);
    }

    void olderKeysAreReadIntoTheSameFields()
    {
        const auto read = PendingInboxReadIntent::tryFromJson(
            parseJson("{\"account\":\" a \",\"mailbox\":\" Lists/x "
                      "\",\"timestamp\":1700000000000,\"uid_validity\":\"9\",\"cutoffUid\":3.7}"));
        QVERIFY(read);
        // Traced: " a " trims to "a", 1700000000000 ms equals november, "9" becomes 9 and 3.7 is
        // truncated to 3.
        QCOMPARE(*read, intent("a", "Lists/x", november, 9, 3));
    }

    // All rows name the same instant. The reader must tell the unit from the size of the number
    // (1.7e9 seconds, 1.7e12 milliseconds, 1.7e15 microseconds), drop the .9 fraction, trim text
    // and convert the +01:00 offset to UTC.
    void epochNumbers_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("seconds") << QByteArray("1700000000");
        QTest::newRow("milliseconds") << QByteArray("1700000000000");
        QTest::newRow("microseconds") << QByteArray("1700000000000000");
        QTest::newRow("seconds as real") << QByteArray("1700000000.9");
        QTest::newRow("seconds as text") << QByteArray("\" 1700000000 \"");
        QTest::newRow("iso text") << QByteArray("\"2023-11-14T22:13:20.000Z\"");
        QTest::newRow("iso with offset") << QByteArray("\"2023-11-14T23:13:20+01:00\"");
    }
    void epochNumbers()
    {
        QFETCH(QByteArray, value);
        QCOMPARE(journalDateTime(parseJson(value)), std::optional<Instant>(november));
    }

    // Reals are truncated toward zero (12.9 gives 12) and text is trimmed. Negative numbers,
    // non-numeric text and booleans give no value, shown as -1 in the expected column.
    void nonNegativeIntegers_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("expected"); // -1: none
        QTest::newRow("integer") << QByteArray("12") << qint64(12);
        QTest::newRow("real") << QByteArray("12.9") << qint64(12);
        QTest::newRow("text") << QByteArray("\" 12 \"") << qint64(12);
        QTest::newRow("negative") << QByteArray("-1") << qint64(-1);
        QTest::newRow("not a number") << QByteArray("\"twelve\"") << qint64(-1);
        QTest::newRow("boolean") << QByteArray("true") << qint64(-1);
    }
    void nonNegativeIntegers()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, expected);
        const auto read = journalNonNegativeInt(parseJson(value));
        QCOMPARE(read, expected < 0 ? std::nullopt : std::optional<std::int64_t>(expected));
    }

    void theLatestIntentOfAMailboxWinsInTheFirstPosition()
    {
        const Instant t = november;
        const auto later = t + std::chrono::seconds(5);
        // One intent survives per account and mailbox: the newest createdAt wins, and on equal
        // times the later entry wins. The winner takes the slot where that mailbox first appeared,
        // so "a" stays ahead of "b". The "c" entry goes for its negative uidValidity and the blank
        // account goes too, leaving two.
        const auto normalised = normalisePendingInboxReadIntents({
            intent("a", "INBOX", t, 1, 10),
            intent("b", "INBOX", t),
            intent("a", "INBOX", later, 1, 20),
            intent("a", "INBOX", t, 1, 15), // older: loses
            intent("b", "INBOX", t, 7, 99), // same time: the later one wins
            intent("c", "INBOX", t, -1, 3), // negative: dropped
            intent(" ", "INBOX", t),
        });
        QCOMPARE(normalised.size(), 2u);
        QCOMPARE(normalised[0], intent("a", "INBOX", later, 1, 20));
        QCOMPARE(normalised[1], intent("b", "INBOX", t, 7, 99));
    }

    void savesRoundTripAndAnEmptyJournalRemovesTheKey()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        // A missing uidValidity checks that absent optionals are left out of the saved text rather
        // than written as null.
        const std::vector<PendingInboxReadIntent> intents{
            intent("a", "INBOX", november, std::nullopt, 3)};
        runTask(store.savePendingInboxReadIntents(intents));
        const QString text = *f.preferences->textValue(journalKey);
        // Saved form: a version 1 wrapper, members in a fixed order, no uidValidity member, and
        // createdAt with six fractional digits.
        QCOMPARE(text,
                 QStringLiteral(
                     "{\"version\":1,\"intents\":[{\"accountId\":\"a\",\"mailboxPath\":\"INBOX\","
                     "\"throughUid\":3,\"createdAt\":\"2023-11-14T22:13:20.000000Z\"}]}"));
        QCOMPARE(runTask(AccountStore(f.environment()).loadPendingInboxReadIntents()), intents);
        // Saving an empty list deletes the key instead of storing an empty journal.
        runTask(store.savePendingInboxReadIntents({}));
        QVERIFY(!f.preferences->contains(journalKey));
    }

    // Saves that are started without waiting must still reach the preference store in call order.
    void savesAreChainedInCallOrder()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        auto first = store.savePendingInboxReadIntents({intent("a", "INBOX", november)});
        auto second = store.savePendingInboxReadIntents({intent("b", "INBOX", november)});
        // The second save is awaited first, yet the stored result is "b". So the first write must
        // land before the second, whatever order the tasks are awaited in.
        runTask(std::move(second));
        runTask(std::move(first));
        const auto stored = runTask(store.loadPendingInboxReadIntents());
        QCOMPARE(stored.size(), 1u);
        QCOMPARE(stored[0].accountId, QStringLiteral("b"));
    }

    void anUnreadableJournalIsKeptBeforeASaveReplacesIt()
    {
        StoreFixture f;
        // Version 3 is newer than the reader knows, so the load below returns nothing while the
        // text stays in place.
        f.preferences->setText(journalKey, "{\"version\":3,\"intents\":[]}");
        AccountStore store(f.environment());
        QVERIFY(runTask(store.loadPendingInboxReadIntents()).empty());
        runTask(store.savePendingInboxReadIntents({intent("a", "INBOX", november)}));
        f.preferences->reload();
        bool kept = false;
        // Reads the preference file directly as JSON, to see keys the store itself does not load.
        const Json file = parseJson([&] {
            QFile in(f.preferences->filePath());
            in.open(QIODevice::ReadOnly);
            return in.readAll();
        }());
        // kept turns true only if some key starts with the journal key plus ".unreadable-" and its
        // value is exactly the old text.
        for (const auto &[key, value] : file.items())
            kept |= QString::fromStdString(key).startsWith(journalKey +
                                                           QStringLiteral(".unreadable-")) &&
                    value == Json("{\"version\":3,\"intents\":[]}");
        QVERIFY(kept);
        // After the backup, the journal key holds the new save, which loads as one intent.
        QCOMPARE(runTask(store.loadPendingInboxReadIntents()).size(), 1u);
    }
};

QTEST_GUILESS_MAIN(TestPendingReads)
#include "tst_pending_reads.moc"
