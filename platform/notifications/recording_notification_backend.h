#pragma once

#include "platform/notifications/notification_backend.h"

#include <vector>

namespace tolvane {

// Keeps everything it is given, for tests: the registration, the posted notifications, and the
// response handler, through which `respond` plays the user's answer as the platform would.
class RecordingNotificationBackend : public NotificationBackend
{
public:
    // Shared with the test after the backend has moved into its owner.
    struct Record
    {
        int initializeCalls = 0;
        std::optional<NotificationRegistration> registration;
        std::vector<DesktopNotification> shown;
        ResponseHandler handler;

        bool failInitialize = false;
        bool failShow = false;
        std::optional<NotificationResponse> launchResponse;
    };

    explicit RecordingNotificationBackend(std::shared_ptr<Record> record)
        : _record(std::move(record))
    {}

    QCoro::Task<void> initialize(NotificationRegistration registration,
                                 ResponseHandler handler) override;
    QCoro::Task<std::optional<NotificationResponse>> launchResponse() override;
    QCoro::Task<void> show(DesktopNotification notification) override;

    // Delivers a response to the handler registered by `initialize`; false when there is none.
    static bool respond(const Record &record, const NotificationResponse &response);

private:
    std::shared_ptr<Record> _record;
};

} // namespace tolvane
