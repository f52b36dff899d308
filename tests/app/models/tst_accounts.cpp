// Account and workspace records as they are stored: the account list in the secure store and the
// workspace list in the preferences depend on these exact forms.
#include "app/models/account_config.h"
#include "app/models/workspace.h"
#include "app/models/workspace_theme.h"

#include <QTest>

using namespace tolvane;
using Json = nlohmann::ordered_json;

class TestAccounts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A record with only id, email and kind must read: ports default to 993 and 465, both
    // securities to ssl, notifications on, and every optional field absent.
    void minimalAccountReadsDefaults()
    {
        const auto a = AccountConfig::fromJson(
            Json::parse(R"({"id":"a1","email":"me@example.org","kind":"imap"})"));
        QCOMPARE(a.displayName, QString());
        QCOMPARE(a.incomingPort, 993);
        QCOMPARE(a.outgoingPort, 465);
        QCOMPARE(a.incomingSecurity, Security::ssl);
        QCOMPARE(a.outgoingSecurity, Security::ssl);
        QVERIFY(a.notificationsEnabled);
        QVERIFY(!a.oauthTokenJson && !a.oauthClientId && !a.avatarUrl && !a.colorValue);
    }

    // Each row is a record that fromJson must reject rather than coerce: kind and security names
    // are matched exactly, required fields may not be missing or null, and every field must have
    // its JSON type.
    void readFailures_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("kind capitalised") << QByteArray(R"({"id":"a","email":"e","kind":"Imap"})");
        QTest::newRow("unknown security")
            << QByteArray(R"({"id":"a","email":"e","kind":"imap","incomingSecurity":"tls"})");
        QTest::newRow("no id") << QByteArray(R"({"email":"e","kind":"imap"})");
        QTest::newRow("null email") << QByteArray(R"({"id":"a","email":null,"kind":"imap"})");
        QTest::newRow("port as text")
            << QByteArray(R"({"id":"a","email":"e","kind":"imap","incomingPort":"993"})");
        // Rejected even though 993.0 has an integral value: ports must be stored as JSON integers.
        QTest::newRow("port as real")
            << QByteArray(R"({"id":"a","email":"e","kind":"imap","incomingPort":993.0})");
        QTest::newRow("host as number")
            << QByteArray(R"({"id":"a","email":"e","kind":"imap","incomingHost":5})");
        QTest::newRow("notifications as text")
            << QByteArray(R"({"id":"a","email":"e","kind":"imap","notificationsEnabled":"yes"})");
        // A top-level array instead of an object also fails.
        QTest::newRow("not an object") << QByteArray(R"(["a"])");
    }
    void readFailures()
    {
        QFETCH(QByteArray, json);
        // Any std::exception passes, so these rows fix that reading fails, not which error type it
        // raises.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 AccountConfig::fromJson(Json::parse(json.toStdString())));
    }

    // A null security reads as the ssl default, unlike an unknown name, which throws.
    void nullSecurityReadsSsl()
    {
        const auto a = AccountConfig::fromJson(Json::parse(
            R"({"id":"a","email":"e","kind":"pop3","incomingSecurity":null,"outgoingSecurity":"starttls"})"));
        QCOMPARE(a.incomingSecurity, Security::ssl);
        QCOMPARE(a.outgoingSecurity, Security::starttls);
        QCOMPARE(a.kind, AccountKind::pop3);
    }

    // toJson must write all eighteen keys in this fixed order, with unset optionals present as
    // null; Json here is ordered_json, which keeps insertion order, so walking it yields the order
    // written.
    void roundTripKeepsEveryKeyInOrder()
    {
        AccountConfig a;
        a.id = QStringLiteral("id-1");
        a.email = QStringLiteral("ann@example.org");
        a.kind = AccountKind::gmail;
        a.colorValue = 0xFF5B5BD6;
        a.avatarUrl = QStringLiteral("file:///p.png");
        const Json j = a.toJson();
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys.push_back(it.key());
        const std::vector<std::string> expected{"id",
                                                "displayName",
                                                "email",
                                                "kind",
                                                "incomingHost",
                                                "incomingPort",
                                                "incomingSecurity",
                                                "outgoingHost",
                                                "outgoingPort",
                                                "outgoingSecurity",
                                                "username",
                                                "password",
                                                "oauthTokenJson",
                                                "oauthClientId",
                                                "avatarUrl",
                                                "signature",
                                                "notificationsEnabled",
                                                "colorValue"};
        QCOMPARE(keys, expected);
        QVERIFY(j["oauthTokenJson"].is_null());
        QCOMPARE(j["kind"].get<std::string>(), std::string("gmail"));
        // The colour must be written as a JSON integer.
        QVERIFY(j["colorValue"].is_number_integer());
        // Reading the written form back must give an equal record, including the fields set above.
        QCOMPARE(AccountConfig::fromJson(j), a);

        const std::vector<AccountConfig> list{a, a};
        // The list codec round-trips too, and both of the two equal entries are kept.
        QCOMPARE(AccountConfig::decodeList(AccountConfig::encodeList(list)), list);
    }

    // One bad element (the second lacks email and kind) fails the whole list; an object, or text
    // that is not JSON, also throws rather than giving an empty list.
    void decodeListFailsAsAWhole()
    {
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 AccountConfig::decodeList(QByteArrayLiteral(
                                     R"([{"id":"a","email":"e","kind":"imap"},{"id":"b"}])")));
        QVERIFY_THROWS_EXCEPTION(std::exception, AccountConfig::decodeList("{}"));
        QVERIFY_THROWS_EXCEPTION(std::exception, AccountConfig::decodeList("not json"));
    }

    // The display name is trimmed; when nothing is left the address carries no name at all, not an
    // empty one.
    void senderAddress_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("blanks only") << QStringLiteral("   ") << QString();
        QTest::newRow("padded word") << QStringLiteral("  Ann  ") << QStringLiteral("Ann");
        QTest::newRow("empty") << QString() << QString();
    }
    void senderAddress()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, expectedName);
        AccountConfig a;
        a.displayName = displayName;
        a.email = QStringLiteral("ann@example.org");
        const auto address = a.senderAddress();
        QCOMPARE(address.name.value_or(QString()), expectedName);
        QCOMPARE(address.name.has_value(), !expectedName.isEmpty());
        QCOMPARE(address.email, QStringLiteral("ann@example.org"));
    }

    // An empty accountIds array and an absent one are different states, and each must survive a
    // round trip; a null emoji reads as none.
    void workspaceAccountLists()
    {
        const auto empty = Workspace::fromJson(
            Json::parse(R"({"name":"W","themeKey":"Sky","emoji":null,"accountIds":[]})"));
        QVERIFY(empty.accountIds.has_value());
        QVERIFY(empty.accountIds->isEmpty());
        QVERIFY(!empty.emoji);
        const auto unassigned =
            Workspace::fromJson(Json::parse(R"({"name":"W","themeKey":"Sky"})"));
        QVERIFY(!unassigned.accountIds.has_value());
        QVERIFY(Workspace::fromJson(unassigned.toJson()) == unassigned);
        QVERIFY(Workspace::fromJson(empty.toJson()) == empty);
        // The default workspaces must round-trip through the list codec.
        const auto list = Workspace::defaults();
        QCOMPARE(Workspace::decodeList(Workspace::encodeList(list)), list);
        QCOMPARE(list.front().emoji, QStringLiteral("\u2709\uFE0F"));
        // A themeKey that is not text, and an accountIds that is not an array, both throw.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 Workspace::fromJson(Json::parse(R"({"name":"W","themeKey":1})")));
        QVERIFY_THROWS_EXCEPTION(
            std::exception,
            Workspace::fromJson(Json::parse(R"({"name":"W","themeKey":"a","accountIds":"x"})")));
    }

    // Theme lookup ignores case; an unknown or empty key falls back to Aurora, the first theme.
    void themeByKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("dark");
        QTest::newRow("lower") << QStringLiteral("aurora") << QStringLiteral("Aurora") << false;
        QTest::newRow("upper") << QStringLiteral("AURORA") << QStringLiteral("Aurora") << false;
        QTest::newRow("mixed") << QStringLiteral("aUrOrA") << QStringLiteral("Aurora") << false;
        QTest::newRow("unknown") << QStringLiteral("neon") << QStringLiteral("Aurora") << false;
        QTest::newRow("empty") << QString() << QStringLiteral("Aurora") << false;
        QTest::newRow("midnight") << QStringLiteral("midnight") << QStringLiteral("Midnight")
                                  << true;
        QTest::newRow("graphite") << QStringLiteral("Graphite") << QStringLiteral("Graphite")
                                  << true;
    }
    void themeByKey()
    {
        QFETCH(QString, key);
        QFETCH(QString, label);
        QFETCH(bool, dark);
        QCOMPARE(WorkspaceTheme::byKey(key).label, label);
        QCOMPARE(WorkspaceTheme::byKey(key).dark, dark);
    }

    // The ten themes keep this order, so index 0 is Aurora, 7 is Slate and 9 is Graphite.
    void themesInOrderWithTheirColours()
    {
        const auto &all = WorkspaceTheme::all();
        QCOMPARE(all.size(), std::size_t(10));
        QStringList labels;
        for (const auto &t : all)
            labels << t.label;
        QCOMPARE(labels, QStringList({"Aurora", "Sky", "Mint", "Peach", "Rose", "Lavender", "Sand",
                                      "Slate", "Midnight", "Graphite"}));
        QCOMPARE(all[0].gradientStart.rgba(), 0xFFB8C6F8u);
        QCOMPARE(all[9].ink.rgba(), 0xFFE8ECF1u);
        QCOMPARE(all[7].emoji, QStringLiteral("\u26AA\uFE0F"));

        // For a 200 by 100 rectangle the gradient runs through the centre (100, 50), from 34 left
        // and 47 up of it to 34 right and 47 down, with three stops, the middle one at 0.55.
        const auto g = all[0].gradient(QRectF(0, 0, 200, 100));
        QCOMPARE(g.start(), QPointF(100 - 34, 50 - 47));
        QCOMPARE(g.finalStop(), QPointF(100 + 34, 50 + 47));
        QCOMPARE(g.stops().size(), 3);
        QCOMPARE(g.stops().at(1).first, 0.55);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
