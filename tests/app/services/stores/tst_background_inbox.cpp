// Background Inbox snapshots (document, merge, files) and the background sync status.
#include "app/services/stores/background_inbox_snapshot_store.h"
#include "app/services/stores/background_sync_status.h"
#include "base/json.h"
#include "mail/mime/message_builder.h"
#include "platform/preference_store.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvane;

namespace {

// Header carried by messages decoded from envelope-only entries; the tests expect the value "1" on
// those and look for it again after a rendering round trip.
const QString envelopeMarker = QStringLiteral("X-Tolvane-Envelope-Only");

// Builds a full MIME message whose message id, uid and sequence number all come from n, and whose
// size is 1000 + n (n = 1 gives the 1001 checked after decoding). Flags start empty, so each test
// sets only the flags it then checks.
mail::MessagePtr complete(int n,
                          const QString &text = QStringLiteral("Hello there, a complete body."))
{
    mail::MessageBuilder builder;
    builder.setFrom({mail::Address(QStringLiteral("sender%1@example.org").arg(n))});
    builder.setTo({mail::Address(QStringLiteral("me@example.org"))});
    builder.setSubject(QStringLiteral("Message %1").arg(n));
    builder.setMessageId(QStringLiteral("<m%1@example.org>").arg(n));
    builder.setPlainText(text);
    auto message = builder.build();
    message->setUid(n);
    message->setSequenceNumber(n);
    message->setSize(1000 + n);
    message->setFlags(QStringList());
    return message;
}

// Known only by its envelope, as a server's ENVELOPE answer gives it.
mail::MessagePtr envelopeOnly(int n)
{
    // Sets no size and no sequence number, and builds no body part, so the message has nothing
    // renderable.
    auto message = mail::Message::create();
    mail::Envelope envelope;
    envelope.messageId = QStringLiteral("<m%1@example.org>").arg(n);
    envelope.from = {mail::Address(QStringLiteral("sender%1@example.org").arg(n))};
    envelope.to = {mail::Address(QStringLiteral("me@example.org"))};
    envelope.subject = QStringLiteral("Message %1").arg(n);
    message->setEnvelope(envelope);
    message->setUid(n);
    message->setFlags(QStringList());
    return message;
}

// Wraps messages for mailbox "INBOX" with highest mod sequence 77. Store tests vary uidValidity to
// simulate a rebuilt mailbox, account to tell snapshot files apart, and fetched to order them. The
// fetched text must parse, because the result of fromIso8601 is dereferenced without a check.
BackgroundInboxSnapshot snapshot(QList<mail::MessagePtr> messages,
                                 std::optional<qint64> uidValidity = 5,
                                 const QString &account = QStringLiteral("acc"),
                                 const char *fetched = "2024-05-01T09:00:00Z")
{
    return {account,
            QStringLiteral("INBOX"),
            *fromIso8601(QString::fromLatin1(fetched)),
            std::move(messages),
            uidValidity,
            77};
}

// Encodes and parses back into JSON so that a test can inspect or edit single keys before passing
// the text to tryDecode.
Json documentOf(const BackgroundInboxSnapshot &s)
{
    return parseJson(s.encode());
}

} // namespace

class TestBackgroundInbox : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aSnapshotRoundTrips()
    {
        auto first = complete(1);
        first->setFlag(QStringLiteral("\\Flagged"), true);
        auto second = envelopeOnly(2);
        second->setFlag(QStringLiteral("\\Seen"), true);
        const auto s = snapshot({first, second});
        const Json doc = documentOf(s);
        // The encoded document must put "version" before every other key.
        QCOMPARE(QString::fromStdString(doc.begin().key()), QStringLiteral("version"));
        // Flags are written per entry as booleans such as "flagged", next to the entry's uid.
        QVERIFY(doc["entries"][0]["uid"] == Json(1) && doc["entries"][0]["flagged"] == Json(true));

        const auto decoded = BackgroundInboxSnapshot::tryDecode(s.encode());
        QVERIFY(decoded);
        QCOMPARE(decoded->accountId, QStringLiteral("acc"));
        QCOMPARE(decoded->uidValidity, std::optional<qint64>(5));
        QCOMPARE(decoded->highestModSequence, std::optional<qint64>(77));
        QCOMPARE(decoded->messages.size(), 2);
        const auto &a = decoded->messages[0];
        QCOMPARE(a->uid(), std::optional<qint64>(1));
        QCOMPARE(a->size(), std::optional<qint64>(1001));
        QVERIFY(a->isFlagged() && !a->isSeen());
        // Only the message built with a body keeps a renderable body; the envelope-only one comes
        // back marked with the envelope header and still without one.
        QVERIFY(_hasRenderableBody(*a));
        const auto &b = decoded->messages[1];
        QVERIFY(b->isSeen());
        QCOMPARE(b->header(envelopeMarker), std::optional<QString>("1"));
        QCOMPARE(b->subject(), std::optional<QString>("Message 2"));
        QVERIFY(!_hasRenderableBody(*b));
    }

    void anEnvelopeRenderingCarriesACutPreview()
    {
        // A message whose marker says envelope-only is rendered again as one, with its text cut.
        auto marked = complete(3, QString(600, QLatin1Char('w')));
        marked->setHeader(envelopeMarker, QStringLiteral("1"));
        marked->setHeader(QStringLiteral("In-Reply-To"), QStringLiteral("<parent@example.org>"));
        // _renderEnvelope produces MIME text, which is parsed again here; the marker, In-Reply-To
        // and message id must all survive that step.
        const auto rendered = mail::Message::parse(_renderEnvelope(*marked));
        QCOMPARE(rendered->header(envelopeMarker), std::optional<QString>("1"));
        QCOMPARE(rendered->header(QStringLiteral("In-Reply-To")),
                 std::optional<QString>("<parent@example.org>"));
        QCOMPARE(rendered->messageId(), std::optional<QString>("<m3@example.org>"));
        const QString text = rendered->plainText().value_or(QString()).trimmed();
        // A 600-character body comes back, after trimming, as its first 260 characters followed by
        // a single ellipsis character.
        QCOMPARE(text, QString(260, QLatin1Char('w')) + QStringLiteral("\u2026"));
        QVERIFY(rendered->attachments().isEmpty());

        // Putting the rendered message through a snapshot again keeps it envelope-only, and its
        // preview text stays the same as the one checked above.
        const auto again = BackgroundInboxSnapshot::tryDecode(snapshot({rendered}).encode());
        QVERIFY(again);
        QVERIFY(!_hasRenderableBody(*again->messages[0]));
        QCOMPARE(again->messages[0]->plainText().value_or(QString()).trimmed(), text);
    }

    // Each row names one top-level key and a JSON value for it, and each such change must make the
    // whole decode fail. A key holding only spaces counts as blank.
    void decodeRejects_data()
    {
        QTest::addColumn<QByteArray>("change"); // applied to a good document as "key=value JSON"
        QTest::newRow("version 2") << QByteArray("version=2");
        QTest::newRow("version text") << QByteArray("version=\"1\"");
        QTest::newRow("blank account") << QByteArray("accountId=\"  \"");
        QTest::newRow("blank mailbox") << QByteArray("mailboxPath=\"\"");
        QTest::newRow("bad time") << QByteArray("fetchedAt=\"later\"");
        QTest::newRow("entries not a list") << QByteArray("entries={}");
        // Holds only an entry without a uid and a bare number. Since no usable entry remains, the
        // snapshot is rejected, unlike the single broken entry in entryDefaultsAndSkips, which
        // costs only itself.
        QTest::newRow("no usable entry")
            << QByteArray("entries=[{\"mime\":\"Subject: x\\r\\n\\r\\nbody\"},7]");
        QTest::newRow("uidValidity text") << QByteArray("uidValidity=\"5\"");
    }
    void decodeRejects()
    {
        QFETCH(QByteArray, change);
        Json doc = documentOf(snapshot({complete(1)}));
        // Splits at the first '=' only, so the JSON value may itself contain '='. For "version=2"
        // the key is "version" and the value parses from "2".
        const qsizetype eq = change.indexOf('=');
        doc[change.left(eq).toStdString()] = parseJson(change.mid(eq + 1));
        QVERIFY(!BackgroundInboxSnapshot::tryDecode(dumpJson(doc)));
    }

    void entryDefaultsAndSkips()
    {
        Json doc = documentOf(snapshot({complete(1), complete(2)}));
        doc["version"] = 1.7; // truncates to 1
        // With both booleans removed, the entry decodes as seen and not flagged, even though it
        // was encoded with no flags.
        doc["entries"][0].erase("seen");
        doc["entries"][0].erase("flagged");
        doc["entries"][1]["uid"] = "x"; // a broken entry costs only itself
        const auto decoded = BackgroundInboxSnapshot::tryDecode(dumpJson(doc));
        QVERIFY(decoded);
        // The second entry's text uid drops that entry, but the snapshot still decodes with the
        // first one.
        QCOMPARE(decoded->messages.size(), 1);
        QVERIFY(decoded->messages[0]->isSeen());
        QVERIFY(!decoded->messages[0]->isFlagged());
    }

    // The two messages share message id, sender and subject, but their uids differ (41 and 1). The
    // merge returns the stored object with its body, which takes the fetched uid and the fetched
    // Seen flag.
    void aCompleteBodyWinsOverAnEnvelopeFetchedNow()
    {
        auto stored = complete(1);
        auto fetched = envelopeOnly(1);
        fetched->setUid(41);
        fetched->setFlag(QStringLiteral("\\Seen"), true);
        const auto merged = mergeBackgroundInboxMessages({fetched}, {stored});
        QCOMPARE(merged.size(), 1);
        // Compares pointers: the merged entry is the stored instance itself, not a copy.
        QCOMPARE(merged[0], stored);
        QCOMPARE(merged[0]->uid(), std::optional<qint64>(41));
        QVERIFY(merged[0]->isSeen());
    }

    // Current messages come first in their order, then previous ones not already present, capped
    // at 250. Trace: current fills positions 0 to 199; previous[0] duplicates current[5] and is
    // skipped; previous[1] to previous[50] fill 200 to 249; the rest are dropped.
    void aMergeKeepsTheCurrentFirstAndAtMost250()
    {
        QList<mail::MessagePtr> current, previous;
        for (int i = 0; i < 200; ++i)
            current.append(envelopeOnly(i));
        for (int i = 1000; i < 1200; ++i)
            previous.append(envelopeOnly(i));
        previous.prepend(envelopeOnly(5)); // a duplicate of a current one
        const auto merged = mergeBackgroundInboxMessages(current, previous);
        QCOMPARE(merged.size(), 250);
        QCOMPARE(merged[199], current[199]);
        QCOMPARE(merged[200], previous[1]);
        QCOMPARE(merged[249], previous[50]);
    }

    void savingMergesUnlessTheMailboxWasRebuilt()
    {
        QTemporaryDir dir;
        BackgroundInboxSnapshotStore store([&] { return dir.path() + "/background_inbox"; });
        // Saves with the same uidValidity merge: the second save's one message joins the first
        // save's two, giving 3.
        runTask(store.save(snapshot({complete(1), complete(2)})));
        runTask(store.save(snapshot({complete(3)})));
        QCOMPARE(runTask(store.load("acc", "INBOX"))->messages.size(), 3);
        runTask(store.save(snapshot({complete(4)}, 6))); // new UIDVALIDITY: the old messages go
        const auto loaded = runTask(store.load("acc", "INBOX"));
        QCOMPARE(loaded->messages.size(), 1);
        QCOMPARE(loaded->uidValidity, std::optional<qint64>(6));
        // Each account and mailbox pair has exactly one file, whose name comes from fileNameFor.
        QCOMPARE(QDir(dir.path() + "/background_inbox").entryList(QDir::Files),
                 QStringList({BackgroundInboxSnapshotStore::fileNameFor("acc", "INBOX")}));
        // Loading a mailbox that was never saved gives nullopt, not an empty snapshot.
        QCOMPARE(runTask(store.load("acc", "Other")), std::nullopt);
    }

    void loadAllFiltersAndSortsNewestFirst()
    {
        QTemporaryDir dir;
        BackgroundInboxSnapshotStore store([&] { return dir.path() + "/background_inbox"; });
        // loadAll before any save returns an empty list.
        QVERIFY(runTask(store.loadAll({"a"})).empty());
        runTask(store.save(snapshot({complete(1)}, 5, "a", "2024-05-01T09:00:00Z")));
        runTask(store.save(snapshot({complete(2)}, 5, "b", "2024-05-03T09:00:00Z")));
        runTask(store.save(snapshot({complete(3)}, 5, "c", "2024-05-02T09:00:00Z")));
        // Only accounts in the filter are returned, so "c" is left out. The rest are sorted by
        // fetch time, newest first, which puts "b" before "a".
        const auto all = runTask(store.loadAll({"a", "b"}));
        QCOMPARE(all.size(), 2u);
        QCOMPARE(all[0].accountId, QStringLiteral("b"));
        QCOMPARE(all[1].accountId, QStringLiteral("a"));
    }

    // A snapshot whose messages no longer decode still belongs to its account: removing the
    // account must not leave it behind.
    void removeAccountAlsoRemovesUndecodableSnapshots()
    {
        QTemporaryDir dir;
        const QString directory = dir.path() + "/background_inbox";
        BackgroundInboxSnapshotStore store([&] { return directory; });
        runTask(store.save(snapshot({complete(1)}, 5, "a")));
        runTask(store.save(snapshot({complete(2)}, 5, "b")));
        QFile broken(directory + "/broken.json");
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // This file names account "a", but its entries field is a string, so it cannot decode as a
        // snapshot; removeAccount must still delete it.
        broken.write("{\"version\":1,\"accountId\":\"a\",\"entries\":\"gone\"}");
        broken.close();
        QFile junk(directory + "/junk.json");
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // Not JSON, so no account can be read from it, and removeAccount leaves it in place.
        junk.write("not json");
        junk.close();
        runTask(store.removeAccount("a"));
        QStringList left = QDir(directory).entryList(QDir::Files);
        left.sort();
        QStringList expected{BackgroundInboxSnapshotStore::fileNameFor("b", "INBOX"), "junk.json"};
        expected.sort();
        QCOMPARE(left, expected);
    }

    // Each row is the text stored under the status key, and load must treat each one as unusable:
    // no value, another version, a count written as text, or text that does not parse.
    void statusDefaults_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("absent") << QString();
        QTest::newRow("version 2") << QStringLiteral("{\"version\":2,\"successfulAccounts\":3}");
        QTest::newRow("count as text")
            << QStringLiteral("{\"version\":1,\"successfulAccounts\":\"3\"}");
        QTest::newRow("not json") << QStringLiteral("{");
    }
    void statusDefaults()
    {
        QFETCH(QString, stored);
        QTemporaryDir dir;
        auto preferences =
            std::make_shared<PreferenceStore>(PreferenceStore::filePathIn(dir.path()));
        // A null string marks the "absent" row, for which nothing is written.
        if (!stored.isNull())
            PreferenceStore(preferences->filePath()).setText("background.sync.status.v1", stored);
        // Whatever was stored, the loaded status equals a default-constructed one.
        QCOMPARE(runTask(BackgroundSyncStatusStore(preferences).load()), BackgroundSyncStatus{});
    }

    void updatesKeepWhatTheyDoNotChange()
    {
        QTemporaryDir dir;
        auto preferences =
            std::make_shared<PreferenceStore>(PreferenceStore::filePathIn(dir.path()));
        BackgroundSyncStatusStore store(preferences);
        const Instant start = *fromIso8601("2024-05-01T09:00:00Z");
        const Instant end = *fromIso8601("2024-05-01T09:01:00Z");
        // The first update fills every counter and an error, and it starts from the default
        // status.
        runTask(store.update([&](const BackgroundSyncStatus &s) {
            return s.copyWith(false, {.lastCompletedAt = end,
                                      .successfulAccounts = 2,
                                      .failedAccounts = 1,
                                      .cachedMessages = 30,
                                      .postedNotifications = 4,
                                      .systemNotificationsAllowed = true,
                                      .lastError = QStringLiteral("one failed")});
        }));
        // Written by the background job in another instance: a fresh store sees it.
        const auto status = runTask(store.update([&](const BackgroundSyncStatus &s) {
            // The leading true drops the lastError passed here and clears the stored one, while
            // fields not named keep what the first update wrote.
            return s.copyWith(true,
                              {.lastStartedAt = start, .lastError = QStringLiteral("ignored")});
        }));
        QCOMPARE(status.lastError, std::nullopt);
        QCOMPARE(status.lastStartedAt, std::optional<Instant>(start));
        QCOMPARE(status.lastCompletedAt, std::optional<Instant>(end));
        QCOMPARE(status.successfulAccounts, 2);
        QCOMPARE(status.systemNotificationsAllowed, std::optional<bool>(true));
        // Neither update sets scheduled, whatever their leading boolean.
        QVERIFY(!status.scheduled);
        auto other = std::make_shared<PreferenceStore>(preferences->filePath());
        // A second store on the same file reads back an equal status.
        QCOMPARE(runTask(BackgroundSyncStatusStore(other).load()), status);
        const Json doc = status.toJson();
        // The JSON form has ten top-level keys, with "version" first.
        QCOMPARE(doc.size(), 10u);
        QCOMPARE(QString::fromStdString(doc.begin().key()), QStringLiteral("version"));
    }
};

QTEST_GUILESS_MAIN(TestBackgroundInbox)
#include "tst_background_inbox.moc"
