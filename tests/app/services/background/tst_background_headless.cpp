// The program started the way a task scheduler starts it: with the task's name as its launch
// argument and no display (the test runs on a private session bus with a keyring of its own).
// It must do the task without a window and exit on its own with the task's answer; a run that
// fails as a whole, also for want of a readable keyring, is logged and answered 1.
#include "platform/preference_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestBackgroundHeadless : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("TOLVANE_PROGRAM"))
            QSKIP("TOLVANE_PROGRAM does not name the program");
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No session bus: run under dbus-run-session with a keyring");
    }

    void headlessRun_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<bool>("withKeyring");
        QTest::addColumn<bool>("unwritablePreferences");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("completed"); // a completion is in the status
        QTest::addColumn<QString>("logged");

        const QString check = QStringLiteral("dev.varo.tolvane.background-mail-sync");
        const QString failed = QStringLiteral("zerra: background sync failed: ");
        QTest::newRow("the check") << check << true << false << 0 << true << QString();
        QTest::newRow("another task") << QStringLiteral("dev.varo.tolvane.other") << false << false
                                      << 0 << false << QString();
        QTest::newRow("status cannot be written") << check << true << true << 1 << false << failed;
        QTest::newRow("no keyring to read the accounts from")
            << check << false << false << 1 << false << failed;
    }
    void headlessRun()
    {
        QFETCH(QString, task);
        QFETCH(bool, withKeyring);
        QFETCH(bool, unwritablePreferences);
        QFETCH(int, exitCode);
        QFETCH(bool, completed);
        QFETCH(QString, logged);

        QTemporaryDir data;
        QTemporaryDir runtime;
        const QString preferences = tolvane::PreferenceStore::filePathIn(data.path());
        if (unwritablePreferences)
            QVERIFY(QDir().mkpath(preferences));

        // No display; the only session bus is the test's private one with its own keyring.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (!withKeyring)
            environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // Nor a platform choice: the program has to manage without a display by itself.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("TOLVANE_DATA_DIR"), data.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());

        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(qEnvironmentVariable("TOLVANE_PROGRAM"),
                      {QStringLiteral("--background-task=") + task});
        QVERIFY2(program.waitForFinished(60'000), "the program did not exit on its own");
        const QString errors = QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == exitCode, qPrintable(errors));
        if (!logged.isEmpty())
            QVERIFY2(errors.contains(logged), qPrintable(errors));

        if (!completed) {
            if (!task.endsWith(u"background-mail-sync")) // a foreign task touches nothing
                QVERIFY(QDir(data.path())
                            .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
            return;
        }
        QFile file(preferences);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
        const QJsonObject status =
            QJsonDocument::fromJson(
                stored.value(QStringLiteral("background.sync.status.v1")).toString().toUtf8())
                .object();
        QVERIFY2(status.value(QStringLiteral("lastCompletedAt")).isString(),
                 qPrintable(QJsonDocument(stored).toJson()));
    }
};

QTEST_GUILESS_MAIN(TestBackgroundHeadless)
#include "tst_background_headless.moc"
