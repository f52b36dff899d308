/*
 * Posts desktop notifications to the freedesktop server over D-Bus and routes clicks back to the
 * handler. initialize subscribes to ActionInvoked and NotificationClosed and stores the
 * registration and handler. show asks the server's capabilities, sends Notify and records the
 * server's id in _posted, which the two slots search and prune.
 */
#include "platform/notifications/freedesktop_notification_backend.h"

#include "base/errors.h"
#include "base/log.h"

#include <QCoro/QCoroSignal>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>

namespace tolvane {

namespace {

const QString serverName = QStringLiteral("org.freedesktop.Notifications");
const QString serverPath = QStringLiteral("/org/freedesktop/Notifications");
const QString serverInterface = QStringLiteral("org.freedesktop.Notifications");

// The action a server invokes for a click on the notification itself.
const QString defaultActionKey = QStringLiteral("default");

// Completes when the call has been answered, refused or timed out.
QCoro::Task<void> finished(const QDBusPendingCall &pending)
{
    // A call that is already answered needs no waiting. Otherwise the coroutine suspends until the
    // watcher's finished signal.
    QDBusPendingCallWatcher watcher(pending);
    if (!watcher.isFinished()) {
        auto done = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
        co_await done;
    }
}

} // namespace

FreedesktopNotificationBackend::FreedesktopNotificationBackend(QDBusConnection bus,
                                                               std::chrono::milliseconds callLimit)
    : _bus(std::move(bus)), _callLimit(callLimit)
{}

FreedesktopNotificationBackend::~FreedesktopNotificationBackend()
{
    disconnectSignals();
}

void FreedesktopNotificationBackend::disconnectSignals()
{
    if (!_listening)
        return;
    _bus.disconnect(serverName, serverPath, serverInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString)));
    _bus.disconnect(serverName, serverPath, serverInterface, QStringLiteral("NotificationClosed"),
                    this, SLOT(onNotificationClosed(uint, uint)));
    _listening = false;
}

QCoro::Task<void> FreedesktopNotificationBackend::initialize(NotificationRegistration registration,
                                                             ResponseHandler handler)
{
    if (!_bus.isConnected())
        throw Error(
            QStringLiteral("The session bus is not available: %1").arg(_bus.lastError().message()));
    // Drops any earlier subscription first, so calling initialize again does not deliver each
    // signal twice.
    disconnectSignals();
    // Subscribing by the well-known name makes Qt follow its owner and drop signals from anyone
    // else; a server started later by bus activation is picked up as well.
    const bool actions =
        _bus.connect(serverName, serverPath, serverInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString)));
    const bool closed =
        _bus.connect(serverName, serverPath, serverInterface, QStringLiteral("NotificationClosed"),
                     this, SLOT(onNotificationClosed(uint, uint)));
    // Set before the check, so that disconnectSignals undoes whichever of the two subscriptions
    // succeeded.
    _listening = true;
    if (!actions || !closed) {
        disconnectSignals();
        throw Error(QStringLiteral("Cannot listen to the notification server: %1")
                        .arg(_bus.lastError().message()));
    }
    _registration = std::move(registration);
    _handler = std::move(handler);
    co_return;
}

QCoro::Task<std::optional<NotificationResponse>> FreedesktopNotificationBackend::launchResponse()
{
    co_return std::nullopt;
}

QCoro::Task<bool> FreedesktopNotificationBackend::bodyIsMarkup()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(
        serverName, serverPath, serverInterface, QStringLiteral("GetCapabilities"));
    // The timeout is the call limit in milliseconds, 25 s by default. A timeout comes back as an
    // error reply.
    const QDBusPendingCall pending = _bus.asyncCall(call, int(_callLimit.count()));
    co_await finished(pending);
    const QDBusPendingReply<QStringList> reply = pending;
    // Escaping a body the server shows as plain text only shows the entities; not escaping one
    // it reads as markup lets the mail's text make links and images.
    if (reply.isError())
        co_return true;
    // Any capability list without "body-markup" means plain text, and the body is then sent as it
    // is.
    co_return reply.value().contains(QStringLiteral("body-markup"));
}

QCoro::Task<void> FreedesktopNotificationBackend::show(DesktopNotification notification)
{
    // D-Bus calls suspend the coroutine, and the backend may be destroyed meanwhile. The QPointer
    // tells whether this object is still alive before members are touched.
    const QPointer<FreedesktopNotificationBackend> self = this;
    const bool markup = co_await bodyIsMarkup();
    if (!self)
        throw Error(QStringLiteral("The notification was not posted: notifications were closed."));
    // For a markup server "<" becomes "&lt;" and so on, so the mail text shows literally.
    const QString body = markup ? notification.body.toHtmlEscaped() : notification.body;

    // A nonzero replaces id makes the server update that notification in place. 0 asks for a new
    // one; it is used when our id was never posted or has been forgotten.
    uint replaces = 0;
    const auto earlier = std::find_if(_posted.begin(), _posted.end(), [&](const Posted &posted) {
        return posted.id == notification.id;
    });
    if (earlier != _posted.end())
        replaces = earlier->serverId;

    QDBusMessage call = QDBusMessage::createMethodCall(serverName, serverPath, serverInterface,
                                                       QStringLiteral("Notify"));
    // The actions list pairs keys with labels: "default" is the click on the notification itself,
    // labelled "Open".
    call << _registration.applicationName << replaces << QString() // no icon
         << notification.title << body << QStringList{defaultActionKey, QStringLiteral("Open")}
         << QVariantMap() << qint32(-1); // the server's own expiry
    const QDBusPendingCall pending = _bus.asyncCall(call, int(_callLimit.count()));
    co_await finished(pending);
    const QDBusPendingReply<uint> reply = pending;
    if (reply.isError())
        throw Error(QStringLiteral("The notification server refused the notification: %1")
                        .arg(reply.error().message()));
    // The notification is already shown; a destroyed backend only cannot track it.
    if (!self)
        co_return;
    remember(Posted{notification.id, reply.value(), std::move(notification.payload)});
}

void FreedesktopNotificationBackend::remember(Posted posted)
{
    // Any record with the same id or the same server id is stale. A replacement can come back with
    // the old server id, and the old record would then answer clicks with the old payload.
    std::erase_if(_posted, [&](const Posted &old) {
        return old.id == posted.id || old.serverId == posted.serverId;
    });
    _posted.push_back(std::move(posted));
    // Beyond trackedLimit (256), the oldest records go, so a server that never reports closing
    // cannot make the list grow.
    while (_posted.size() > trackedLimit)
        _posted.pop_front();
}

void FreedesktopNotificationBackend::onActionInvoked(uint serverId, const QString &actionKey)
{
    const auto posted = std::find_if(_posted.begin(), _posted.end(), [&](const Posted &entry) {
        return entry.serverId == serverId;
    });
    if (posted == _posted.end() || !_handler)
        return; // another application's notification, or one we have forgotten
    // A click on the body arrives as "default" and reaches the handler as an empty action; other
    // keys pass through unchanged.
    const NotificationResponse response{actionKey == defaultActionKey ? QString() : actionKey,
                                        posted->payload};
    // The handler runs inside a Qt slot, so its exceptions are logged here instead of escaping
    // into the event loop.
    try {
        _handler(response);
    } catch (...) {
        logFailure(QStringLiteral("notification response"),
                   describeException(std::current_exception()));
    }
}

void FreedesktopNotificationBackend::onNotificationClosed(uint serverId, uint /*reason*/)
{
    // Forgets the record whatever the reason; a later click on that server id is then ignored.
    std::erase_if(_posted, [&](const Posted &entry) { return entry.serverId == serverId; });
}

std::unique_ptr<NotificationBackend> NotificationBackend::createDefault()
{
    // Uses the session bus and the 25-second call limit, the constructor's defaults.
    return std::make_unique<FreedesktopNotificationBackend>();
}

} // namespace tolvane
