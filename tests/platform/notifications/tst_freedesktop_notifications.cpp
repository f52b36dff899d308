// The freedesktop backend against a notification server of our own on a private session bus
// (the test runs under dbus-run-session): what Notify carries, and how the server's signals come
// back as responses.
#include "base/errors.h"
#include "platform/notifications/freedesktop_notification_backend.h"
#include "tests/platform/notifications/fake_notification_server.h"
#include "tests/support/run_task.h"

#include <QDBusConnectionInterface>
#include <QTest>

using namespace tolvane;

class TestFreedesktopNotifications : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<FreedesktopNotificationBackend> backend;
    QList<NotificationResponse> responses;
    int serverCount = 0;

    const NotificationRegistration registration{
        QStringLiteral("Tolvane"), QStringLiteral("Varo.Tolvane.Mail.1"),
        QStringLiteral("{00000000-0000-0000-0000-000000000001}")};

    void startServer()
    {
        server = std::make_unique<FakeNotificationServer>(
            QStringLiteral("fake-server-%1").arg(++serverCount));
        QVERIFY(server->isRunning());
    }

    void initializeBackend()
    {
        runTask(backend->initialize(
            registration, [this](const NotificationResponse &response) { responses << response; }));
    }

    uint show(int id, const QString &payload)
    {
        runTask(backend->show({id, QStringLiteral("Ann"), QStringLiteral("Lunch"), payload}));
        return server->notified().back().id;
    }

    // The bus daemon delivers a sender's messages in order: once this call returns, everything
    // that connection sent before it has been routed.
    static void flush(const QDBusConnection &bus)
    {
        bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("No session bus: run under dbus-run-session");
    }

    void init()
    {
        responses.clear();
        startServer();
        backend = std::make_unique<FreedesktopNotificationBackend>(QDBusConnection::sessionBus(),
                                                                   std::chrono::milliseconds(300));
        initializeBackend();
    }

    void cleanup()
    {
        backend.reset();
        server.reset();
    }

    void noBusFailsToInitialize()
    {
        FreedesktopNotificationBackend detached(QDBusConnection(QStringLiteral("no-such-bus")));
        QVERIFY_THROWS_EXCEPTION(Error, runTask(detached.initialize(registration, {})));
    }

    void notifyCarriesTheNotification()
    {
        runTask(backend->show({7, QStringLiteral("Ann Lee"), QStringLiteral("Lunch\nAt noon"),
                               QStringLiteral("payload")}));
        QCOMPARE(server->notified().size(), std::size_t(1));
        const auto &notified = server->notified().front();
        QCOMPARE(notified.appName, QStringLiteral("Tolvane"));
        QCOMPARE(notified.replacesId, 0u);
        QCOMPARE(notified.appIcon, QString());
        QCOMPARE(notified.summary, QStringLiteral("Ann Lee"));
        QCOMPARE(notified.body, QStringLiteral("Lunch\nAt noon"));
        QCOMPARE(notified.actions.value(0), QStringLiteral("default"));
        QCOMPARE(notified.actions.size(), 2);
        QCOMPARE(notified.expireTimeout, -1);
    }

    // A server with "body-markup" reads the body as markup; the body is mail text that anyone
    // can write, so `&lt;img src=…&gt;` in a subject (decoded to a tag by the notification text)
    // must not become an image or a link on the screen.
    void bodyEscapedForMarkupServers_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        const QString given = QStringLiteral("Q&A <img src=\"http://x/t.png\">\nnext");
        QTest::newRow("plain text server") << QStringList{QStringLiteral("body")} << given;
        QTest::newRow("markup server")
            << QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}
            << QStringLiteral("Q&amp;A &lt;img src=&quot;http://x/t.png&quot;&gt;\nnext");
    }
    void bodyEscapedForMarkupServers()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        server->capabilities = capabilities;
        runTask(backend->show({1,
                               QStringLiteral("A <b>"),
                               QStringLiteral("Q&A <img src=\"http://x/t.png\">\nnext"),
                               {}}));
        QCOMPARE(server->notified().back().body, body);
        QCOMPARE(server->notified().back().summary, QStringLiteral("A <b>")); // never markup
    }

    void actionsComeBackWithPayload_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("action");
        QTest::newRow("click") << "default"
                               << "";
        QTest::newRow("mark read") << "mark_read"
                                   << "mark_read";
        QTest::newRow("reply") << "reply"
                               << "reply";
    }
    void actionsComeBackWithPayload()
    {
        QFETCH(QString, key);
        QFETCH(QString, action);
        show(1, QStringLiteral("first"));
        const uint second = show(2, QStringLiteral("second"));
        server->invokeAction(second, key);
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.front().actionId, action);
        QCOMPARE(responses.front().payload, QStringLiteral("second"));
    }

    // Every client on the bus receives every server's signals: an id that is not ours belongs
    // to another application's notification and must not be answered.
    void otherApplicationsNotificationsIgnored()
    {
        const uint ours = show(1, QStringLiteral("ours"));
        server->invokeAction(ours + 1000, QStringLiteral("default"));
        server->invokeAction(ours, QStringLiteral("default"));
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.front().payload, QStringLiteral("ours"));
    }

    // Any client may send a signal that looks like the server's; only the owner of the
    // server's name is listened to, or a local program could click notifications for the user.
    void signalsFromOthersIgnored()
    {
        const uint ours = show(1, QStringLiteral("ours"));
        QDBusConnection impostor =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
        QDBusMessage spoofed = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        spoofed << ours << QStringLiteral("mark_read");
        QVERIFY(impostor.send(spoofed));
        flush(impostor);
        server->invokeAction(ours, QStringLiteral("default"));
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.front().actionId, QString());
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    }

    void sameIdReplaces()
    {
        const uint first = show(5, QStringLiteral("old"));
        show(6, QStringLiteral("other"));
        const uint again = show(5, QStringLiteral("new"));
        QCOMPARE(server->notified().at(1).replacesId, 0u);
        QCOMPARE(server->notified().back().replacesId, first);
        QCOMPARE(again, first);
        server->invokeAction(first, QStringLiteral("default"));
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.front().payload, QStringLiteral("new"));
    }

    void closedNotificationForgotten()
    {
        const uint closed = show(1, QStringLiteral("closed"));
        const uint open = show(2, QStringLiteral("open"));
        server->close(closed);
        server->invokeAction(closed, QStringLiteral("default"));
        server->invokeAction(open, QStringLiteral("default"));
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.front().payload, QStringLiteral("open"));
        // Posting our id 1 again is a new notification, not a replacement of a closed one.
        show(1, QStringLiteral("again"));
        QCOMPARE(server->notified().back().replacesId, 0u);
    }

    void oldestForgottenBeyondLimit()
    {
        const uint oldest = show(0, QStringLiteral("oldest"));
        uint newest = 0;
        for (int id = 1; id <= int(FreedesktopNotificationBackend::trackedLimit); ++id)
            newest = show(id, QStringLiteral("n%1").arg(id));
        server->invokeAction(oldest, QStringLiteral("default"));
        server->invokeAction(newest, QStringLiteral("default"));
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.front().payload,
                 QStringLiteral("n%1").arg(FreedesktopNotificationBackend::trackedLimit));
    }

    void serverFailures_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("refused") << int(FakeNotificationServer::Mode::refuse);
        QTest::newRow("no answer") << int(FakeNotificationServer::Mode::silent);
        QTest::newRow("no server") << -1;
    }
    void serverFailures()
    {
        QFETCH(int, mode);
        if (mode < 0)
            server.reset();
        else
            server->mode = FakeNotificationServer::Mode(mode);
        QVERIFY_THROWS_EXCEPTION(
            Error, runTask(backend->show({1, QStringLiteral("t"), QStringLiteral("b"), {}})));
    }

    // The desktop's server may start after the program (or restart): responses must follow
    // the new owner of the name.
    void serverStartedLater()
    {
        server.reset();
        backend = std::make_unique<FreedesktopNotificationBackend>();
        initializeBackend();
        startServer();
        const uint id = show(1, QStringLiteral("late"));
        server->invokeAction(id, QStringLiteral("default"));
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.front().payload, QStringLiteral("late"));
    }

    void noLaunchResponse() { QVERIFY(!runTask(backend->launchResponse())); }
};

QTEST_GUILESS_MAIN(TestFreedesktopNotifications)
#include "tst_freedesktop_notifications.moc"
