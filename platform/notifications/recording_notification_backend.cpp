/*
 * Test double for the notification backend: every call writes into a Record shared with the test,
 * failures are switched on through that record's flags, and the static respond plays the user's
 * answer through the handler stored by initialize.
 */
#include "platform/notifications/recording_notification_backend.h"

#include "base/errors.h"

namespace tolvane {

QCoro::Task<void> RecordingNotificationBackend::initialize(NotificationRegistration registration,
                                                           ResponseHandler handler)
{
    const auto record = _record;
    // Counted before the failure check, so a refused attempt still shows in initializeCalls.
    ++record->initializeCalls;
    if (record->failInitialize)
        throw Error(QStringLiteral("The notification service is not running."));
    record->registration = std::move(registration);
    record->handler = std::move(handler);
    co_return;
}

QCoro::Task<std::optional<NotificationResponse>> RecordingNotificationBackend::launchResponse()
{
    co_return _record->launchResponse;
}

QCoro::Task<void> RecordingNotificationBackend::show(DesktopNotification notification)
{
    const auto record = _record;
    if (record->failShow)
        throw Error(QStringLiteral("The notification was refused."));
    record->shown.push_back(std::move(notification));
    co_return;
}

bool RecordingNotificationBackend::respond(const Record &record,
                                           const NotificationResponse &response)
{
    if (!record.handler)
        return false;
    record.handler(response);
    return true;
}

} // namespace tolvane
