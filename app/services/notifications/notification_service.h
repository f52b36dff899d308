#pragma once

#include "app/services/notifications/mail_notification_target.h"
#include "base/single_flight.h"
#include "base/time.h"
#include "platform/notifications/notification_backend.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

// What the application registers under, the same on every installation and in every build: the
// Windows toast backend routes a click back to the program by the user model id and the class id
// of its activator, so neither may ever change.
inline const QString notificationApplicationName = QStringLiteral("Tolvane");
inline const QString notificationAppUserModelId = QStringLiteral("Varo.Tolvane.Mail.1");
inline const QString notificationActivatorGuid =
    QStringLiteral("{5607BBE4-6F5A-4FD5-B55C-0C27D5A4CDDB}");

// One new message to announce. `preview` is the message's notification snippet; `subject` is
// the decoded subject, empty when there is none.
struct NewMailNotification
{
    QString sender; // the sender's display text
    QString subject;
    QString preview;
    MailNotificationTarget target;
};

// Posts one desktop notification per new message and routes the user's answer to one (a click,
// or the actions "mark_read" and "reply") to the handlers. Lives on the UI thread of the window
// that owns it; the store and the background mail check each have their own.
//
// Posted notifications live in the operating system: the service keeps no list of them and
// never withdraws one. A click that arrives while `onTap` is unset (the click that launched the
// program, say) is kept, one at most, and replayed when `onTap` is set.
class NotificationService : public QObject
{
    Q_OBJECT
public:
    using TargetHandler = std::function<void(const MailNotificationTarget &)>;
    using Clock = std::function<Instant()>;

    explicit NotificationService(
        std::unique_ptr<NotificationBackend> backend = NotificationBackend::createDefault(),
        Clock clock = &now, QObject *parent = nullptr);
    ~NotificationService() override;

    static NotificationRegistration registration();

    // Registers with the platform once. Answers the permission state once initialised (always
    // none here), or false when the platform cannot be reached; a failed call may be repeated.
    // No platform this runs on asks for permission, so `requestPermission` changes nothing.
    QCoro::Task<std::optional<bool>> init(bool requestPermission = true);
    bool isInitialized() const { return _initialized; }

    // True once the platform has taken the notification; false before a successful `init` or
    // when notifications are switched off. A failure of the platform passes to the caller.
    QCoro::Task<bool> showNewMail(NewMailNotification mail);

    // The operating system's permission state; not available on this platform: always none.
    QCoro::Task<std::optional<bool>> systemNotificationsEnabled();

    // Setting a handler replays a held click in a task of its own right after the caller's.
    void setOnTap(TargetHandler handler);
    const TargetHandler &onTap() const { return _onTap; }
    // Called for the actions; an action that arrives while its handler is unset is dropped.
    TargetHandler onMarkRead;
    TargetHandler onReply;

    const std::optional<MailNotificationTarget> &pendingTap() const { return _pendingTap; }

private:
    QCoro::Task<std::optional<bool>> _initialize();
    QCoro::Task<void> _handleResponse(NotificationResponse response);
    QCoro::Task<void> _focusMainWindow();
    void _respondLater(const NotificationResponse &response);
    int _nextNotificationId();

    std::unique_ptr<NotificationBackend> _backend;
    Clock _clock;
    bool _initialized = false;
    SingleFlight<std::optional<bool>> _initializing;
    TargetHandler _onTap;
    std::optional<MailNotificationTarget> _pendingTap;
    std::optional<int> _lastId;
};

} // namespace tolvane
