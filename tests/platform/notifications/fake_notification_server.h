#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <vector>

// A notification server of our own on the test's private session bus: it owns the name
// org.freedesktop.Notifications on a connection of its own, records every Notify call and sends
// ActionInvoked and NotificationClosed when the test asks, as a desktop's server would.
class FakeNotificationServer : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notified
    {
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout;
        uint id; // the id this server answered
    };

    enum class Mode { answer, refuse, silent };

    // Registers on a new connection named `connectionName`; `isRunning()` tells whether it got
    // the name.
    explicit FakeNotificationServer(const QString &connectionName);
    ~FakeNotificationServer() override;

    bool isRunning() const { return _running; }
    Mode mode = Mode::answer;
    // What GetCapabilities answers; `mode` applies to it as well.
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    const std::vector<Notified> &notified() const { return _notified; }

    void invokeAction(uint id, const QString &actionKey);
    void close(uint id);

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon,
                const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int expireTimeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);

private:
    void sendSignal(const QString &name, const QList<QVariant> &arguments);

    QString _connectionName;
    QDBusConnection _bus;
    bool _running = false;
    uint _nextId = 100;
    std::vector<Notified> _notified;
};
