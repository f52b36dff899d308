#pragma once

#include "base/errors.h"
#include "mail/mime/address.h"
#include "mail/mime/message.h"
#include "mail/smtp/smtp_client.h"

#include <QMetaObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace mail {

// The server did not confirm the message in time; whether it took it is unknown.
class MailDeliveryTimeout : public tolvane::UserFacingError
{
public:
    MailDeliveryTimeout();
};

// The connection ended before the server confirmed the message; whether it took it is unknown.
class MailDeliveryConnectionLost : public tolvane::UserFacingError
{
public:
    MailDeliveryConnectionLost();
};

struct DeliveryLimits
{
    std::chrono::milliseconds delivery{30'000}; // the whole conversation
    std::chrono::milliseconds close{2'000};     // closing the transport afterwards
};

// One delivery over a transport that lives only for it.
struct DisposableTransport
{
    // Closes the transport's connection (only the socket: no QUIT).
    std::function<QCoro::Task<void>()> disconnect;
    // Subscribes `onLost` to the transport's connection-lost events; the connection returned
    // cancels the subscription.
    std::function<QMetaObject::Connection(std::function<void()> onLost)> subscribeConnectionLost;
    // Sends the message through the transport.
    std::function<QCoro::Task<void>()> deliver;
    // Told of a failure or time-out of closing; the delivery's outcome stays as it is.
    std::function<void(const QString &error)> onCleanupError;
};

// Runs `deliver` at once, racing it against the connection-lost events, the race limited to
// `limits.delivery`. Whatever the outcome, the subscription is cancelled and the transport closed
// (within `limits.close`) before this returns. Fails with MailDeliveryTimeout when the race runs
// out, MailDeliveryConnectionLost when the connection drops first, else with deliver's failure.
QCoro::Task<void> deliverWithDisposableTransport(DisposableTransport transport,
                                                 DeliveryLimits limits = {});

// Sends `message` from `from` through a new SmtpClient made from `settings`, with the rules of
// deliverWithDisposableTransport; the client is gone when this returns.
QCoro::Task<void> deliverMessage(SmtpSettings settings, MessagePtr message, Address from,
                                 std::function<void(const QString &error)> onCleanupError = {},
                                 DeliveryLimits limits = {});

} // namespace mail
