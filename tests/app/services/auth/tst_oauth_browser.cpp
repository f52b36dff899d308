/*
 * Runs real Google and Microsoft sign-ins through a headless Chromium in place of the fixture's
 * browser. Chromium opens the authorisation URL on the ProviderFixture server, follows its 302 to
 * the loopback listener and prints the page it ends on. Each row sets the redirect query and the
 * heading that page must show, then the outcome, the code exchanges and the freed port are
 * checked.
 */
#include "app/services/auth/gmail_auth.h"
#include "app/services/auth/microsoft_auth.h"
#include "provider_fixture.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

namespace {

const QString chromium = QStringLiteral("/usr/bin/chromium");

// Opens the authorisation URL in a headless Chromium with a fresh profile and keeps the DOM of
// the page it ends on.
class ChromiumLauncher : public UrlLauncher
{
public:
    bool open(const QUrl &url) override
    {
        // The profile directory is made along with the launcher; if it could not be made, the
        // launch reports failure instead of starting Chromium without a profile of its own.
        if (!profile.isValid())
            return false;
        process.setProgram(chromium);
        // --dump-dom makes Chromium print the final DOM to standard output and exit;
        // --no-proxy-server keeps the loopback requests direct; the fresh user-data-dir keeps
        // other runs' state out.
        process.setArguments({
            QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--disable-quic"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--no-proxy-server"),
            QStringLiteral("--user-data-dir=") + profile.path(),
            QStringLiteral("--dump-dom"),
            url.toString(QUrl::FullyEncoded),
        });
        process.start();
        // Only the start is awaited, up to 10 s; the navigation goes on while the sign-in task
        // waits for the redirect.
        return process.waitForStarted(10000);
    }

    QTemporaryDir profile;
    QProcess process;
};

} // namespace

class TestOAuthBrowser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // init runs before each test function, so a missing binary skips the test instead of
        // failing it.
        if (!QFileInfo(chromium).isExecutable())
            QSKIP("Chromium is not installed at /usr/bin/chromium");
    }

    void signInThroughChromium_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<QString>("heading");
        QTest::newRow("gmail") << "gmail"
                               << "code=4%2Fchromium&state={state}"
                               << "Signed in";
        QTest::newRow("microsoft") << "microsoft"
                                   << "code=M.C5&state={state}"
                                   << "Signed in";
        QTest::newRow("gmail denied") << "gmail"
                                      << "error=access_denied&state={state}"
                                      << "Sign-in failed";
    }
    void signInThroughChromium()
    {
        QFETCH(QString, provider);
        QFETCH(QString, redirect);
        QFETCH(QString, heading);
        ProviderFixture fixture;
        fixture.redirectQuery = redirect;
        auto launcher = std::make_shared<ChromiumLauncher>();
        OAuthEnvironment environment = fixture.environment();
        // Replaces the fixture's browser, so Chromium makes the navigations while the fixture
        // server still answers the authorisation and token endpoints.
        environment.launcher = launcher;

        QString failure;
        std::optional<QString> email;
        if (provider == QLatin1String("gmail")) {
            const auto outcome = finish(
                GmailAuth(QStringLiteral("google-client"), QString(), environment).signIn(), 60000);
            QVERIFY(outcome->done);
            failure = outcome->message();
            if (outcome->value)
                email = outcome->value->email;
        } else {
            const auto outcome =
                finish(MicrosoftAuth(QStringLiteral("ms-client"), environment).signIn(), 60000);
            QVERIFY(outcome->done);
            failure = outcome->message();
            if (outcome->value)
                email = outcome->value->email;
        }

        // The sign-in can end before Chromium has written its DOM; waiting for the exit makes the
        // standard output complete. A failure prints the DOM.
        QVERIFY(launcher->process.waitForFinished(30000));
        const QByteArray dom = launcher->process.readAllStandardOutput();
        QVERIFY2(dom.contains(heading.toUtf8()), dom.constData());
        if (heading == QLatin1String("Signed in")) {
            QCOMPARE(failure, QString());
            QVERIFY(email.has_value());
            QCOMPARE(fixture.tokenRequests().size(), 1);
        } else {
            // The redirect carries error=access_denied with the right state, so the flow stops
            // with Google's denial before any code exchange.
            QCOMPARE(failure, QStringLiteral("Google sign-in was denied (access_denied)."));
            QCOMPARE(fixture.tokenRequests().size(), 0);
        }
        QVERIFY(portIsFree(fixture.listenerPort()));
    }
};

QTEST_GUILESS_MAIN(TestOAuthBrowser)
#include "tst_oauth_browser.moc"
