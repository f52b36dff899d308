// The notification service over the freedesktop backend, end to end on a private session bus
// with a notification server of our own: a new-mail notification goes out, and the user's click
// on it comes back to the store's handler as the message it was about.
#include "app/services/desktop_lifecycle_service.h"
#include "app/services/notifications/notification_service.h"
#include "platform/notifications/freedesktop_notification_backend.h"
#include "tests/platform/notifications/fake_notification_server.h"
#include "tests/support/run_task.h"

#include <QTest>
#include <QWidget>

using namespace tolvane;

class TestDesktopNotifications : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("No session bus: run under dbus-run-session");
    }

    void clickReachesOnTap()
    {
        FakeNotificationServer server(QStringLiteral("fake-server"));
        QVERIFY(server.isRunning());
        QWidget window;
        DesktopLifecycleService::instance().attach(&window);
        NotificationService service(std::make_unique<FreedesktopNotificationBackend>());
        QCOMPARE(runTask(service.init()), std::optional<bool>());

        const MailNotificationTarget about{QStringLiteral("acc-1"), QStringLiteral("<m@x>"), 42};
        QVERIFY(runTask(service.showNewMail({QStringLiteral("Ann Lee"), QStringLiteral("Lunch"),
                                             QStringLiteral("At noon"), about})));
        QCOMPARE(server.notified().size(), std::size_t(1));
        QCOMPARE(server.notified().front().appName, QStringLiteral("Tolvane"));
        QCOMPARE(server.notified().front().summary, QStringLiteral("Ann Lee"));
        QCOMPARE(server.notified().front().body, QStringLiteral("Lunch\nAt noon"));

        QList<MailNotificationTarget> taps, reads;
        service.setOnTap([&](const MailNotificationTarget &target) { taps << target; });
        service.onMarkRead = [&](const MailNotificationTarget &target) { reads << target; };
        server.invokeAction(server.notified().front().id, QStringLiteral("default"));
        QTRY_COMPARE(taps.size(), 1);
        QVERIFY(taps.front() == about);
        QVERIFY(window.isVisible());
        QVERIFY(reads.isEmpty());
        DesktopLifecycleService::instance().attach(nullptr);
    }
};

QTEST_MAIN(TestDesktopNotifications)
#include "tst_desktop_notifications.moc"
