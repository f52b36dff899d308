#include "app/services/notifications/notification_service.h"

#include "app/models/preview_text.h"
#include "app/services/desktop_lifecycle_service.h"
#include "base/async.h"
#include "base/log.h"

#include <QPointer>
#include <QTimer>

namespace tolvane {

namespace {

constexpr qsizetype titleLimit = 80;
constexpr qsizetype subjectLimit = 160;
constexpr qsizetype previewLimit = 180;
constexpr std::int64_t idMask = 0x7fffffff;

const QString markReadAction = QStringLiteral("mark_read");
const QString replyAction = QStringLiteral("reply");

void callHandler(const NotificationService::TargetHandler &handler,
                 const MailNotificationTarget &target)
{
    try {
        handler(target);
    } catch (...) {
        logFailure(QStringLiteral("notification tap"), describeException(std::current_exception()));
    }
}

} // namespace

NotificationService::NotificationService(std::unique_ptr<NotificationBackend> backend, Clock clock,
                                         QObject *parent)
    : QObject(parent), _backend(std::move(backend)), _clock(std::move(clock))
{}

NotificationService::~NotificationService() = default;

NotificationRegistration NotificationService::registration()
{
    return {notificationApplicationName, notificationAppUserModelId, notificationActivatorGuid};
}

QCoro::Task<std::optional<bool>> NotificationService::init(bool /*requestPermission*/)
{
    if (_initialized)
        co_return co_await systemNotificationsEnabled();
    // Two callers at once register once.
    const auto start = [this] { return _initialize(); };
    co_return co_await _initializing.run(start);
}

QCoro::Task<std::optional<bool>> NotificationService::_initialize()
{
    const QPointer<NotificationService> self = this;
    try {
        // Named locals, not temporaries inside co_await: g++ 12 destroys those twice.
        NotificationBackend::ResponseHandler handler =
            [self](const NotificationResponse &response) {
                if (self)
                    self->_respondLater(response);
            };
        QCoro::Task<void> registering = _backend->initialize(registration(), std::move(handler));
        co_await std::move(registering);
        if (!self)
            co_return false;
        const std::optional<NotificationResponse> launch = co_await _backend->launchResponse();
        if (!self)
            co_return false;
        if (launch)
            _respondLater(*launch);
        _initialized = true;
        co_return std::nullopt;
    } catch (...) {
        logLine(QStringLiteral("zerra: notifications unavailable: ") +
                describeException(std::current_exception()));
        co_return false;
    }
}

QCoro::Task<std::optional<bool>> NotificationService::systemNotificationsEnabled()
{
    co_return std::nullopt;
}

QCoro::Task<bool> NotificationService::showNewMail(NewMailNotification mail)
{
    if (!_initialized)
        co_return false;
    const QPointer<NotificationService> self = this;
    // None lets the notification through; only an explicit refusal stops it.
    const std::optional<bool> enabled = co_await systemNotificationsEnabled();
    if (!self || enabled == false)
        co_return false;

    QString title = notificationText(mail.sender, titleLimit);
    const QString subject = notificationText(mail.subject, subjectLimit);
    const QString preview = notificationText(mail.preview, previewLimit);
    if (title.isEmpty())
        title = QStringLiteral("New message");
    QString body;
    if (!subject.isEmpty() && !preview.isEmpty())
        body = subject + u'\n' + preview;
    else
        body = subject.isEmpty() ? preview : subject;

    DesktopNotification notification{_nextNotificationId(), title, body, mail.target.encode()};
    QCoro::Task<void> posting = _backend->show(std::move(notification));
    co_await std::move(posting);
    co_return true;
}

// Milliseconds since the epoch in 31 bits, so that ids follow the clock; but a notification
// posted with the id of an earlier one replaces it on the screen, so two posts within one
// millisecond (a burst of new mail), or after the clock stepped back, take the next free id.
int NotificationService::_nextNotificationId()
{
    auto id = std::int64_t(toMillisecondsSinceEpoch(_clock()) & idMask);
    if (_lastId) {
        const std::int64_t ahead = (id - *_lastId) & idMask;
        if (ahead == 0 || ahead > idMask / 2)
            id = (std::int64_t(*_lastId) + 1) & idMask;
    }
    _lastId = int(id);
    return int(id);
}

void NotificationService::setOnTap(TargetHandler handler)
{
    _onTap = std::move(handler);
    if (!_onTap || !_pendingTap)
        return;
    const MailNotificationTarget target = *std::exchange(_pendingTap, std::nullopt);
    // Not at once: the caller setting the handler (the store's start-up) finishes first.
    QTimer::singleShot(0, this, [handler = _onTap, target] { callHandler(handler, target); });
}

void NotificationService::_respondLater(const NotificationResponse &response)
{
    spawn(_handleResponse(response), QStringLiteral("notification response"));
}

QCoro::Task<void> NotificationService::_focusMainWindow()
{
    co_await DesktopLifecycleService::instance().showMainWindow();
}

QCoro::Task<void> NotificationService::_handleResponse(NotificationResponse response)
{
    const QPointer<NotificationService> self = this;
    // A failure here ends the handling (spawn logs it): nothing is routed to a window that
    // could not be brought forward.
    co_await _focusMainWindow();
    if (!self)
        co_return;
    const std::optional<MailNotificationTarget> target =
        MailNotificationTarget::decode(response.payload);
    if (!target)
        co_return;
    // A copy: a handler may replace itself (or end the service) while it runs.
    TargetHandler handler;
    if (response.actionId == markReadAction) {
        handler = onMarkRead;
    } else if (response.actionId == replyAction) {
        handler = onReply;
    } else if (_onTap) {
        handler = _onTap;
    } else {
        _pendingTap = *target;
        co_return;
    }
    if (handler)
        handler(*target);
}

} // namespace tolvane
