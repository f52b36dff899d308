#pragma once

#include "base/serial_queue.h"
#include "mail/client/mail_client_types.h"
#include "mail/mime/mailbox.h"
#include "mail/mime/message.h"
#include "mail/pop3/pop3_errors.h"
#include "mail/pop3/pop3_session.h"
#include "mail/pop3/pop3_settings.h"

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <optional>

namespace mail {

// One page of a mailbox and the message count of the session that fetched it.
struct Pop3FetchedPage
{
    qint64 count = 0;
    QList<MessagePtr> messages;
};

// One account's incoming POP3 client.
//
// A POP3 session is a snapshot: it never sees mail that arrives after it signed in, and its
// deletions take effect only at QUIT. So this client holds no session between operations: each
// operation opens a fresh one (connect, STLS as the settings ask, sign-in), does its work and
// ends it with QUIT. Operations run one at a time in call order.
//
// Messages are addressed by their UIDL id, never by a message number kept from an earlier
// session: a fetched message carries guid = guidFor(its UIDL id) (and the session's message
// number as its sequence number), and later operations find it again through UIDL.
//
// A failed connection emits connectionLost (once); the next operation that connects again emits
// connectionReestablished. Failures: Pop3LoginError (the server's text), Pop3ConnectionError
// (text contains "Connection"), Pop3CommandError (-ERR), Pop3Error (anything else).
class Pop3Client : public QObject
{
    Q_OBJECT
public:
    explicit Pop3Client(Pop3Settings settings, QObject *parent = nullptr);
    ~Pop3Client() override;

    const Pop3Settings &settings() const { return _settings; }
    // For accounts signed in with XOAUTH2: the token the next sessions use.
    void setOAuthAccessToken(const QString &token) { _settings.oauthAccessToken = token; }

    // Signs in once (a session that only STATs and QUITs); the operations need it. Does
    // nothing when connected.
    QCoro::Task<void> connectToServer();
    // Forgets the connection; later operations fail until connectToServer. Never fails.
    QCoro::Task<void> disconnectFromServer();
    bool isConnected() const { return _opened && _connected; }

    // The one mailbox: INBOX with the inbox flag and its message count.
    QCoro::Task<Mailbox> selectInbox();
    const std::optional<Mailbox> &selectedMailbox() const { return _inbox; }

    // Page `page` (1 = newest) of `pageSize` messages by message number from the newest, newest
    // first. envelope and bodyStructure bring the header (TOP n 0); full the complete message
    // (RETR); fullWhenWithinSize RETR when the size is known and within the download-size
    // limit, else TOP. Flags are known and empty (POP3 keeps none).
    QCoro::Task<QList<MessagePtr>> fetchMessages(FetchPreference preference, int page = 1,
                                                 int pageSize = 60);
    // The complete message (RETR) as a new message object with the given one's server data.
    QCoro::Task<MessagePtr> fetchMessageContents(const MessagePtr &message);
    // DELE for every given message still on the server, committed with QUIT; how many were
    // deleted. Messages already gone are skipped. Fails (deleting nothing) when the server
    // cannot name its messages (no UIDL): a message number alone could hit another message.
    QCoro::Task<int> deleteMessages(const QList<MessagePtr> &messages);

    // The guid of the message with UIDL id `uid` on this account.
    qint64 guidFor(const QString &uid) const;

Q_SIGNALS:
    void connectionLost(const QString &reason);
    void connectionReestablished();

private:
    template <typename T> using Work = std::function<QCoro::Task<T>(pop3::Session &)>;

    template <typename T> QCoro::Task<T> withSession(Work<T> work, bool needsConnect = true)
    {
        return _queue.enqueue(
            [self = QPointer<Pop3Client>(this), settings = _settings, work = std::move(work),
             needsConnect] { return runSession(self, settings, work, needsConnect); });
    }

    template <typename T>
    static QCoro::Task<T> runSession(QPointer<Pop3Client> self, Pop3Settings settings, Work<T> work,
                                     bool needsConnect)
    {
        if (!self || (needsConnect && !self->_opened))
            throw Pop3ConnectionError(QStringLiteral("Connection to the POP3 server is not open."));
        pop3::Session session(settings);
        try {
            co_await session.open();
            co_await session.authenticate();
            if (self)
                self->noteConnected();
            QCoro::Task<T> task = work(session);
            T result = co_await std::move(task);
            co_await session.quit();
            co_return result;
        } catch (const Pop3ConnectionError &error) {
            if (self)
                self->noteLost(error.message());
            throw;
        }
    }

    void noteConnected();
    void noteLost(const QString &reason);
    QByteArray guidSeed() const;

    Pop3Settings _settings;
    tolvane::SerialQueue _queue;
    bool _opened = false;
    bool _connected = false;
    std::optional<Mailbox> _inbox;
};

} // namespace mail
