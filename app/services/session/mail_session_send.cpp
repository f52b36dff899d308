// Outbound delivery: one disposable SMTP transport per message, then a bounded Sent copy.
#include "app/services/session/mail_session.h"

#include "base/async.h"
#include "base/log.h"
#include "mail/smtp/delivery.h"

namespace tolvane {

using mail::Mailbox;
using mail::MessagePtr;

namespace {

// Runs the Sent copy under the given time limit and catches any exception from it, whether from
// the copy or from withTimeout. When onError is set, it receives the exception's description;
// otherwise the failure is dropped. Either way nothing escapes the spawned task.
QCoro::Task<void> runSentCopy(std::function<QCoro::Task<void>()> sentCopy,
                              std::function<void(const QString &)> onError,
                              std::chrono::milliseconds limit)
{
    try {
        co_await withTimeout(sentCopy(), limit);
    } catch (...) {
        if (onError)
            onError(describeException(std::current_exception()));
    }
}

} // namespace

QCoro::Task<void>
MailSession::sendWithBoundedSentCopy(std::function<QCoro::Task<void>()> deliver,
                                     std::function<void(const QString &)> onSentCopyError,
                                     std::function<QCoro::Task<void>()> sentCopy,
                                     std::chrono::milliseconds sentCopyLimit)
{
    // If delivery throws, the exception leaves this method before the Sent copy is looked at, so a
    // failed send never produces a copy.
    co_await deliver();
    // The message is out: the copy never delays or fails the send.
    if (sentCopy)
        spawn(runSentCopy(std::move(sentCopy), std::move(onSentCopyError), sentCopyLimit),
              QStringLiteral("sent copy"));
}

// The delivery is queued on _outgoing instead of being run here. The closure holds a strong
// session pointer, the message and the sender, so all three stay alive until the queue runs it.
QCoro::Task<void> MailSession::send(MessagePtr message, mail::Address sender)
{
    auto s = self();
    std::function<QCoro::Task<void>()> delivery = [s, message, sender]() -> QCoro::Task<void> {
        // Stays empty for Gmail and POP3 accounts, and then sendWithBoundedSentCopy delivers
        // without spawning a copy.
        std::function<QCoro::Task<void>()> sentCopy;
        // Google files sent mail itself; POP3 has no server folders.
        if (s->_account.kind != AccountKind::gmail && s->_account.kind != AccountKind::pop3)
            sentCopy = [s, message] { return s->_saveSentCopy(message); };
        std::function<QCoro::Task<void>()> deliver = [s, message, sender] {
            return s->_deliver(message, sender);
        };
        std::function<void(const QString &)> report = [s](const QString &error) {
            logLine(QStringLiteral("zerra: sent-copy save failed for ") + s->_account.email +
                    QStringLiteral(": ") + error);
        };
        // Only the copy is bounded by the sentCopy limit. The send itself is bounded inside
        // _deliver by the delivery limit.
        co_await sendWithBoundedSentCopy(std::move(deliver), std::move(report), std::move(sentCopy),
                                         s->_environment.limits.sentCopy);
    };
    return _outgoing.enqueue(std::move(delivery));
}

// Builds new SMTP settings from the account and endpoints on every call, so each delivery gets its
// own transport configuration. The connect and response timeouts come from the environment's
// limits.
mail::SmtpSettings MailSession::createOutboundMailClient()
{
    const MailAccountSettings account = _buildAccount(_account, _environment.endpoints);
    mail::SmtpSettings s;
    s.label = _account.email + QStringLiteral(":smtp");
    s.host = account.outgoingHost;
    s.port = account.outgoingPort;
    s.security = lineSecurity(account.outgoingSecurity);
    s.clientDomain = account.clientDomain;
    s.userName = account.loginName;
    s.password = account.password;
    s.extraCaCertificates = _environment.extraCaCertificates;
    s.connectTimeout = _environment.limits.connect;
    s.responseTimeout = _environment.limits.response;
    // Only accounts with a token get the OAuth fields and the renewal hook. Other accounts sign in
    // with userName and password alone.
    if (account.token) {
        s.oauthAccessToken = account.token->accessToken;
        s.oauthExpiresAt = tokenExpiry(*account.token);
        // The same rule and hook as the incoming client. The renewal runs inside the
        // delivery's time limit, so a hung token endpoint cannot hold the outgoing queue.
        std::weak_ptr<MailSessionApi> weak = weak_from_this();
        // The hook holds only a weak pointer, so the settings do not keep the session alive. It
        // returns nullopt when the session is gone or when the refresh gives no access.
        s.renewAccessToken = [weak]() -> QCoro::Task<std::optional<QString>> {
            const auto session = std::static_pointer_cast<MailSession>(weak.lock());
            if (!session)
                co_return std::nullopt;
            const std::optional<mail::OAuthAccess> fresh = co_await session->_refreshToken();
            if (!fresh)
                co_return std::nullopt;
            co_return fresh->accessToken;
        };
    }
    return s;
}

QCoro::Task<void> MailSession::_deliver(MessagePtr message, mail::Address sender)
{
    // Holds a strong session reference for the whole coroutine, because the members used here must
    // outlive every suspension point.
    const auto keep = self();
    mail::SmtpSettings settings = createOutboundMailClient();
    const QString address = _account.email;
    mail::DeliveryLimits limits;
    limits.delivery = _environment.limits.delivery;
    limits.close = _environment.limits.transportClose;
    // Captures a copy of the address instead of the session, so the cleanup log needs nothing from
    // the session.
    std::function<void(const QString &)> onCleanupError = [address](const QString &error) {
        logLine(QStringLiteral("zerra: SMTP cleanup failed for ") + address + QStringLiteral(": ") +
                error);
    };
    co_await mail::deliverMessage(std::move(settings), message, sender, std::move(onCleanupError),
                                  limits);
}

QCoro::Task<void> MailSession::_saveSentCopy(MessagePtr message)
{
    const auto keep = self();
    // Passing true lets a missing Sent mailbox be created. When none can be found or created, the
    // copy is skipped without an error.
    const std::optional<Mailbox> sent = co_await resolveSentMailbox(true);
    if (!sent)
        co_return;
    // The stored copy is flagged \Seen so it does not show as unread.
    const QStringList flags{QStringLiteral("\\Seen")};
    co_await imap().appendMessage(*sent, message->toBytes(), flags);
}

// Tries, in order: the cached mailbox, a mailbox the client already knows with the sent flag, a
// fresh listing, and finally creation when allowed. Only a mailbox that was found is cached, so a
// miss is tried again on the next call.
QCoro::Task<std::optional<Mailbox>> MailSession::resolveSentMailbox(bool createIfMissing)
{
    if (isPop())
        co_return std::nullopt;
    const auto keep = self();
    if (_sentMailbox)
        co_return _sentMailbox;
    std::optional<Mailbox> found = imap().mailboxWithFlag(mail::MailboxFlag::sent);
    if (!found) {
        const QList<Mailbox> listed = co_await imap().listMailboxes();
        for (const Mailbox &m : listed) {
            // The name test is case-insensitive and exact: "SENT" matches, "Sent Items" does not.
            if (m.hasFlag(mail::MailboxFlag::sent) || m.name().toLower() == QLatin1String("sent")) {
                found = m;
                break;
            }
        }
    }
    if (!found && createIfMissing) {
        // A failed create is logged and treated as not found rather than thrown, so _saveSentCopy
        // just skips the copy.
        try {
            found = co_await imap().createMailbox(QStringLiteral("Sent"));
        } catch (...) {
            logLine(QStringLiteral("zerra: could not create Sent mailbox: ") +
                    describeException(std::current_exception()));
        }
    }
    if (found)
        _sentMailbox = found;
    co_return found;
}

} // namespace tolvane
