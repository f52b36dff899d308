// The QtKeychain backend against a real Secret Service (a private session bus and an unlocked
// gnome-keyring-daemon, started by the test command).
#include "platform/keychain_secure_store.h"
#include "secure_store_checks.h"

#include <QCoro/QCoroTask>
#include <QTest>
#include <QUuid>

using namespace tolvane;

// Runs the shared checks against KeychainSecureStore under a service name that carries a fresh
// UUID, so entries from one run are kept apart from those of any other run.
class TestKeychainSecureStore : public QObject
{
    Q_OBJECT

    QString _service =
        QStringLiteral("Tolvane test ") + QUuid::createUuid().toString(QUuid::WithoutBraces);

private Q_SLOTS:
    void initTestCase()
    {
        // The test skips rather than fails without a bus. It checks only that the variable is set,
        // not that the bus answers.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no session bus: run through ctest, which starts one with a keyring");
    }

    void roundTrips()
    {
        KeychainSecureStore store(_service);
        secure_store_checks::roundTrips(store, QStringLiteral("zerra.accounts.v1"));
    }

    void anotherServiceDoesNotSeeTheEntry()
    {
        KeychainSecureStore store(_service);
        // The other service name differs from the first only by a suffix, so this store sees the
        // entry only if stores do not keep services apart.
        KeychainSecureStore other(_service + QStringLiteral(" other"));
        runTask(store.write(QStringLiteral("k"), "mine"));
        QCOMPARE(runTask(other.read(QStringLiteral("k"))), std::nullopt);
        // Removes the entry so that nothing is left in the keyring under this run's service.
        runTask(store.remove(QStringLiteral("k")));
    }
};

QTEST_GUILESS_MAIN(TestKeychainSecureStore)
#include "tst_keychain_secure_store.moc"
