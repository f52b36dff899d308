#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

// What the application registers itself under with the desktop's notification facility. Each
// backend uses what its platform knows: the freedesktop one sends only the application name,
// the Windows toast one needs all three to route a click back to the program.
struct NotificationRegistration
{
    QString applicationName;
    QString appUserModelId;
    QString activatorGuid; // "{xxxxxxxx-…}" form
};

// The user's answer to a notification: a click on it (empty action) or one of its actions.
struct NotificationResponse
{
    QString actionId;
    QString payload; // the payload the notification was posted with
};

// One notification as handed to the platform. A notification posted with the id of one that
// this backend posted earlier takes its place on the screen.
struct DesktopNotification
{
    int id = 0; // 0 .. 2147483647
    QString title;
    QString body;
    QString payload;
};

// The platform's desktop-notification facility. Lives on the UI thread; every response is
// delivered there, through the handler given to `initialize`, at any time after it.
class NotificationBackend
{
public:
    using ResponseHandler = std::function<void(const NotificationResponse &)>;

    virtual ~NotificationBackend() = default;

    // Registers the application and starts delivering responses to `handler`. Throws a
    // tolvane::Error when the facility cannot be reached at all.
    virtual QCoro::Task<void> initialize(NotificationRegistration registration,
                                         ResponseHandler handler) = 0;

    // The response that launched this process, when a click on one of our notifications did.
    virtual QCoro::Task<std::optional<NotificationResponse>> launchResponse() = 0;

    // Completes once the platform has taken the notification; throws a tolvane::Error when it
    // refused or did not answer.
    virtual QCoro::Task<void> show(DesktopNotification notification) = 0;

    // The facility of this desktop: org.freedesktop.Notifications on the session bus.
    static std::unique_ptr<NotificationBackend> createDefault();
};

} // namespace tolvane
