/*
 * Plays the desktop notification service on a D-Bus connection of its own: the constructor opens
 * that connection, exports this object's slots at the standard path and takes the service name,
 * and the destructor gives both back and closes the connection. Incoming Notify and
 * GetCapabilities calls obey the public mode: they fail with an error, leave the caller without a
 * reply, or are answered, and only answered Notify calls are recorded. The test raises
 * ActionInvoked and NotificationClosed through one helper that sends them from the name's
 * connection.
 */
#include "tests/platform/notifications/fake_notification_server.h"

namespace {
const QString serverName = QStringLiteral("org.freedesktop.Notifications");
const QString serverPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

FakeNotificationServer::FakeNotificationServer(const QString &connectionName)
    : _connectionName(connectionName),
      _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
{
    // The && chain stops at the first failure, so the name is not requested if the object could
    // not be exported; _running is true only when all three steps succeed.
    _running = _bus.isConnected() &&
               _bus.registerObject(serverPath, this, QDBusConnection::ExportAllSlots) &&
               _bus.registerService(serverName);
}

FakeNotificationServer::~FakeNotificationServer()
{
    _bus.unregisterService(serverName);
    _bus.unregisterObject(serverPath);
    QDBusConnection::disconnectFromBus(_connectionName);
}

uint FakeNotificationServer::Notify(const QString &appName, uint replacesId, const QString &appIcon,
                                    const QString &summary, const QString &body,
                                    const QStringList &actions, const QVariantMap &hints,
                                    int expireTimeout)
{
    switch (mode) {
    case Mode::refuse:
        sendErrorReply(QDBusError::Failed, QStringLiteral("Too many notifications"));
        return 0;
    case Mode::silent:
        // No reply is ever sent, so the caller waits until its own timeout expires.
        setDelayedReply(true); // and never answer
        return 0;
    case Mode::answer:
        break;
    }
    // A non-zero replacesId is answered with itself; otherwise ids count up from 100. For example,
    // 100 and 101 are handed out, and a replacement of 100 is answered 100 again.
    const uint id = replacesId != 0 ? replacesId : _nextId++;
    _notified.push_back(
        {appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout, id});
    return id;
}

QStringList FakeNotificationServer::GetCapabilities()
{
    switch (mode) {
    case Mode::refuse:
        sendErrorReply(QDBusError::Failed, QStringLiteral("Not now"));
        return {};
    case Mode::silent:
        setDelayedReply(true);
        return {};
    case Mode::answer:
        break;
    }
    return capabilities;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    close(id);
}

void FakeNotificationServer::invokeAction(uint id, const QString &actionKey)
{
    sendSignal(QStringLiteral("ActionInvoked"), {id, actionKey});
}

void FakeNotificationServer::close(uint id)
{
    sendSignal(QStringLiteral("NotificationClosed"), {id, 3u}); // closed by CloseNotification
}

void FakeNotificationServer::sendSignal(const QString &name, const QList<QVariant> &arguments)
{
    // The signal comes from the service's path and interface and is sent on the connection that
    // owns the name.
    QDBusMessage message = QDBusMessage::createSignal(serverPath, serverName, name);
    message.setArguments(arguments);
    _bus.send(message);
}
