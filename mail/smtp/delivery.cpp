/*
 * Runs one SMTP delivery over a transport that exists only for it, racing the send against
 * connection loss and a time limit, then closing the transport whatever happened. deliverMessage
 * wraps a new SmtpClient in a DisposableTransport whose callbacks reach the client only through a
 * QPointer. deliverWithDisposableTransport starts deliver through settleWith, which settles a
 * shared Completion that the connection-lost callback can also fail, and waits on that Completion
 * under the delivery limit. The subscription is cancelled and closeTransport runs before any
 * failure is rethrown, and failures of closing only reach onCleanupError.
 */
#include "mail/smtp/delivery.h"

#include "base/async.h"
#include "base/later_deleter.h"
#include "base/log.h"
#include "mail/smtp/smtp_errors.h"

#include <QPointer>

#include <memory>

namespace mail {

MailDeliveryTimeout::MailDeliveryTimeout()
    : tolvane::UserFacingError(QStringLiteral("The server did not confirm delivery in time. "
                                              "Delivery status is unknown\u2014check Sent before "
                                              "trying again."))
{}

MailDeliveryConnectionLost::MailDeliveryConnectionLost()
    : tolvane::UserFacingError(QStringLiteral("The mail server closed the connection before "
                                              "confirming delivery. Delivery status is "
                                              "unknown\u2014check Sent before trying again."))
{}

namespace {

// Turns the end of the work into the Completion: success completes it and an exception of any type
// fails it, so nothing is thrown out of this coroutine.
QCoro::Task<void> settleWith(QCoro::Task<void> work, tolvane::Completion<void> outcome)
{
    try {
        co_await work;
        outcome.complete();
    } catch (...) {
        outcome.fail(std::current_exception());
    }
}

// A transport without a disconnect callback has nothing to close. Any failure of closing, its
// time-out included, is only reported to onCleanupError and then swallowed, so closing never
// replaces the delivery's outcome.
QCoro::Task<void> closeTransport(const DisposableTransport &transport,
                                 std::chrono::milliseconds limit)
{
    if (!transport.disconnect)
        co_return;
    try {
        co_await tolvane::withTimeout(transport.disconnect(), limit);
    } catch (...) {
        if (transport.onCleanupError)
            transport.onCleanupError(tolvane::describeException(std::current_exception()));
    }
}

QCoro::Task<void> sendThrough(QPointer<SmtpClient> client, MessagePtr message, Address from)
{
    // The client is checked through the QPointer before the first suspension, so a client already
    // destroyed gives an SmtpError instead of a call on a deleted object.
    if (!client)
        throw SmtpError(QStringLiteral("The SMTP transport is gone."));
    co_await client->sendMessage(*message, from);
}

using tolvane::LaterDeleter;

} // namespace

QCoro::Task<void> deliverWithDisposableTransport(DisposableTransport transport,
                                                 DeliveryLimits limits)
{
    const tolvane::Completion<void> outcome;
    QMetaObject::Connection subscription;
    if (transport.subscribeConnectionLost)
        subscription = transport.subscribeConnectionLost(
            [outcome] { outcome.fail(std::make_exception_ptr(MailDeliveryConnectionLost())); });
    // The task is not awaited: deliver starts at once and settles outcome while this coroutine
    // waits on outcome.result() below.
    settleWith(transport.deliver(), outcome);

    // The failure is kept and rethrown only after the transport is closed; rethrowing inside a
    // catch would skip the close.
    std::exception_ptr failure;
    try {
        co_await tolvane::withTimeout(outcome.result(), limits.delivery);
    } catch (const tolvane::TimeoutError &) {
        // Only the race's own limit means "unknown"; a time-out inside deliver is its failure.
        failure = outcome.isDone() ? std::current_exception()
                                   : std::make_exception_ptr(MailDeliveryTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled before closing, so the close itself cannot reach the connection-lost callback.
    QObject::disconnect(subscription);
    co_await closeTransport(transport, limits.close);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> deliverMessage(SmtpSettings settings, MessagePtr message, Address from,
                                 std::function<void(const QString &)> onCleanupError,
                                 DeliveryLimits limits)
{
    // The unique_ptr with LaterDeleter owns the client for this coroutine; the callbacks hold only
    // a QPointer, so once the client is gone disconnect does nothing and deliver fails with
    // SmtpError.
    const std::unique_ptr<SmtpClient, LaterDeleter> client(new SmtpClient(std::move(settings)));
    const QPointer<SmtpClient> watched = client.get();
    DisposableTransport transport;
    // Returns an already finished task, since close() works at once and sends no QUIT.
    transport.disconnect = [watched]() -> QCoro::Task<void> {
        if (watched)
            watched->close();
        return []() -> QCoro::Task<void> { co_return; }();
    };
    transport.subscribeConnectionLost = [watched](std::function<void()> onLost) {
        // The client is the connection's context, so the subscription also ends when the client is
        // destroyed; the reason text is dropped because onLost takes none.
        return QObject::connect(watched, &SmtpClient::connectionLost, watched,
                                [onLost](const QString &) { onLost(); });
    };
    transport.deliver = [watched, message, from] { return sendThrough(watched, message, from); };
    transport.onCleanupError = std::move(onCleanupError);
    co_await deliverWithDisposableTransport(std::move(transport), limits);
}

} // namespace mail
