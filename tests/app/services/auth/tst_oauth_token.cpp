/*
 * Checks the OAuth token's JSON form and the parser of token responses. sample() builds one token
 * with every field filled, which the serialization tests write, read back and compare byte for
 * byte. failureOf() turns an Error thrown by parsing into its message, so a table row can state an
 * expected failure as text, with an empty string meaning success. The parse tests pass
 * parseTokenResponse a provider name and an optional fallback refresh token. They check which
 * values win, how lifetimes and creation times are read, and that a failure names a field but
 * never its content.
 */
#include "app/services/auth/oauth_token.h"
#include "base/errors.h"

#include <QtTest>

using namespace tolvane;

namespace {

// The access token holds double quotes so the JSON writer has to escape them, and the creation
// time has six fraction digits so a round trip must keep microseconds.
OAuthToken sample()
{
    OAuthToken token;
    token.accessToken = QStringLiteral("ya29.a0\"quoted\"");
    token.expiresIn = 3599;
    token.refreshToken = QStringLiteral("1//0gRefresh");
    token.scope = QStringLiteral("https://mail.example/ openid email profile");
    token.tokenType = QStringLiteral("Bearer");
    // fromIso8601 gives an optional that is dereferenced unchecked, so this literal has to stay
    // parseable.
    token.created = *fromIso8601(QStringLiteral("2026-01-02T03:04:05.123456Z"));
    token.provider = QStringLiteral("gmail");
    return token;
}

// Returns the message of an Error thrown by work, or an empty string when work returns normally;
// exceptions of any other type are not caught and end the test.
QString failureOf(const std::function<void()> &work)
{
    try {
        work();
    } catch (const Error &error) {
        return error.message();
    }
    return {};
}

} // namespace

class TestOAuthToken : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void jsonKeysInOrder()
    {
        // The exact bytes pin the key order from access_token to provider, the compact form
        // without spaces, the backslash escaping of the quotes and the six-digit UTC creation
        // time.
        const QByteArray expected =
            "{\"access_token\":\"ya29.a0\\\"quoted\\\"\",\"expires_in\":3599,"
            R"("refresh_token":"1//0gRefresh",)"
            R"("scope":"https://mail.example/ openid email profile",)"
            R"("token_type":"Bearer","created":"2026-01-02T03:04:05.123456Z",)"
            R"("provider":"gmail"})";
        QCOMPARE(sample().toJson(), expected);
    }

    void jsonRoundTrip()
    {
        const OAuthToken token = sample();
        // Relies on OAuthToken equality covering every field, so any field lost in the round trip
        // fails here.
        QCOMPARE(OAuthToken::fromJson(token.toJson()), token);
        OAuthToken microsoft = token;
        microsoft.provider = QStringLiteral("microsoft");
        // One accented character and one outside the Basic Multilingual Plane check that non-ASCII
        // text survives the UTF-8 encoding.
        microsoft.accessToken = QStringLiteral("EwB\u00e9\U0001F600");
        QCOMPARE(OAuthToken::fromJson(microsoft.toJson()), microsoft);
        // Writing the parsed token again must give the same bytes, so a read-then-write cycle
        // never changes a stored token.
        QCOMPARE(OAuthToken::fromJson(microsoft.toJson()).toJson(), microsoft.toJson());
    }

    void storedTokenFromAnotherWriter()
    {
        // Another writer may use other fraction digits, an offset or a real lifetime.
        const OAuthToken token = OAuthToken::fromJson(
            R"({"provider":"microsoft","created":"2026-01-02T04:04:05+01:00","expires_in":3599.0,)"
            R"("access_token":"a","refresh_token":"r","scope":"s","token_type":"Bearer"})");
        QCOMPARE(token.provider, QStringLiteral("microsoft"));
        // A lifetime written as 3599.0 is accepted as a number and kept as the integer 3599.
        QCOMPARE(token.expiresIn, 3599);
        // The offset is folded into UTC: 04:04:05 at +01:00 becomes 03:04:05Z, written with six
        // zero fraction digits.
        QCOMPARE(toIso8601(token.created), QStringLiteral("2026-01-02T03:04:05.000000Z"));
    }

    void tokenResponse_data()
    {
        // Each row gives a response body and a fallback refresh token, then either the expected
        // refresh token and lifetime or the expected failure text.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("fallback"); // empty: none
        QTest::addColumn<QString>("refreshToken");
        QTest::addColumn<qint64>("expiresIn");
        QTest::addColumn<QString>("failure"); // empty: parses
        // Fields shared by the well-formed rows; each row adds expires_in, refresh_token or
        // created after them.
        const QByteArray base = R"("access_token":"a","scope":"s","token_type":"Bearer")";
        QTest::newRow("complete") << "{" + base + R"(,"expires_in":3600,"refresh_token":"r"})"
                                  << ""
                                  << "r" << qint64(3600) << "";
        // The answer has no refresh_token, so the fallback is taken.
        QTest::newRow("fallback used") << "{" + base + R"(,"expires_in":3600})"
                                       << "old"
                                       << "old" << qint64(3600) << "";
        QTest::newRow("answer wins over fallback")
            << "{" + base + R"(,"expires_in":3600,"refresh_token":"new"})"
            << "old"
            << "new" << qint64(3600) << "";
        // 3599.9 is cut to 3599, not rounded up to 3600.
        QTest::newRow("real lifetime cut")
            << "{" + base + R"(,"expires_in":3599.9,"refresh_token":"r"})"
            << ""
            << "r" << qint64(3599) << "";
        // With neither an answered nor a fallback refresh token, parsing fails and names
        // refresh_token.
        QTest::newRow("no refresh token, no fallback")
            << "{" + base + R"(,"expires_in":3600})"
            << ""
            << "" << qint64(0) << "The OAuth token could not be read: refresh_token.";
        // A lifetime must be a JSON number: here a numeric string and, in the next row, a boolean
        // are both rejected.
        QTest::newRow("lifetime as text")
            << "{" + base + R"(,"expires_in":"3600","refresh_token":"r"})"
            << ""
            << "" << qint64(0) << "The OAuth token could not be read: expires_in.";
        QTest::newRow("lifetime as boolean")
            << "{" + base + R"(,"expires_in":true,"refresh_token":"r"})"
            << ""
            << "" << qint64(0) << "The OAuth token could not be read: expires_in.";
        // A null token_type counts as unreadable, the same as a missing one.
        QTest::newRow("token type null")
            << QByteArray(R"({"access_token":"a","scope":"s","token_type":null,"expires_in":1,)"
                          R"("refresh_token":"r"})")
            << ""
            << "" << qint64(0) << "The OAuth token could not be read: token_type.";
        QTest::newRow("no scope")
            << QByteArray(
                   R"({"access_token":"a","token_type":"B","expires_in":1,"refresh_token":"r"})")
            << ""
            << "" << qint64(0) << "The OAuth token could not be read: scope.";
        // A created value that is present but not a timestamp fails instead of falling back to the
        // parse time.
        QTest::newRow("bad created")
            << "{" + base + R"(,"expires_in":1,"refresh_token":"r","created":"yesterday"})"
            << ""
            << "" << qint64(0) << "The OAuth token could not be read: created.";
        // An array and empty input both fail with the same message, since neither yields a JSON
        // object.
        QTest::newRow("array") << QByteArray("[]") << ""
                               << "" << qint64(0)
                               << "The OAuth token could not be read: not a JSON object.";
        QTest::newRow("empty") << QByteArray() << ""
                               << "" << qint64(0)
                               << "The OAuth token could not be read: not a JSON object.";
    }
    void tokenResponse()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, fallback);
        QFETCH(QString, refreshToken);
        QFETCH(qint64, expiresIn);
        QFETCH(QString, failure);
        // The table's empty string stands for no fallback, so it becomes nullopt rather than an
        // optional holding an empty string.
        const auto fallbackToken = fallback.isEmpty() ? std::nullopt : std::optional(fallback);
        OAuthToken token;
        QCOMPARE(failureOf([&] {
                     token = parseTokenResponse(body, QStringLiteral("gmail"), fallbackToken);
                 }),
                 failure);
        // Fields are checked only when parsing succeeded; after a failure token keeps its default
        // value.
        if (failure.isEmpty()) {
            QCOMPARE(token.refreshToken, refreshToken);
            QCOMPARE(token.expiresIn, expiresIn);
            QCOMPARE(token.provider, QStringLiteral("gmail"));
        }
    }

    // The provider is always the argument, even when the body names another one.
    void responseTimesAndProvider()
    {
        const Instant before = now();
        const OAuthToken fresh = parseTokenResponse(
            R"({"access_token":"a","expires_in":1,"refresh_token":"r","scope":"s",)"
            R"("token_type":"Bearer","provider":"someone else"})",
            QStringLiteral("microsoft"));
        QCOMPARE(fresh.provider, QStringLiteral("microsoft"));
        // With no created in the body, the creation time is the parse time, so it must lie between
        // the two now() readings.
        QVERIFY(fresh.created >= before && fresh.created <= now());

        const OAuthToken dated = parseTokenResponse(
            R"({"access_token":"a","expires_in":1,"refresh_token":"r","scope":"s",)"
            R"("token_type":"Bearer","created":"2024-05-06T07:08:09.5Z"})",
            QStringLiteral("gmail"));
        // When created is given it is read from the body: a one-digit fraction .5 is kept as
        // .500000.
        QCOMPARE(toIso8601(dated.created), QStringLiteral("2024-05-06T07:08:09.500000Z"));
    }

    // Token texts are secrets: a failure names the field, never the content.
    void failuresQuoteNoSecret()
    {
        const QString failure = failureOf([] {
            // The body lacks several required fields, so parsing fails while both secret strings
            // are in the input.
            parseTokenResponse(
                R"({"access_token":"SECRET-ACCESS","refresh_token":"SECRET-REFRESH"})",
                QStringLiteral("gmail"));
        });
        QVERIFY(!failure.isEmpty());
        QVERIFY(!failure.contains(QLatin1String("SECRET")));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestOAuthToken)
#include "tst_oauth_token.moc"
