#pragma once

#include "platform/notifications/notification_backend.h"

#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <deque>

namespace tolvane {

// Desktop notifications through the freedesktop notification server
// (org.freedesktop.Notifications on the session bus, freedesktop notifications protocol 1.2).
//
// The server assigns its own ids and carries no payload, so the backend remembers, for the
// notifications it posted, the server's id with our id and payload: a click comes back as
// ActionInvoked(server id, "default") and is answered with that payload. Signals are taken only
// from the current owner of the server's name, so another client on the bus cannot fake a click.
// A notification is forgotten when the server reports it closed, and the oldest beyond
// `trackedLimit` are forgotten too, for servers that never report it.
//
// A server with the capability "body-markup" reads the body as markup (links, images), and our
// bodies are mail text that anyone can write: for such a server the body is escaped, so that it
// shows as the text it is.
class FreedesktopNotificationBackend : public QObject, public NotificationBackend
{
    Q_OBJECT
public:
    static constexpr std::size_t trackedLimit = 256;

    explicit FreedesktopNotificationBackend(
        QDBusConnection bus = QDBusConnection::sessionBus(),
        std::chrono::milliseconds callLimit = std::chrono::seconds(25));
    ~FreedesktopNotificationBackend() override;

    QCoro::Task<void> initialize(NotificationRegistration registration,
                                 ResponseHandler handler) override;
    // The server never starts the program for a click: there is no launch response.
    QCoro::Task<std::optional<NotificationResponse>> launchResponse() override;
    QCoro::Task<void> show(DesktopNotification notification) override;

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString &actionKey);
    void onNotificationClosed(uint serverId, uint reason);

private:
    struct Posted
    {
        int id;
        uint serverId;
        QString payload;
    };

    // Whether the server reads bodies as markup; asked before every notification, as the
    // server may have been replaced since the last one, and assumed when it cannot tell.
    QCoro::Task<bool> bodyIsMarkup();
    void remember(Posted posted);
    void disconnectSignals();

    QDBusConnection _bus;
    std::chrono::milliseconds _callLimit;
    NotificationRegistration _registration;
    ResponseHandler _handler;
    bool _listening = false;
    std::deque<Posted> _posted; // oldest first
};

} // namespace tolvane
