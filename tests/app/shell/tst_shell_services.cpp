// The theme tokens and the main-window service that the mail core drives.
#include "app/services/desktop_lifecycle_service.h"
#include "app/theme.h"
#include "app/ui/shell/main_window.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace tolvane;

class TestShellServices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test function, so the expected defaults, such as the 34.0 row height, hold
    // no matter which test ran earlier.
    void init() { Zq::resetForTests(); }

    void setThemeBumpsRevision()
    {
        QSignalSpy spy(&Zq::revision(), &RevisionNotifier::changed);
        const int before = Zq::revision().value();
        Zq::setTheme(WorkspaceTheme::byKey(QStringLiteral("midnight")));
        QCOMPARE(Zq::t().label, QStringLiteral("Midnight"));
        QCOMPARE(Zq::revision().value(), before + 1);
        QCOMPARE(spy.count(), 1);
    }

    void shellGeometryClamps_data()
    {
        QTest::addColumn<double>("given");
        QTest::addColumn<double>("kept");
        // From these rows the kept row height lies between 30 and 42: 12 rises to 30, 99 falls to
        // 42 and 36.5 is unchanged.
        QTest::newRow("below") << 12.0 << 30.0;
        QTest::newRow("inside") << 36.5 << 36.5;
        QTest::newRow("above") << 99.0 << 42.0;
    }
    void shellGeometryClamps()
    {
        QFETCH(double, given);
        QFETCH(double, kept);
        QCOMPARE(Zq::sidebarRowHeight(), 34.0);
        const int before = Zq::revision().value();
        Zq::setShellGeometry(std::nullopt, given);
        QCOMPARE(Zq::sidebarRowHeight(), kept);
        QVERIFY(!Zq::sidebarRight());
        Zq::setShellGeometry(true);
        QVERIFY(Zq::sidebarRight());
        QCOMPARE(Zq::sidebarRowHeight(), kept);
        // Each of the two geometry calls adds one revision, even the second one, which leaves the
        // row height as it was.
        QCOMPARE(Zq::revision().value(), before + 2);
    }

    void showMainWindowRestoresAndShows()
    {
        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Tolvane"));
        QCOMPARE(window.minimumSize(), QSize(640, 540));
        DesktopLifecycleService::instance().attach(&window);
        window.showMinimized();
        // Showing must undo minimising, and after hide() it must make the window visible again.
        QCoro::waitFor(DesktopLifecycleService::instance().showMainWindow());
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        window.hide();
        QCoro::waitFor(DesktopLifecycleService::instance().showMainWindow());
        QVERIFY(window.isVisible());
        // The service is reached through instance(), so the window is detached here before it is
        // destroyed at the end of this scope.
        DesktopLifecycleService::instance().attach(nullptr);
    }

    void showMainWindowWithoutWindowFails()
    {
        DesktopLifecycleService::instance().attach(nullptr);
        // QCoro 0.8's waitFor does not return when the awaited task throws: catch inside a task.
        const auto failed = []() -> QCoro::Task<bool> {
            try {
                co_await DesktopLifecycleService::instance().showMainWindow();
            } catch (const std::exception &) {
                co_return true;
            }
            co_return false;
        };
        // Passes only when showMainWindow throws a std::exception with no window attached; any
        // other thrown type would escape the catch.
        QVERIFY(QCoro::waitFor(failed()));
    }
};

QTEST_MAIN(TestShellServices)
#include "tst_shell_services.moc"
