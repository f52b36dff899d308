/*
 * Tests the Google and Microsoft sign-in, token refresh and profile-picture flows against
 * ProviderFixture's loopback server and browser, and the LoopbackListener on its own. Each test
 * sets the fixture's redirect query or its token or user-info reply, runs the flow with a bounded
 * wait through signIn or finish, and then checks the outcome, the requests the server recorded
 * (parameter names in order, not just present), the page the browser got back and that the
 * listener's port is free again. Short time limits let endpoints that never answer end in a
 * time-out well inside finish's own wait.
 */
#include "app/services/auth/gmail_auth.h"
#include "app/services/auth/loopback_listener.h"
#include "app/services/auth/microsoft_auth.h"
#include "base/time.h"
#include "provider_fixture.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// The PKCE unreserved set; %1 is filled with an exact length and the anchors make the whole text
// match, so a longer or shorter value fails.
const QString unreservedPattern = QStringLiteral("^[A-Za-z0-9\\-._~]{%1}$");

// Builds the expression on each call, e.g. length 32 gives {32}; an empty text never matches a
// positive length.
bool fromUnreserved(const QString &text, int length)
{
    return QRegularExpression(unreservedPattern.arg(length)).match(text).hasMatch();
}

// Recomputes the S256 challenge from a verifier: SHA-256 of its Latin-1 bytes, base64url without
// padding. The 32-byte digest encodes to 44 characters ending in one "=", so 43 remain, which the
// Google test checks. Latin-1 is enough because a verifier holds only unreserved ASCII.
QString s256(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Starts the sign-in of the named provider and waits for its end.
struct SignInRun
{
    // picture is only ever filled for Google; Microsoft's result copies just the email and token.
    std::optional<QString> email;
    std::optional<QString> picture;
    std::optional<OAuthToken> token;
    QString error;
    // Tells a time-out apart from any other error, whose text is in error.
    bool timedOut = false;
    // Stays false when finish's own 10 s wait ran out before the task ended.
    bool done = false;
};

// Any provider name other than "gmail" runs the Microsoft flow. The secret only reaches GmailAuth;
// its default is non-empty so the Google exchange carries client_secret unless a test passes an
// empty one.
SignInRun signIn(const QString &provider, const ProviderFixture &fixture,
                 OAuthTimeLimits limits = {}, const QString &secret = QStringLiteral("s3cret"))
{
    SignInRun run;
    if (provider == QLatin1String("gmail")) {
        GmailAuth auth(QStringLiteral("google-client"), secret, fixture.environment(limits));
        const auto outcome = finish(auth.signIn());
        run.done = outcome->done;
        run.error = outcome->message();
        run.timedOut = outcome->timedOut();
        if (outcome->value) {
            run.email = outcome->value->email;
            run.picture = outcome->value->picture;
            run.token = outcome->value->token;
        }
    } else {
        MicrosoftAuth auth(QStringLiteral("ms-client"), fixture.environment(limits));
        const auto outcome = finish(auth.signIn());
        run.done = outcome->done;
        run.error = outcome->message();
        run.timedOut = outcome->timedOut();
        if (outcome->value) {
            run.email = outcome->value->email;
            run.token = outcome->value->token;
        }
    }
    return run;
}

// Google's text for a provider-side refusal; "no code" is used when the redirect has the right
// state but neither code nor error.
QString googleDenied(const QString &what)
{
    return QStringLiteral("Google sign-in was denied (") + what + QStringLiteral(").");
}

QString microsoftDenied(const QString &what)
{
    return QStringLiteral("Microsoft sign-in was denied (") + what + QStringLiteral(").");
}

// Expected for every redirect whose state is forged, missing or empty, on both providers.
const QString stateMismatch = QStringLiteral("OAuth state mismatch — aborting for safety.");

} // namespace

class TestOAuthSignIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void googleSignInSucceeds()
    {
        ProviderFixture fixture;
        // Taken before the run so the token's created time can be bounded on both sides.
        const Instant before = now();
        const SignInRun run = signIn(QStringLiteral("gmail"), fixture);
        QVERIFY(run.done);
        QCOMPARE(run.error, QString());
        QCOMPARE(run.email, QStringLiteral("ada@example.com"));
        QCOMPARE(run.picture, QStringLiteral("https://pictures.example/ada.png"));
        QCOMPARE(run.token->accessToken, QStringLiteral("ya29.access"));
        QCOMPARE(run.token->refreshToken, QStringLiteral("1//refresh"));
        // The values come from ProviderFixture::defaultTokenBody, read field by field into the
        // token.
        QCOMPARE(run.token->expiresIn, 3599);
        QCOMPARE(run.token->scope, QStringLiteral("granted scope"));
        QCOMPARE(run.token->tokenType, QStringLiteral("Bearer"));
        QCOMPARE(run.token->provider, QStringLiteral("gmail"));
        QVERIFY(run.token->created >= before && run.token->created <= now());

        // The authorisation URL: endpoint and every parameter in order.
        QCOMPARE(fixture.browser->opened.size(), 1);
        const QUrl authorization = fixture.browser->opened.first();
        QCOMPARE(authorization.path(), QStringLiteral("/o/oauth2/v2/auth"));
        const auto query = queryFields(authorization);
        // names keeps the query's order, so this pins the parameter order as well as the set.
        QCOMPARE(names(query), (QStringList{"client_id", "redirect_uri", "response_type", "scope",
                                            "code_challenge", "code_challenge_method", "state",
                                            "access_type", "prompt"}));
        QCOMPARE(value(query, "client_id"), QStringLiteral("google-client"));
        const QString redirectUri = value(query, "redirect_uri");
        // Loopback on "localhost" with a port and no path; a trailing "/" would fail the anchored
        // pattern.
        QVERIFY2(QRegularExpression("^http://localhost:[0-9]+$").match(redirectUri).hasMatch(),
                 qPrintable(redirectUri));
        QCOMPARE(value(query, "response_type"), QStringLiteral("code"));
        QCOMPARE(value(query, "scope"), googleScopes());
        QVERIFY(googleScopes().endsWith(QLatin1String("/ openid email profile")));
        QCOMPARE(value(query, "code_challenge_method"), QStringLiteral("S256"));
        QCOMPARE(value(query, "access_type"), QStringLiteral("offline"));
        QCOMPARE(value(query, "prompt"), QStringLiteral("consent"));
        // A fresh 32-character state; the redirect must echo it back for the code to be accepted.
        QVERIFY(fromUnreserved(value(query, "state"), 32));
        // Spaces travel as %20, never as "+" (which a provider may read as a plus).
        QVERIFY(authorization.toEncoded().contains("%20openid%20email%20profile"));

        // The code exchange: every field in order, the verifier behind the challenge.
        const auto exchanges = fixture.tokenRequests();
        QCOMPARE(exchanges.size(), 1);
        // Google's token endpoint sits at the server root here, while Microsoft's lies under
        // /common/oauth2/v2.0/.
        QCOMPARE(exchanges[0].path, QStringLiteral("/token"));
        QCOMPARE(exchanges[0].method, QByteArray("POST"));
        QCOMPARE(exchanges[0].headers.value("content-type"),
                 QByteArray("application/x-www-form-urlencoded"));
        const auto form = exchanges[0].form();
        QCOMPARE(names(form), (QStringList{"client_id", "client_secret", "code", "code_verifier",
                                           "grant_type", "redirect_uri"}));
        QCOMPARE(value(form, "client_id"), QStringLiteral("google-client"));
        QCOMPARE(value(form, "client_secret"), QStringLiteral("s3cret"));
        // The redirect sends "4%2Fauth-code"; the listener decodes it and the form carries
        // "4/auth-code", so a code that is double-encoded or left encoded fails here.
        QCOMPARE(value(form, "code"), QStringLiteral("4/auth-code"));
        QCOMPARE(value(form, "grant_type"), QStringLiteral("authorization_code"));
        // The exchange must repeat the exact redirect_uri of the authorisation request, port
        // included.
        QCOMPARE(value(form, "redirect_uri"), redirectUri);
        const QString verifier = value(form, "code_verifier");
        QVERIFY(fromUnreserved(verifier, 64));
        // Ties the two requests together: the challenge sent to the browser must be the S256 of
        // the verifier sent with the code; 64 unreserved characters in, 43 characters out.
        QCOMPARE(value(query, "code_challenge"), s256(verifier));
        QCOMPARE(value(query, "code_challenge").size(), 43);

        // The browser shows the outcome, and the listener is gone.
        QTRY_COMPARE(fixture.browser->pageStatus, 200);
        QVERIFY(fixture.browser->page.contains("<title>zerra</title>"));
        QVERIFY(fixture.browser->page.contains("Signed in"));
        QVERIFY(fixture.browser->page.contains("You can close this tab and return to zerra."));
        QVERIFY(fixture.browser->page.contains("✓"));
        QVERIFY(fixture.browser->page.contains("#0c0c0e"));
        // The listener is closed after answering, so its port can be bound again.
        QVERIFY(portIsFree(fixture.listenerPort()));
    }

    void microsoftSignInSucceeds()
    {
        ProviderFixture fixture;
        const SignInRun run = signIn(QStringLiteral("microsoft"), fixture);
        QVERIFY(run.done);
        QCOMPARE(run.error, QString());
        // defaultTokenBody's id token has both email and preferred_username; Microsoft takes
        // preferred_username, Google the email claim.
        QCOMPARE(run.email, QStringLiteral("ada@contoso.example"));
        QCOMPARE(run.token->provider, QStringLiteral("microsoft"));
        QCOMPARE(run.token->refreshToken, QStringLiteral("1//refresh"));

        // value(0) rather than first() so an empty list gives an empty URL and fails the
        // comparisons instead of aborting.
        const QUrl authorization = fixture.browser->opened.value(0);
        QCOMPARE(authorization.path(), QStringLiteral("/common/oauth2/v2.0/authorize"));
        const auto query = queryFields(authorization);
        // Unlike Google: response_mode is added and access_type is left out, and prompt asks for
        // account selection instead of consent.
        QCOMPARE(names(query), (QStringList{"client_id", "redirect_uri", "response_type",
                                            "response_mode", "scope", "code_challenge",
                                            "code_challenge_method", "state", "prompt"}));
        QCOMPARE(value(query, "client_id"), QStringLiteral("ms-client"));
        QCOMPARE(value(query, "response_mode"), QStringLiteral("query"));
        QCOMPARE(value(query, "scope"), microsoftScopes());
        // The identity and offline_access scopes come first, the IMAP scope sits in the middle and
        // SMTP.Send ends the list.
        QVERIFY(
            microsoftScopes().startsWith(QLatin1String("openid profile email offline_access ")));
        QVERIFY(microsoftScopes().contains(QLatin1String("/IMAP.AccessAsUser.All ")));
        QVERIFY(microsoftScopes().endsWith(QLatin1String("/SMTP.Send")));
        QCOMPARE(value(query, "prompt"), QStringLiteral("select_account"));

        const auto exchanges = fixture.tokenRequests();
        QCOMPARE(exchanges.size(), 1);
        QCOMPARE(exchanges[0].path, QStringLiteral("/common/oauth2/v2.0/token"));
        const auto form = exchanges[0].form();
        // No client_secret, and the scope list is repeated in the exchange, which Google's form
        // does not do.
        QCOMPARE(names(form), (QStringList{"client_id", "code", "code_verifier", "grant_type",
                                           "redirect_uri", "scope"}));
        QCOMPARE(value(form, "redirect_uri"), value(query, "redirect_uri"));
        QCOMPARE(value(form, "scope"), microsoftScopes());
        QCOMPARE(value(query, "code_challenge"), s256(value(form, "code_verifier")));

        QTRY_COMPARE(fixture.browser->pageStatus, 200);
        QVERIFY(fixture.browser->page.contains("<title>Tolvane</title>"));
        QVERIFY(fixture.browser->page.contains("Signed in"));
        QVERIFY(fixture.browser->page.contains("You can close this tab and return to Tolvane."));
        QVERIFY(fixture.browser->page.contains("#f7f5fc"));
        QVERIFY(portIsFree(fixture.listenerPort()));
    }

    // Each sign-in has its own verifier, state and listener.
    void twoSignInsAtOnce()
    {
        // Both tasks run at once on one GmailAuth object, so the verifier, state and listener must
        // be made per call and not kept on the object.
        ProviderFixture fixture;
        GmailAuth auth(QStringLiteral("google-client"), QString(), fixture.environment());
        auto first = std::make_shared<Outcome<GmailSignInResult>>();
        auto second = std::make_shared<Outcome<GmailSignInResult>>();
        captureInto(auth.signIn(), first);
        captureInto(auth.signIn(), second);
        QTRY_VERIFY(first->done && second->done);
        // Both messages are joined so a failure shows whichever run failed.
        QVERIFY2(first->value && second->value, qPrintable(first->message() + second->message()));
        const auto a = queryFields(fixture.browser->opened.value(0));
        const auto b = queryFields(fixture.browser->opened.value(1));
        QVERIFY(value(a, "state") != value(b, "state"));
        // Different redirect URIs mean two listeners bound to different ports at the same time.
        QVERIFY(value(a, "redirect_uri") != value(b, "redirect_uri"));
    }

    // A failed check must not tell the user "Signed in", and must not spend the code.
    void redirectRefused_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<QString>("message");
        for (const QString &provider : {QStringLiteral("gmail"), QStringLiteral("microsoft")}) {
            // Both helpers share one signature, so the conditional yields a plain function
            // pointer.
            const auto denied = provider == QLatin1String("gmail") ? googleDenied : microsoftDenied;
            // QTest::newRow takes a char pointer, hence the QByteArray row names.
            const QByteArray p = provider.toLatin1();
            QTest::newRow(p + " wrong state") << provider << "code=c&state=forged" << stateMismatch;
            // Without "{state}" the fixture sends the redirect as written, so these rows carry no
            // state, an empty one or a forged one.
            QTest::newRow(p + " no state") << provider << "code=c" << stateMismatch;
            QTest::newRow(p + " empty state") << provider << "code=c&state=" << stateMismatch;
            // The redirect holds an error, yet the expected text is the state mismatch: the state
            // is judged before the provider's error.
            QTest::newRow(p + " error, wrong state")
                << provider << "error=access_denied&state=x" << stateMismatch;
            QTest::newRow(p + " denied")
                << provider << "error=access_denied&state={state}" << denied("access_denied");
            // Right state but neither code nor error still counts as a denial, with "no code" in
            // the message.
            QTest::newRow(p + " no code, no error")
                << provider << "state={state}" << denied("no code");
        }
    }
    void redirectRefused()
    {
        QFETCH(QString, provider);
        QFETCH(QString, redirect);
        QFETCH(QString, message);
        ProviderFixture fixture;
        fixture.redirectQuery = redirect;
        const SignInRun run = signIn(provider, fixture);
        QVERIFY(run.done);
        QCOMPARE(run.error, message);
        QVERIFY(!run.token);
        // No token request: a refused redirect never spends the code.
        QCOMPARE(fixture.tokenRequests().size(), 0);
        QTRY_COMPARE(fixture.browser->pageStatus, 200);
        QVERIFY(fixture.browser->page.contains("Sign-in failed"));
        // The failure page shows ✕, and "Signed in" must be absent even though it is part of the
        // success page.
        QVERIFY(fixture.browser->page.contains("✕"));
        QVERIFY(!fixture.browser->page.contains("Signed in"));
        QVERIFY(portIsFree(fixture.listenerPort()));
    }

    void exchangeFails_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("status"); // 0: the token endpoint never answers
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message"); // empty: a time-out
        // The body is echoed verbatim after the prefix, so an empty 500 body leaves the message
        // ending in ": ".
        const QByteArray refused = R"({"error":"invalid_grant"})";
        QTest::newRow("gmail refused")
            << "gmail" << 400 << refused << QString("Token exchange failed: ") + refused;
        QTest::newRow("microsoft refused")
            << "microsoft" << 400 << refused
            << QString("Microsoft token exchange failed: ") + refused;
        QTest::newRow("gmail server error, empty body")
            << "gmail" << 500 << QByteArray() << QString("Token exchange failed: ");
        QTest::newRow("gmail never answers") << "gmail" << 0 << QByteArray() << QString();
        QTest::newRow("microsoft never answers") << "microsoft" << 0 << QByteArray() << QString();
        // A 200 without refresh_token is refused, and the message names the missing field.
        QTest::newRow("gmail answer without refresh token")
            << "gmail" << 200
            << QByteArray(
                   R"({"access_token":"a","expires_in":1,"scope":"s","token_type":"Bearer"})")
            << QString("The OAuth token could not be read: refresh_token.");
        QTest::newRow("microsoft answer not JSON")
            << "microsoft" << 200 << QByteArray("<html>")
            << QString("The OAuth token could not be read: not a JSON object.");
    }
    void exchangeFails()
    {
        QFETCH(QString, provider);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        ProviderFixture fixture;
        // With no reply the fixture's handler returns nothing, so the server never answers the
        // token request.
        if (status == 0)
            fixture.tokenReply.reset();
        else
            fixture.tokenReply = FakeHttpServer::Reply{status, body};
        OAuthTimeLimits limits;
        // 300 ms instead of the 20 s default, so a silent token endpoint times out well inside
        // finish's 10 s.
        limits.codeExchange = 300ms;
        const SignInRun run = signIn(provider, fixture, limits);
        QVERIFY(run.done);
        QVERIFY(!run.token);
        if (message.isEmpty())
            QVERIFY2(run.timedOut, qPrintable(run.error));
        else
            QCOMPARE(run.error, message);
        // Exactly one request in every row: a failed exchange is not retried.
        QCOMPARE(fixture.tokenRequests().size(), 1);
        // Even a failed exchange answers the browser, with the failure page.
        QTRY_COMPARE(fixture.browser->pageStatus, 200);
        QVERIFY(fixture.browser->page.contains("Sign-in failed"));
        QVERIFY(portIsFree(fixture.listenerPort()));
    }

    void browserDoesNotOpen_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("message");
        QTest::newRow("gmail") << "gmail"
                               << "Could not open browser for Google sign-in.";
        QTest::newRow("microsoft") << "microsoft"
                                   << "Could not open Microsoft sign-in.";
    }
    void browserDoesNotOpen()
    {
        QFETCH(QString, provider);
        QFETCH(QString, message);
        ProviderFixture fixture;
        // The browser reports that it could not open the URL; the sign-in must end with the
        // provider's own text and still release the listener it had opened.
        fixture.browser->launches = false;
        const SignInRun run = signIn(provider, fixture);
        QCOMPARE(run.error, message);
        QVERIFY(portIsFree(fixture.listenerPort()));
    }

    // The user never comes back from the browser: the wait ends at its limit and the port is
    // free again.
    void noRedirectInTime_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::newRow("gmail") << "gmail";
        QTest::newRow("microsoft") << "microsoft";
    }
    void noRedirectInTime()
    {
        QFETCH(QString, provider);
        // Pins the 300 s default before shortening it, so the real default is checked too.
        QCOMPARE(OAuthTimeLimits{}.redirectWait, std::chrono::milliseconds(300s));
        ProviderFixture fixture;
        // The browser opens the URL but never follows the redirect, so only the 200 ms limit can
        // end the wait.
        fixture.browser->follows = false;
        OAuthTimeLimits limits;
        limits.redirectWait = 200ms;
        const SignInRun run = signIn(provider, fixture, limits);
        QVERIFY(run.done);
        QVERIFY2(run.timedOut, qPrintable(run.error));
        QVERIFY(portIsFree(fixture.listenerPort()));
    }

    // Browsers ask for a favicon and keep spare connections open; other local programs may knock.
    // None of that may end the wait or be taken for the redirect.
    void strayRequestsKeepTheWaitGoing()
    {
        ProviderFixture fixture;
        // A connection that sends nothing must not block the listener from reading the real
        // redirect on another one.
        fixture.browser->silentConnection = true;
        // Every stray gets 404, including "/other" with code and state (wrong path) and "/" with
        // no parameters.
        fixture.browser->strays = {"/favicon.ico", "/other?code=x&state=y", "/?unrelated=1", "/"};
        const SignInRun run = signIn(QStringLiteral("gmail"), fixture);
        QCOMPARE(run.error, QString());
        QVERIFY(run.token);
        QCOMPARE(fixture.browser->strayStatuses, (QList<int>{404, 404, 404, 404}));
        // The exchanged code is the real redirect's, not the stray's "x".
        QCOMPARE(value(fixture.tokenRequests().value(0).form(), "code"),
                 QStringLiteral("4/auth-code"));
        QTRY_COMPARE(fixture.browser->pageStatus, 200);
        QVERIFY(fixture.browser->page.contains("Signed in"));
        QVERIFY(portIsFree(fixture.listenerPort()));
    }

    void googleClaims_data()
    {
        // quoted wraps a token as a JSON string; the row with 17 gives a JSON number, and an empty
        // value leaves id_token out.
        QTest::addColumn<QByteArray>("idTokenJson"); // the "id_token" value as JSON, or absent
        QTest::addColumn<QString>("email");          // "-": none
        QTest::addColumn<QString>("picture");
        const auto quoted = [](const QByteArray &token) { return '"' + token + '"'; };
        const auto b64 = [](const QByteArray &bytes) {
            return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        };
        // Every row expects the sign-in to succeed: a bad id token only leaves email or picture
        // empty.
        QTest::newRow("valid") << quoted(idToken(R"({"email":"a@b.example","picture":"p"})"))
                               << "a@b.example"
                               << "p";
        // 17 and 16 bytes of claims: one and two "=" to restore.
        QTest::newRow("one pad") << quoted(idToken(R"({"email":"a@b.c"})")) << "a@b.c"
                                 << "-";
        // 17 bytes is five groups of 3 plus 2, giving 23 characters; 16 is five groups plus 1,
        // giving 22.
        QTest::newRow("two pads") << quoted(idToken(R"({"email":"a@bc"})")) << "a@bc"
                                  << "-";
        QTest::newRow("url-safe alphabet")
            << quoted(idToken("{\"picture\":\"https://x/?>?>~~\"}")) << "-"
            << "https://x/?>?>~~";
        QTest::newRow("two pieces") << quoted("aGVhZA." + b64(R"({"email":"a@b"})")) << "-"
                                    << "-";
        QTest::newRow("four pieces") << quoted(idToken(R"({"email":"a@b"})") + ".more") << "-"
                                     << "-";
        QTest::newRow("bad base64") << quoted("aGVhZA.!!!*.c2ln") << "-"
                                    << "-";
        // Five characters cannot be base64 for any byte count, since 5 mod 4 is 1.
        QTest::newRow("impossible length") << quoted("aGVhZA.abcde.c2ln") << "-"
                                           << "-";
        QTest::newRow("payload not JSON") << quoted("aGVhZA." + b64("not json") + ".c2ln") << "-"
                                          << "-";
        QTest::newRow("payload an array") << quoted("aGVhZA." + b64("[1]") + ".c2ln") << "-"
                                          << "-";
        QTest::newRow("payload not UTF-8")
            << quoted("aGVhZA." + b64("{\"email\":\"\xff\xfe\"}") + ".c2ln") << "-"
            << "-";
        QTest::newRow("claims not texts")
            << quoted(idToken(R"({"email":42,"picture":null})")) << "-"
            << "-";
        QTest::newRow("id_token not text") << QByteArray("17") << "-"
                                           << "-";
        QTest::newRow("no id_token") << QByteArray() << "-"
                                     << "-";
    }
    void googleClaims()
    {
        QFETCH(QByteArray, idTokenJson);
        QFETCH(QString, email);
        QFETCH(QString, picture);
        ProviderFixture fixture;
        QByteArray body = R"({"access_token":"a","expires_in":60,"refresh_token":"r",)"
                          R"("scope":"s","token_type":"Bearer")";
        // The body is left open so id_token can be appended before the closing brace.
        if (!idTokenJson.isEmpty())
            body += R"(,"id_token":)" + idTokenJson;
        fixture.tokenReply = FakeHttpServer::Reply{200, body + '}'};
        const SignInRun run = signIn(QStringLiteral("gmail"), fixture);
        QCOMPARE(run.error, QString());
        QVERIFY(run.token);
        // value_or("-") maps a missing claim onto the rows' "-".
        QCOMPARE(run.email.value_or("-"), email);
        QCOMPARE(run.picture.value_or("-"), picture);
    }

    void microsoftAddress_data()
    {
        QTest::addColumn<QByteArray>("claims");
        QTest::addColumn<QString>("email"); // "-": none
        QTest::newRow("both") << QByteArray(R"({"preferred_username":"u@x","email":"e@x"})")
                              << "u@x";
        // With preferred_username missing or not a text, the address falls back to the email
        // claim.
        QTest::newRow("email only") << QByteArray(R"({"email":"e@x"})") << "e@x";
        QTest::newRow("username not text")
            << QByteArray(R"({"preferred_username":1,"email":"e@x"})") << "e@x";
        // No usable claim leaves the address empty while the sign-in still succeeds.
        QTest::newRow("neither") << QByteArray(R"({"name":"Ada"})") << "-";
    }
    void microsoftAddress()
    {
        QFETCH(QByteArray, claims);
        QFETCH(QString, email);
        ProviderFixture fixture;
        fixture.tokenReply = FakeHttpServer::Reply{
            200, R"({"access_token":"a","expires_in":60,"refresh_token":"r","scope":"s",)"
                 "\"token_type\":\"Bearer\",\"id_token\":\"" +
                     idToken(claims) + "\"}"};
        const SignInRun run = signIn(QStringLiteral("microsoft"), fixture);
        QCOMPARE(run.error, QString());
        QCOMPARE(run.email.value_or("-"), email);
    }

    void emptySecretIsNeverSent()
    {
        ProviderFixture fixture;
        // An empty secret drops client_secret from the form altogether rather than sending it
        // empty.
        const SignInRun run = signIn(QStringLiteral("gmail"), fixture, {}, QString());
        QCOMPARE(run.error, QString());
        QCOMPARE(names(fixture.tokenRequests().value(0).form()),
                 (QStringList{"client_id", "code", "code_verifier", "grant_type", "redirect_uri"}));

        // The refresh uses the token from the sign-in above; its request is the second token
        // request.
        GmailAuth auth(QStringLiteral("google-client"), QString(), fixture.environment());
        const auto refreshed = finish(auth.refresh(*run.token));
        QVERIFY2(refreshed->value, qPrintable(refreshed->message()));
        QCOMPARE(names(fixture.tokenRequests().value(1).form()),
                 (QStringList{"client_id", "refresh_token", "grant_type"}));
    }

    void refresh_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("newRefreshToken"); // the answer carries one
        QTest::newRow("gmail keeps old") << "gmail" << false;
        QTest::newRow("gmail takes new") << "gmail" << true;
        QTest::newRow("microsoft keeps old") << "microsoft" << false;
        QTest::newRow("microsoft takes new") << "microsoft" << true;
    }
    void refresh()
    {
        QFETCH(QString, provider);
        QFETCH(bool, newRefreshToken);
        ProviderFixture fixture;
        QByteArray body = R"({"access_token":"fresh","expires_in":3600,"scope":"s",)"
                          R"("token_type":"Bearer")";
        // Without a new refresh token in the answer, the refreshed token must keep the old one.
        if (newRefreshToken)
            body += R"(,"refresh_token":"rotated")";
        fixture.tokenReply = FakeHttpServer::Reply{200, body + '}'};

        OAuthToken current;
        current.accessToken = QStringLiteral("stale");
        current.expiresIn = 3600;
        current.refreshToken = QStringLiteral("old-refresh");
        current.scope = QStringLiteral("s");
        current.tokenType = QStringLiteral("Bearer");
        // Two hours old with a 3600 s lifetime, so the token is expired and the new created time
        // must be later.
        current.created = now() - std::chrono::hours(2);
        current.provider = provider;

        std::shared_ptr<Outcome<OAuthToken>> outcome;
        if (provider == QLatin1String("gmail"))
            outcome = finish(GmailAuth(QStringLiteral("google-client"), QStringLiteral("s3cret"),
                                       fixture.environment())
                                 .refresh(current));
        else
            outcome = finish(
                MicrosoftAuth(QStringLiteral("ms-client"), fixture.environment()).refresh(current));
        QVERIFY2(outcome->value, qPrintable(outcome->message()));
        const OAuthToken &token = *outcome->value;
        QCOMPARE(token.accessToken, QStringLiteral("fresh"));
        QCOMPARE(token.refreshToken,
                 newRefreshToken ? QStringLiteral("rotated") : QStringLiteral("old-refresh"));
        QCOMPARE(token.provider, provider);
        QVERIFY(token.created > current.created);

        const auto requests = fixture.tokenRequests();
        QCOMPARE(requests.size(), 1);
        const auto form = requests[0].form();
        // Google sends its secret and no scope; Microsoft sends no secret but repeats the scope
        // list.
        if (provider == QLatin1String("gmail")) {
            QCOMPARE(requests[0].path, QStringLiteral("/token"));
            QCOMPARE(names(form),
                     (QStringList{"client_id", "client_secret", "refresh_token", "grant_type"}));
        } else {
            QCOMPARE(requests[0].path, QStringLiteral("/common/oauth2/v2.0/token"));
            QCOMPARE(names(form),
                     (QStringList{"client_id", "refresh_token", "grant_type", "scope"}));
            QCOMPARE(value(form, "scope"), microsoftScopes());
        }
        // The request carries the current refresh token even when the answer then rotates it.
        QCOMPARE(value(form, "refresh_token"), QStringLiteral("old-refresh"));
        QCOMPARE(value(form, "grant_type"), QStringLiteral("refresh_token"));
    }

    void refreshFails_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("status"); // 0: never answers
        QTest::addColumn<QString>("message");
        QTest::newRow("gmail") << "gmail" << 400
                               << R"(Token refresh failed: {"error":"invalid_grant"})";
        // Microsoft's prefix differs, and a 401 is handled like the 400.
        QTest::newRow("microsoft")
            << "microsoft" << 401 << R"(Microsoft token refresh failed: {"error":"invalid_grant"})";
        QTest::newRow("gmail silent") << "gmail" << 0 << QString();
        QTest::newRow("microsoft silent") << "microsoft" << 0 << QString();
    }
    void refreshFails()
    {
        QFETCH(QString, provider);
        QFETCH(int, status);
        QFETCH(QString, message);
        ProviderFixture fixture;
        if (status == 0)
            fixture.tokenReply.reset();
        else
            fixture.tokenReply = FakeHttpServer::Reply{status, R"({"error":"invalid_grant"})"};
        OAuthTimeLimits limits;
        // Both limits drop from 15 s and 20 s so a silent endpoint times out inside finish's wait.
        limits.googleRefresh = 200ms;
        limits.microsoftRefresh = 200ms;
        // Only the refresh token is set; the request needs nothing else from the current token.
        OAuthToken current;
        current.refreshToken = QStringLiteral("old");
        std::shared_ptr<Outcome<OAuthToken>> outcome;
        if (provider == QLatin1String("gmail"))
            outcome = finish(GmailAuth(QStringLiteral("c"), QString(), fixture.environment(limits))
                                 .refresh(current));
        else
            outcome = finish(
                MicrosoftAuth(QStringLiteral("c"), fixture.environment(limits)).refresh(current));
        QVERIFY(outcome->done);
        QVERIFY(!outcome->value);
        if (message.isEmpty())
            QVERIFY2(outcome->timedOut(), qPrintable(outcome->message()));
        else
            QCOMPARE(outcome->message(), message);
    }

    void defaultLimits()
    {
        const OAuthTimeLimits limits;
        QCOMPARE(limits.codeExchange, std::chrono::milliseconds(20s));
        QCOMPARE(limits.googleRefresh, std::chrono::milliseconds(15s));
        QCOMPARE(limits.microsoftRefresh, std::chrono::milliseconds(20s));
        QCOMPARE(limits.profilePicture, std::chrono::milliseconds(10s));
    }

    void profilePicture_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // "-" means success with no picture; "!" means the call fails.
        QTest::addColumn<QString>("picture"); // "-": none, "!": fails
        QTest::newRow("trimmed") << 200
                                 << QByteArray("{\"picture\":\"  https://p.example/a.png \\n\"}")
                                 << "https://p.example/a.png";
        QTest::newRow("blank") << 200 << QByteArray(R"({"picture":"   "})") << "-";
        QTest::newRow("absent") << 200 << QByteArray(R"({"name":"Ada"})") << "-";
        QTest::newRow("not text") << 200 << QByteArray(R"({"picture":7})") << "-";
        // A 401 from user-info gives no picture, not an error.
        QTest::newRow("unauthorised") << 401 << QByteArray(R"({"error":"invalid_token"})") << "-";
        QTest::newRow("not an object") << 200 << QByteArray("[]") << "!";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "!";
    }
    void profilePicture()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, picture);
        ProviderFixture fixture;
        fixture.userInfoReply = FakeHttpServer::Reply{status, body};
        // The stored form is the token's JSON text with created and provider; created lies far in
        // the past, so this token has long expired.
        const QByteArray stored =
            R"({"access_token":"ya29.stored","expires_in":3599,"refresh_token":"r","scope":"s",)"
            R"("token_type":"Bearer","created":"2020-01-01T00:00:00.000000Z","provider":"gmail"})";
        const auto outcome = finish(
            GmailAuth::fetchProfilePicture(QString::fromUtf8(stored), fixture.environment()));
        QVERIFY(outcome->done);
        if (picture == QLatin1String("!")) {
            QVERIFY(outcome->error);
        } else {
            QVERIFY2(outcome->value, qPrintable(outcome->message()));
            QCOMPARE(outcome->value->value_or("-"), picture);
        }
        // The stored access token as it is: an expired one is not refreshed first.
        const auto requests = fixture.server.requestsTo(QStringLiteral("/v1/userinfo"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].headers.value("authorization"), QByteArray("Bearer ya29.stored"));
        // No token request: the stored access token is not refreshed before the call.
        QCOMPARE(fixture.tokenRequests().size(), 0);
    }

    void profilePictureFailures()
    {
        ProviderFixture fixture;
        // A token text missing required fields fails before any request reaches the server.
        const auto unreadable = finish(GmailAuth::fetchProfilePicture(
            QString::fromUtf8(R"({"access_token":"a"})"), fixture.environment()));
        QVERIFY(unreadable->done && unreadable->error);
        QCOMPARE(fixture.server.requests.size(), 0);

        OAuthTimeLimits limits;
        limits.profilePicture = 200ms;
        // No user-info reply is set, so the endpoint never answers and the 200 ms limit must end
        // the call.
        const auto silent = finish(GmailAuth::fetchProfilePicture(
            QString::fromUtf8(R"({"access_token":"a","expires_in":1,"refresh_token":"r",)"
                              R"("scope":"s","token_type":"Bearer"})"),
            fixture.environment(limits)));
        QVERIFY(silent->done);
        QVERIFY2(silent->timedOut(), qPrintable(silent->message()));
    }

    // The redirect names "localhost", which a browser may resolve to ::1 first.
    void listenerAnswersOnBothLoopbacks()
    {
        LoopbackListener listener;
        // listensOnIpv6 is only read after listen, which binds the loopbacks it can.
        listener.listen();
        if (!listener.listensOnIpv6())
            QSKIP("no IPv6 loopback on this machine");
        QTcpSocket v6;
        v6.connectToHost(QHostAddress::LocalHostIPv6, listener.port());
        QVERIFY(v6.waitForConnected(5000));
        // The request is written before waitForRedirect starts, so the listener must still take a
        // redirect that arrived before the wait.
        v6.write("GET /?code=c6&state=s6 HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const auto redirect = finish(listener.waitForRedirect(5s));
        QVERIFY2(redirect->value, qPrintable(redirect->message()));
        QCOMPARE(redirect->value->code, QStringLiteral("c6"));
        QCOMPARE(redirect->value->state, QStringLiteral("s6"));
        QCOMPARE(redirect->value->error, std::nullopt);
        // The answer goes to the redirect's connection as a 200 HTML page with the given body at
        // its end.
        const auto answered = finish(listener.answer("<p>done</p>"));
        QVERIFY(answered->done);
        // Polls until the reply arrives or the listener closes the connection.
        QTRY_VERIFY(v6.bytesAvailable() > 0 || v6.state() == QAbstractSocket::UnconnectedState);
        v6.waitForReadyRead(1000);
        const QByteArray reply = v6.readAll();
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
        QVERIFY(reply.contains("Content-Type: text/html; charset=utf-8"));
        QVERIFY(reply.endsWith("<p>done</p>"));
    }

    void listenerRefusesStrays_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("favicon") << QByteArray("GET /favicon.ico HTTP/1.1\r\n\r\n")
                                 << QByteArray("404");
        QTest::newRow("post") << QByteArray("POST /?code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                              << QByteArray("404");
        QTest::newRow("no parameters")
            << QByteArray("GET /?x=1 HTTP/1.1\r\n\r\n") << QByteArray("404");
        QTest::newRow("garbage") << QByteArray("hello\r\n\r\n") << QByteArray("400");
        // A head of over 20000 bytes with no blank line; the listener must answer 431 without
        // waiting for an end that never comes.
        QTest::newRow("huge head")
            << QByteArray("GET /?code=") + QByteArray(20000, 'a') << QByteArray("431");
    }
    void listenerRefusesStrays()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        LoopbackListener listener;
        listener.listen();
        auto waiting = std::make_shared<Outcome<LoopbackRedirect>>();
        // The wait starts first; each stray below must leave it running.
        captureInto(listener.waitForRedirect(10s), waiting);

        QTcpSocket stray;
        stray.connectToHost(QHostAddress::LocalHost, listener.port());
        QVERIFY(stray.waitForConnected(5000));
        stray.write(request);
        QByteArray reply;
        // Reads are accumulated until the end of the reply's head, whatever chunks they come in.
        QTRY_VERIFY((reply += stray.readAll()).contains("\r\n\r\n"));
        QVERIFY2(reply.startsWith("HTTP/1.1 " + status), reply.constData());
        // The stray got its error status, and the wait goes on.
        QVERIFY(!waiting->done);

        QTcpSocket browser;
        browser.connectToHost(QHostAddress::LocalHost, listener.port());
        QVERIFY(browser.waitForConnected(5000));
        // A redirect with an error and no code still ends the wait; the listener does not judge
        // the state.
        browser.write("GET /?state=s&error=access_denied HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(waiting->done);
        QVERIFY2(waiting->value, qPrintable(waiting->message()));
        QCOMPARE(waiting->value->error, QStringLiteral("access_denied"));
        QCOMPARE(waiting->value->code, std::nullopt);
        // close releases the port, which the next check binds to prove it.
        listener.close();
        QVERIFY(portIsFree(listener.port()));
    }
};

QTEST_GUILESS_MAIN(TestOAuthSignIn)
#include "tst_oauth_sign_in.moc"
