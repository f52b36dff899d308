// The account list in the secure store and every preference of the account store.
#include "store_fixture.h"

#include <QTest>

using namespace tolvane;

namespace {

// Builds a minimal account whose email and password come from the id, so account("A") has password
// "secret-A"; the default kind is imap, which the store saves, unlike the demo kind.
AccountConfig account(const QString &id, AccountKind kind = AccountKind::imap)
{
    AccountConfig a;
    a.id = id;
    a.email = id + QStringLiteral("@example.org");
    a.kind = kind;
    a.password = QStringLiteral("secret-") + id;
    return a;
}

// Reduces a list to its ids in order, so tests can check order and membership without comparing
// every field.
QStringList idsOf(const std::vector<AccountConfig> &accounts)
{
    QStringList ids;
    for (const auto &a : accounts)
        ids.append(a.id);
    return ids;
}

// Produces the same encoding the store writes, so a test can seed the secure store before any
// AccountStore exists.
QByteArray storedList(const std::vector<AccountConfig> &accounts)
{
    return AccountConfig::encodeList(accounts);
}

} // namespace

// Every test function builds its own StoreFixture, so no preference file, secure entry or log line
// carries over from one test to the next.
class TestAccountStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // --- accounts ------------------------------------------------------------------------------

    void anEmptyEntryLeavesTheOrderAlone()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        // A secure store with no accounts entry loads as an empty list.
        QVERIFY(runTask(store.load()).empty());
        // An entry that exists but holds empty text must read exactly like a missing one: still
        // empty, no order preference written and not flagged as unreadable.
        runTask(f.secure->writeText(QStringLiteral("zerra.accounts.v1"), QString()));
        QVERIFY(runTask(store.load()).empty());
        QVERIFY(!f.preferences->contains(QStringLiteral("accounts.order.v1")));
        QVERIFY(!store.accountsUnreadable());
    }

    void saveDropsTheDemoAccountAndRoundTrips()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        std::vector<AccountConfig> accounts;
        for (int i = 0; i < 12; ++i) // large enough to need several secure-store chunks
            accounts.push_back(account(QStringLiteral("acc-%1").arg(i)));
        // The demo account goes in at index 1 so the save has to filter it out of the middle of
        // the list, not just off an end.
        accounts.insert(accounts.begin() + 1, account(QStringLiteral("demo"), AccountKind::demo));
        runTask(store.save(accounts));
        // The expected list drops the demo account, and the load uses a fresh AccountStore so the
        // result can only come from what the secure store now holds.
        accounts.erase(accounts.begin() + 1);
        QCOMPARE(runTask(AccountStore(f.environment()).load()), accounts);

        // Saving no accounts writes the literal "[]" under the key instead of removing the entry.
        runTask(store.save({}));
        QCOMPARE(runTask(f.secure->read(QStringLiteral("zerra.accounts.v1"))),
                 std::optional<QByteArray>("[]"));
    }

    void theStoredOrderIsAppliedAndRepaired()
    {
        StoreFixture f;
        // The list is seeded directly, before the store exists, so the load reads it as if written
        // by an earlier run.
        runTask(f.secure->write(QStringLiteral("zerra.accounts.v1"),
                                storedList({account("A"), account("B"), account("C")})));
        // The order names C, an id X that has no account, and A, and leaves B out.
        f.preferences->setTextList(QStringLiteral("accounts.order.v1"), {"C", "X", "A"});
        AccountStore store(f.environment());
        // Ids from the order come first in that order, X is dropped, and B, which the order lacks,
        // follows in stored order.
        QCOMPARE(idsOf(runTask(store.load())), QStringList({"C", "A", "B"}));
        // The load writes the repaired order back to the preferences.
        QCOMPARE(f.preferences->textListValue(QStringLiteral("accounts.order.v1")),
                 std::optional<QStringList>({"C", "A", "B"}));
    }

    void aDuplicateIdKeepsTheFirstAccount()
    {
        StoreFixture f;
        // The third record reuses id "A" but carries a display name, so it shows which of the two
        // copies survived.
        AccountConfig second = account("A");
        second.displayName = QStringLiteral("second");
        runTask(f.secure->write(QStringLiteral("zerra.accounts.v1"),
                                storedList({account("A"), account("B"), second})));
        const auto loaded = runTask(AccountStore(f.environment()).load());
        QCOMPARE(idsOf(loaded), QStringList({"A", "B"}));
        // The first "A" was kept: its display name is still empty.
        QCOMPARE(loaded[0].displayName, QString());
    }

    void saveAccountOrderSkipsDemoAndRepeats()
    {
        StoreFixture f;
        AccountStore store(f.environment());
        // Only ids are written: the demo account is skipped and the second "B" is dropped, so the
        // first position of each id wins.
        runTask(store.saveAccountOrder(
            {account("B"), account("demo", AccountKind::demo), account("A"), account("B")}));
        QCOMPARE(f.preferences->textListValue(QStringLiteral("accounts.order.v1")),
                 std::optional<QStringList>({"B", "A"}));
    }

    // One record that this version cannot decode (a newer kind, a damaged field) must cost only
    // that record, and must still be there after the next save.
    void aBadRecordIsSkippedAndKept()
    {
        StoreFixture f;
        // The list is built by hand so a record of kind "exchange", which the decoder rejects, can
        // sit between two good ones.
        Json list = Json::array({account("A").toJson(), account("B").toJson()});
        list.insert(list.begin() + 1, Json{{"id", "N"}, {"email", "n@x"}, {"kind", "exchange"}});
        runTask(f.secure->write(QStringLiteral("zerra.accounts.v1"), dumpJson(list)));
        AccountStore store(f.environment());
        const auto loaded = runTask(store.load());
        // A and B still load around the rejected record, and the failure is logged.
        QCOMPARE(idsOf(loaded), QStringList({"A", "B"}));
        QVERIFY(f.logged(QStringLiteral("zerra: account record read failed: ")));

        // Saving B and a new C, without A, stores three records: B, C, and the undecoded record
        // appended after them at index 2.
        runTask(store.save({loaded[1], account("C")}));
        const Json stored =
            parseJson(*runTask(f.secure->read(QStringLiteral("zerra.accounts.v1"))));
        QCOMPARE(stored.size(), 3u);
        QVERIFY(stored[2]["kind"] == Json("exchange"));
    }

    void anUndecodableListIsKeptAsideBeforeASave()
    {
        StoreFixture f;
        // "{damaged" is not a JSON list, so the whole entry fails to decode, not a single record.
        runTask(f.secure->write(QStringLiteral("zerra.accounts.v1"), "{damaged"));
        AccountStore store(f.environment());
        // An undecodable list loads as no accounts.
        QVERIFY(runTask(store.load()).empty());
        // Before writing, the save copies the old bytes to an entry whose name starts with
        // "zerra.accounts.v1.unreadable-"; the loop below finds it by name and content.
        runTask(store.save({account("A")}));
        bool kept = false;
        for (const auto &[name, value] : f.secure->entries())
            kept |= name.startsWith(QStringLiteral("zerra.accounts.v1.unreadable-")) &&
                    value == "{damaged";
        QVERIFY(kept);
        // After that copy, the main entry holds only the new list.
        QCOMPARE(idsOf(runTask(store.load())), QStringList({"A"}));
    }

    // A locked keychain at start-up reads as no accounts; saving that empty list would destroy
    // the only copy of every credential.
    void anUnreadableStoreIsNeverSavedOver()
    {
        StoreFixture f;
        runTask(f.secure->write(QStringLiteral("zerra.accounts.v1"), storedList({account("A")})));
        // failReads makes every read of the in-memory secure store fail, which is how a locked
        // keychain looks to the store.
        f.secure->failReads = true;
        AccountStore store(f.environment());
        QVERIFY(runTask(store.load()).empty());
        // accountsUnreadable tells this empty result apart from a store that really has no
        // accounts.
        QVERIFY(store.accountsUnreadable());
        QVERIFY(f.logged(QStringLiteral("zerra: secure storage read failed: ")));
        // While the flag is set, save refuses with AccountStoreStateError instead of overwriting
        // "A" with "B".
        QVERIFY_THROWS_EXCEPTION(AccountStoreStateError, runTask(store.save({account("B")})));

        // Once reads work again, a successful load clears the flag and saving is allowed, as the
        // next lines check.
        f.secure->failReads = false;
        QCOMPARE(idsOf(runTask(store.load())), QStringList({"A"}));
        QVERIFY(!store.accountsUnreadable());
        runTask(store.save({account("A"), account("B")}));
        QCOMPARE(idsOf(runTask(store.load())), QStringList({"A", "B"}));
    }

    void aFailedWriteIsReportedWithItsReason()
    {
        StoreFixture f;
        // failWrites makes the secure store reject every write.
        f.secure->failWrites = true;
        AccountStore store(f.environment());
        // A try/catch is used instead of QVERIFY_THROWS_EXCEPTION so the exception's message text
        // can be compared.
        try {
            runTask(store.save({account("A")}));
            QFAIL("save succeeded");
        } catch (const AccountStoreStateError &e) {
            // The message is a fixed sentence followed, after a colon, by the reason the secure
            // store gave.
            QCOMPARE(e.message(), QStringLiteral("Tolvane could not securely save account "
                                                 "credentials: the keychain refused the write"));
        }
        // The log line carries the same reason as the exception.
        QVERIFY(
            f.logged(QStringLiteral("zerra: secure storage write failed: the keychain refused")));
    }

    // --- preferences ---------------------------------------------------------------------------

    void getters_data()
    {
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("stored"); // JSON of the stored value; empty: absent
        QTest::addColumn<QVariant>("expected");
        // Each row is named after its getter and case, for example "sidebarRowHeight above", so a
        // failing row can be found in the output.
        const auto row = [](const char *getter, const char *key, const char *stored,
                            QVariant expected, const char *what) {
            QTest::addRow("%s %s", getter, what)
                << QString::fromLatin1(getter) << QString::fromLatin1(key) << QByteArray(stored)
                << expected;
        };
        // Each getter has a default used when the key is absent; the "wrong type" rows show that a
        // stored value of another JSON type also yields the default, never a converted value.
        row("currentWorkspace", "workspaces.current", "", -1, "absent");
        row("currentWorkspace", "workspaces.current", "2", 2, "stored");
        // The text "2" is not read as the number 2; currentWorkspace falls back to -1.
        row("currentWorkspace", "workspaces.current", "\"2\"", -1, "wrong type");
        row("allWorkspacesTheme", "workspaces.allTheme", "", "Aurora", "absent");
        row("allWorkspacesTheme", "workspaces.allTheme", "\"Midnight\"", "Midnight", "stored");
        row("allWorkspacesTheme", "workspaces.allTheme", "5", "Aurora", "wrong type");
        row("personalMembershipApplied", "workspaces.personalDefault.v1", "", false, "absent");
        row("personalMembershipApplied", "workspaces.personalDefault.v1", "true", true, "stored");
        row("personalMembershipApplied", "workspaces.personalDefault.v1", "\"yes\"", false,
            "wrong type");
        row("sidebarHidden", "ui.sidebarHidden", "", false, "absent");
        row("sidebarHidden", "ui.sidebarHidden", "true", true, "stored");
        row("sidebarHidden", "ui.sidebarHidden", "1", false, "wrong type");
        row("sidebarRight", "ui.sidebarSide", "", false, "absent");
        // sidebarRight is true only for the exact text "right"; "Right" and a boolean both read as
        // left.
        row("sidebarRight", "ui.sidebarSide", "\"right\"", true, "right");
        row("sidebarRight", "ui.sidebarSide", "\"Right\"", false, "other case");
        row("sidebarRight", "ui.sidebarSide", "true", false, "wrong type");
        // Row height defaults to 34 and is clamped to 30..42: 36.5 is kept, 50 reads as 42, 10.0
        // reads as 30.
        row("sidebarRowHeight", "ui.sidebarRowHeight", "", 34.0, "absent");
        row("sidebarRowHeight", "ui.sidebarRowHeight", "36.5", 36.5, "inside");
        row("sidebarRowHeight", "ui.sidebarRowHeight", "50", 42.0, "above");
        row("sidebarRowHeight", "ui.sidebarRowHeight", "10.0", 30.0, "below");
        row("sidebarRowHeight", "ui.sidebarRowHeight", "\"40\"", 34.0, "wrong type");
        // Preview height defaults to 150 and is clamped to 96..240: 20 reads as 96, 300.5 as 240.
        row("htmlBubblePreviewHeight", "ui.htmlBubblePreviewHeight", "", 150.0, "absent");
        row("htmlBubblePreviewHeight", "ui.htmlBubblePreviewHeight", "20", 96.0, "below");
        row("htmlBubblePreviewHeight", "ui.htmlBubblePreviewHeight", "300.5", 240.0, "above");
        row("htmlBubblePreviewHeight", "ui.htmlBubblePreviewHeight", "200", 200.0, "inside");
        // Mode names match case-sensitively, so "HtmlPreview" falls back to textSnippet.
        row("htmlBubbleMode", "ui.htmlBubbleMode", "", "textSnippet", "absent");
        row("htmlBubbleMode", "ui.htmlBubbleMode", "\"htmlPreview\"", "htmlPreview", "stored");
        row("htmlBubbleMode", "ui.htmlBubbleMode", "\"HtmlPreview\"", "textSnippet",
            "unknown name");
        row("htmlBubbleMode", "ui.htmlBubbleMode", "1", "textSnippet", "wrong type");
        row("focusMessagesOnHover", "ui.focusMessagesOnHover", "", true, "absent");
        row("focusMessagesOnHover", "ui.focusMessagesOnHover", "false", false, "stored");
        row("focusMessagesOnHover", "ui.focusMessagesOnHover", "0", true, "wrong type");
        row("conversationGrouping", "ui.conversationGrouping", "", "participants", "absent");
        row("conversationGrouping", "ui.conversationGrouping", "\"subject\"", "subject", "stored");
        row("conversationGrouping", "ui.conversationGrouping", "\"Subject\"", "participants",
            "unknown name");
        row("notificationsEnabled", "notifications.enabled.v1", "", true, "absent");
        row("notificationsEnabled", "notifications.enabled.v1", "false", false, "stored");
        row("notificationsEnabled", "notifications.enabled.v1", "\"false\"", true, "wrong type");
        row("demoDismissed", "demo.dismissed", "", false, "absent");
        row("demoDismissed", "demo.dismissed", "true", true, "stored");
        // The interval must be a positive integer: 0, -3 and 2.5 all read as the default 5.
        row("syncIntervalMinutes", "sync.intervalMinutes", "", 5, "absent");
        row("syncIntervalMinutes", "sync.intervalMinutes", "15", 15, "stored");
        row("syncIntervalMinutes", "sync.intervalMinutes", "0", 5, "zero");
        row("syncIntervalMinutes", "sync.intervalMinutes", "-3", 5, "negative");
        row("syncIntervalMinutes", "sync.intervalMinutes", "2.5", 5, "wrong type");
        // The key is "notify." followed by the account id; without a stored number the result is
        // -1.
        row("lastNotifiedUid", "notify.acc-1", "", qint64(-1), "absent");
        row("lastNotifiedUid", "notify.acc-1", "77", qint64(77), "stored");
        row("lastNotifiedUid", "notify.acc-1", "\"77\"", qint64(-1), "wrong type");
        // Workspaces are stored as JSON text inside a string; absent, empty, undecodable or an
        // empty list all give one default workspace named Personal.
        row("workspaceNames", "workspaces.v1", "", "Personal", "absent");
        row("workspaceNames", "workspaces.v1", "\"\"", "Personal", "empty text");
        row("workspaceNames", "workspaces.v1", "\"not json\"", "Personal", "undecodable");
        row("workspaceNames", "workspaces.v1", "\"[]\"", "Personal", "empty list");
        // The stored string is escaped twice; decoded, it is a one-item list whose workspace is
        // named Work with null emoji and account ids.
        row("workspaceNames", "workspaces.v1",
            "\"[{\\\"name\\\":\\\"Work\\\",\\\"themeKey\\\":\\\"Midnight\\\",\\\"emoji\\\":null,"
            "\\\"accountIds\\\":null}]\"",
            "Work", "stored");
        // Recipients without "@" are dropped on read, and the case of the rest is kept.
        row("recentRecipients", "mail.recentRecipients.v1", "", "", "absent");
        row("recentRecipients", "mail.recentRecipients.v1", "[\"a@x.org\",\"no at\",\"B@Y.org\"]",
            "a@x.org,B@Y.org", "without @ dropped");
        // Blocked senders are trimmed and lower-cased on read, and empty entries are dropped.
        row("blockedSenders", "privacy.blockedSenders.v1", "[\" A@X.org \",\"\",\"b@y.org\"]",
            "a@x.org,b@y.org", "trimmed and lower-cased");
        row("trustedRemoteContentSenders", "privacy.remoteContentSenders.v1", "[\"Z@Z.org\"]",
            "z@z.org", "lower-cased");
    }
    void getters()
    {
        QFETCH(QString, getter);
        QFETCH(QString, key);
        QFETCH(QByteArray, stored);
        QFETCH(QVariant, expected);
        StoreFixture f;
        // An empty stored column leaves the key absent, which gives the "absent" rows.
        if (!stored.isEmpty())
            f.preferences->setRawValue(key, parseJson(stored));
        // The store is created after seeding, so its first read sees the stored value.
        AccountStore s(f.environment());
        // Sets have no order, so members are sorted and joined with commas before comparing with
        // the expected text.
        const auto sorted = [](const QSet<QString> &set) {
            QStringList list(set.begin(), set.end());
            list.sort();
            return list.join(QLatin1Char(','));
        };
        QVariant actual;
        // Enum getters are turned into their names so that every row can compare against a
        // QVariant.
        if (getter == "currentWorkspace")
            actual = runTask(s.currentWorkspace());
        else if (getter == "allWorkspacesTheme")
            actual = runTask(s.allWorkspacesTheme());
        else if (getter == "personalMembershipApplied")
            actual = runTask(s.personalMembershipApplied());
        else if (getter == "sidebarHidden")
            actual = runTask(s.sidebarHidden());
        else if (getter == "sidebarRight")
            actual = runTask(s.sidebarRight());
        else if (getter == "sidebarRowHeight")
            actual = runTask(s.sidebarRowHeight());
        else if (getter == "htmlBubblePreviewHeight")
            actual = runTask(s.htmlBubblePreviewHeight());
        else if (getter == "htmlBubbleMode")
            actual = HtmlBubbleModeX::name(runTask(s.htmlBubbleMode()));
        else if (getter == "focusMessagesOnHover")
            actual = runTask(s.focusMessagesOnHover());
        else if (getter == "conversationGrouping")
            actual = ConversationGroupingX::name(runTask(s.conversationGrouping()));
        else if (getter == "notificationsEnabled")
            actual = runTask(s.notificationsEnabled());
        else if (getter == "demoDismissed")
            actual = runTask(s.demoDismissed());
        else if (getter == "syncIntervalMinutes")
            actual = runTask(s.syncIntervalMinutes());
        else if (getter == "lastNotifiedUid")
            actual = runTask(s.lastNotifiedUid(QStringLiteral("acc-1")));
        else if (getter == "workspaceNames")
            actual = runTask(s.workspaces()).front().name;
        else if (getter == "recentRecipients")
            actual = runTask(s.recentRecipients()).join(QLatin1Char(','));
        else if (getter == "blockedSenders")
            actual = sorted(runTask(s.blockedSenders()));
        else if (getter == "trustedRemoteContentSenders")
            actual = sorted(runTask(s.trustedRemoteContentSenders()));
        else
            QFAIL("unknown getter");
        // A text expectation is compared with the actual value's toString form, so the content is
        // checked rather than the QVariant's stored type.
        if (expected.typeId() == QMetaType::QString)
            actual = actual.toString();
        QCOMPARE(actual, expected);
    }

    void settersStoreTheConvertedValue()
    {
        StoreFixture f;
        AccountStore s(f.environment());
        // An absent key gives a null Json, which no expected value below equals.
        const auto raw = [&](const char *key) {
            return f.preferences->rawValue(QString::fromLatin1(key)).value_or(Json());
        };
        // Setters clamp before storing: 10 is written as 30.0, the lower bound.
        runTask(s.setSidebarRowHeight(10));
        QVERIFY(raw("ui.sidebarRowHeight") == Json(30.0));
        // 500 is stored as 240.0, the upper bound of the preview height.
        runTask(s.setHtmlBubblePreviewHeight(500));
        QVERIFY(raw("ui.htmlBubblePreviewHeight") == Json(240.0));
        // The boolean is stored as the text "right" or "left", not as true or false.
        runTask(s.setSidebarRight(true));
        QVERIFY(raw("ui.sidebarSide") == Json("right"));
        runTask(s.setSidebarRight(false));
        QVERIFY(raw("ui.sidebarSide") == Json("left"));
        runTask(s.setPersonalMembershipApplied());
        QVERIFY(raw("workspaces.personalDefault.v1") == Json(true));
        runTask(s.setHtmlBubbleMode(HtmlBubbleMode::htmlPreview));
        QVERIFY(raw("ui.htmlBubbleMode") == Json("htmlPreview"));
        runTask(s.setConversationGrouping(ConversationGrouping::subject));
        QVERIFY(raw("ui.conversationGrouping") == Json("subject"));
        runTask(s.setSyncIntervalMinutes(0)); // stored unchanged, read as the default
        QVERIFY(raw("sync.intervalMinutes") == Json(0));
        QCOMPARE(runTask(s.syncIntervalMinutes()), 5);
        // The id is a plain argument here, so any account id round-trips through its own key.
        runTask(s.setLastNotifiedUid(QStringLiteral("acc"), 912));
        QCOMPARE(runTask(s.lastNotifiedUid(QStringLiteral("acc"))), 912);
        // A workspace saved with an empty account list...
        runTask(s.saveWorkspaces(
            {Workspace{QStringLiteral("Work"), QStringLiteral("Midnight"), {}, QStringList()}}));
        // ...reads back as an empty list that is present, not as nullopt, which the getter rows
        // show for a stored null.
        QCOMPARE(runTask(s.workspaces()).front().accountIds,
                 std::optional<QStringList>(QStringList()));
    }

    void recentRecipientsKeepTheFirstHundred()
    {
        StoreFixture f;
        AccountStore s(f.environment());
        // The first entry is trimmed and lower-cased, "no-at-sign" is dropped, and the third
        // repeats the first once both are normalised.
        QStringList given{QStringLiteral("  Mixed@Case.ORG "), QStringLiteral("no-at-sign"),
                          QStringLiteral("mixed@case.org")};
        // Another 150 addresses push the list past its limit.
        for (int i = 0; i < 150; ++i)
            given.append(QStringLiteral("r%1@x.org").arg(i));
        runTask(s.saveRecentRecipients(given));
        const QStringList stored = runTask(s.recentRecipients());
        QCOMPARE(stored.size(), 100);
        QCOMPARE(stored.first(), QStringLiteral("mixed@case.org"));
        QCOMPARE(stored.last(), QStringLiteral("r98@x.org"));
    }

    void sendersAreStoredSortedAndLowerCased()
    {
        StoreFixture f;
        AccountStore s(f.environment());
        // The input holds "b", " A" with a space, "a" and an empty entry.
        runTask(s.setBlockedSenders({QStringLiteral("b@x.org"), QStringLiteral(" A@x.org"),
                                     QStringLiteral("a@x.org"), QString()}));
        QCOMPARE(f.preferences->textListValue(QStringLiteral("privacy.blockedSenders.v1")),
                 std::optional<QStringList>({"", "a@x.org", "a@x.org", "b@x.org"}));
        QCOMPARE(runTask(s.blockedSenders()), QSet<QString>({"a@x.org", "b@x.org"}));
    }

    void snoozedThreadsSkipWhatDoesNotParse()
    {
        StoreFixture f;
        AccountStore s(f.environment());
        const Instant wake = *fromIso8601(QStringLiteral("2024-05-01T09:30:00Z"));
        // A snoozed thread round-trips through the preference unchanged.
        runTask(s.setSnoozedThreads({{QStringLiteral("t1"), wake}}));
        QCOMPARE(runTask(s.snoozedThreads()), (std::map<QString, Instant>{{"t1", wake}}));
        // The text holds t1 in a form with milliseconds, t2 with text that does not parse and t3
        // as a number.
        f.preferences->setText(QStringLiteral("mail.snoozedThreads.v1"),
                               "{\"t1\":\"2024-05-01T09:30:00.000Z\",\"t2\":\"soon\",\"t3\":5}");
        // Only t1 survives, and its millisecond form gives the same instant that was saved.
        QCOMPARE(runTask(s.snoozedThreads()), (std::map<QString, Instant>{{"t1", wake}}));
        // A top level that is not an object yields no snoozed threads.
        f.preferences->setText(QStringLiteral("mail.snoozedThreads.v1"), "[1]");
        QVERIFY(runTask(s.snoozedThreads()).empty());
    }

    void coverageKeepsTheNewestFiveHundred()
    {
        StoreFixture f;
        AccountStore s(f.environment());
        std::map<QString, Instant> coverage;
        const Instant base = *fromIso8601(QStringLiteral("2024-01-01T00:00:00Z"));
        // 600 keys one minute apart, so k599 is the newest and k0 the oldest.
        for (int i = 0; i < 600; ++i)
            coverage[QStringLiteral("k%1").arg(i)] = base + std::chrono::minutes(i);
        runTask(s.saveConversationHistoryCoverage(coverage));
        const auto stored = runTask(s.conversationHistoryCoverage());
        // The 500 newest are k100 to k599; k99 and older are dropped.
        QCOMPARE(stored.size(), 500u);
        QVERIFY(stored.count(QStringLiteral("k599")) && stored.count(QStringLiteral("k100")));
        QVERIFY(!stored.count(QStringLiteral("k99")));
        const Json text = parseJson(
            f.preferences->textValue(QStringLiteral("cache.conversationCoverage.v1"))->toUtf8());
        QCOMPARE(text.begin().key(), std::string("k599")); // newest first

        // A null value and text that does not parse lose only their own entry, leaving "a".
        f.preferences->setText(QStringLiteral("cache.conversationCoverage.v1"),
                               "{\"a\":\"2024-01-01T00:00:00Z\",\"b\":null,\"c\":\"later\"}");
        QCOMPARE(runTask(s.conversationHistoryCoverage()).size(), 1u);
        // A number value instead empties the whole map, unlike the snoozed threads, where a number
        // was skipped.
        f.preferences->setText(QStringLiteral("cache.conversationCoverage.v1"),
                               "{\"a\":\"2024-01-01T00:00:00Z\",\"b\":7}");
        QVERIFY(runTask(s.conversationHistoryCoverage()).empty());
    }

    void theGoogleClientPair()
    {
        StoreFixture f;
        AccountStore s(f.environment());
        // With nothing stored, the store still returns a non-empty client id of its own.
        const GmailClientCredentials builtIn = runTask(s.gmailClient());
        QVERIFY(!builtIn.clientId.isEmpty());

        // What an earlier installation left in the preferences is still read...
        f.preferences->setText(QStringLiteral("gmail.clientId"), QStringLiteral("old-id"));
        f.preferences->setText(QStringLiteral("gmail.clientSecret"), QStringLiteral("old-secret"));
        QCOMPARE(runTask(s.gmailClient()), (GmailClientCredentials{"old-id", "old-secret"}));

        // ...until a new pair moves the secret into the secure store.
        runTask(s.setGmailClient(QStringLiteral("  my-id  "), QStringLiteral(" my-secret ")));
        // The new pair is trimmed before it is stored.
        QCOMPARE(runTask(s.gmailClient()), (GmailClientCredentials{"my-id", "my-secret"}));
        // The secret no longer sits in the preferences; only the id stays there.
        QVERIFY(!f.preferences->contains(QStringLiteral("gmail.clientSecret")));
        QCOMPARE(f.preferences->rawValue(QStringLiteral("gmail.clientId")),
                 std::optional<Json>("my-id"));

        // An id with an empty secret is returned as given rather than falling back to the built-in
        // pair.
        runTask(s.setGmailClient(QStringLiteral(" other-id "), QString()));
        QCOMPARE(runTask(s.gmailClient()), (GmailClientCredentials{"other-id", ""}));
        // Clearing both values brings back the built-in pair.
        runTask(s.setGmailClient(QString(), QString()));
        QCOMPARE(runTask(s.gmailClient()), builtIn);
    }

    void reloadShowsWhatAnotherInstanceWrote()
    {
        StoreFixture f;
        AccountStore s(f.environment());
        QCOMPARE(runTask(s.demoDismissed()), false);
        // A second PreferenceStore on the same file stands for another instance writing the shared
        // preferences.
        PreferenceStore other(f.preferences->filePath());
        other.setBool(QStringLiteral("demo.dismissed"), true);
        // The store still returns its earlier value; the new value only shows after
        // reloadPreferences.
        QCOMPARE(runTask(s.demoDismissed()), false);
        runTask(s.reloadPreferences());
        QCOMPARE(runTask(s.demoDismissed()), true);
    }
};

QTEST_GUILESS_MAIN(TestAccountStore)
#include "tst_account_store.moc"
