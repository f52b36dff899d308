/*
 * Implements Pop3Client on top of pop3::Session. Each public operation packs its parameters by
 * value into a Work lambda, withSession runs it, and the free coroutines here carry out the
 * protocol steps. Because POP3 message numbers hold only within one session, messages are matched
 * across sessions by a guid hashed from a seed (user and host) and the server's UIDL id. Pages are
 * counted from the newest message down, and each message is downloaded whole or as its header only
 * (TOP), by preference and size limit. _opened and _connected make connection signals fire only on
 * a change.
 */
#include "mail/pop3/pop3_client.h"

#include <QCryptographicHash>

namespace mail {

namespace {

// Built only from the header fields the parsed message already holds.
Envelope envelopeOf(const Message &message)
{
    Envelope envelope;
    envelope.messageId = message.messageId();
    envelope.from = message.from();
    envelope.sender = message.sender();
    envelope.replyTo = message.replyTo();
    envelope.to = message.to();
    envelope.cc = message.cc();
    envelope.bcc = message.bcc();
    envelope.subject = message.subject();
    envelope.date = message.date();
    envelope.inReplyTo = message.inReplyTo();
    return envelope;
}

// SHA-256 of "seed/uid", with the first 8 digest bytes read big-endian. The top bit is then
// cleared so the guid is never negative: a first byte of 0xFF ends up as 0x7F. The same uid under
// another user or host gives another guid.
qint64 guidOf(const QByteArray &seed, const QString &uid)
{
    const QByteArray digest =
        QCryptographicHash::hash(seed + '/' + uid.toUtf8(), QCryptographicHash::Sha256);
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(digest.at(i));
    return qint64(value & 0x7FFF'FFFF'FFFF'FFFFull);
}

// The message number of each UIDL id of this session, by guid.
QHash<qint64, qint64> numbersByGuid(const QMap<qint64, QString> &ids, const QByteArray &seed)
{
    QHash<qint64, qint64> out;
    // QMap iterates by ascending number, so if two ids share a guid, the higher message number
    // wins.
    for (auto it = ids.cbegin(); it != ids.cend(); ++it)
        out.insert(guidOf(seed, it.value()), it.key());
    return out;
}

MessagePtr messageFrom(const QByteArray &bytes, bool complete, qint64 number,
                       std::optional<qint64> size, const std::optional<QString> &uid,
                       const QByteArray &seed)
{
    MessagePtr message = Message::parse(bytes);
    // A header alone is not the message: it keeps the header fields and no content, so the
    // body is still to be downloaded.
    if (!complete)
        message->setContent(nullptr);
    message->setSequenceNumber(number);
    // The size is the LIST size when known, else the byte count of a complete download, else
    // unknown, because a header alone says nothing of the full size.
    message->setSize(size ? size : complete ? std::optional<qint64>(bytes.size()) : std::nullopt);
    // Without a UIDL id no guid is set, so deleteMessages later refuses such a message.
    if (uid)
        message->setGuid(guidOf(seed, *uid));
    // POP3 keeps no flags, so every message gets an empty list.
    message->setFlags(QStringList());
    message->setEnvelope(envelopeOf(*message));
    return message;
}

// The work of each operation inside its session. Free coroutines with parameters by value
// (the session outlives them): no lambda captures or temporaries live across their suspensions.
QCoro::Task<Mailbox> statInbox(pop3::Session &session)
{
    const pop3::Stat stat = co_await session.stat();
    Mailbox mailbox =
        Mailbox::fromEncodedPath(QStringLiteral("INBOX"), std::nullopt, MailboxFlag::inbox);
    mailbox.messageCount = stat.count;
    co_return mailbox;
}

// Page 1 holds the highest numbers. For 45 messages with pageSize 20, page 1 is 45..26, page 2 is
// 25..6, page 3 is 5..1, and page 4 has high = -15, so it returns only the count. A page or
// pageSize below 1 is treated as 1.
QCoro::Task<Pop3FetchedPage> fetchPage(pop3::Session &session, FetchPreference preference, int page,
                                       int pageSize, qint64 limit, QByteArray seed)
{
    Pop3FetchedPage out;
    const pop3::Stat stat = co_await session.stat();
    out.count = stat.count;
    page = std::max(page, 1);
    pageSize = std::max(pageSize, 1);
    const qint64 high = out.count - qint64(page - 1) * pageSize;
    if (high < 1)
        co_return out;
    const qint64 low = std::max<qint64>(1, high - pageSize + 1);
    // LIST and UIDL may each be unavailable; the messages then have no size or no uid.
    const std::optional<QMap<qint64, qint64>> sizes = co_await session.list();
    const std::optional<QMap<qint64, QString>> ids = co_await session.uidl();
    for (qint64 number = high; number >= low; --number) {
        const std::optional<qint64> size =
            sizes && sizes->contains(number) ? std::optional(sizes->value(number)) : std::nullopt;
        const std::optional<QString> uid =
            ids && ids->contains(number) ? std::optional(ids->value(number)) : std::nullopt;
        // With fullWhenWithinSize and a 1 MB limit, a 3 MB message, or one whose size is unknown,
        // is fetched with TOP as a header only.
        bool complete = preference == FetchPreference::full;
        if (preference == FetchPreference::fullWhenWithinSize)
            complete = size && *size <= limit; // an unknown size never starts an unbounded RETR
        QByteArray bytes;
        if (complete) {
            bytes = co_await session.retr(number, size);
        } else {
            // When TOP yields nothing, the message is built from empty bytes but still keeps its
            // number, size and guid.
            std::optional<QByteArray> header = co_await session.top(number);
            if (header)
                bytes = std::move(*header);
        }
        out.messages.append(messageFrom(bytes, complete, number, size, uid, seed));
    }
    co_return out;
}

// The message is found anew in this session: with UIDL by its guid, without UIDL by its stored
// number. With UIDL present but no guid on the message, or a guid no longer listed, number stays
// empty and the message counts as gone.
QCoro::Task<MessagePtr> retrieve(pop3::Session &session, MessagePtr given, QByteArray seed)
{
    std::optional<qint64> number;
    const std::optional<QMap<qint64, QString>> ids = co_await session.uidl();
    if (ids && given->guid()) {
        // POP3 numbers start at 1, so the default 0 means the guid was not found.
        const qint64 found = numbersByGuid(*ids, seed).value(*given->guid(), 0);
        if (found > 0)
            number = found;
    } else if (!ids) {
        // Without UIDL the number within a fresh session is the only handle there is.
        number = given->sequenceNumber();
    }
    if (!number)
        throw Pop3Error(QStringLiteral("The message is no longer on the server."));
    const QByteArray bytes = co_await session.retr(*number, given->size());
    MessagePtr fetched = Message::parse(bytes);
    // Server data is copied from the given message first, so the number found in this session then
    // overrides the stored sequence number.
    fetched->copyServerDataFrom(*given);
    fetched->setSequenceNumber(number);
    if (!fetched->size())
        fetched->setSize(bytes.size());
    if (!fetched->flags())
        fetched->setFlags(QStringList());
    co_return fetched;
}

// Guids not found are skipped, and two guids that map to one number delete it once. The result
// counts the DELE commands sent.
QCoro::Task<int> deleteByGuid(pop3::Session &session, QList<qint64> guids, QByteArray seed)
{
    const std::optional<QMap<qint64, QString>> ids = co_await session.uidl();
    if (!ids)
        throw Pop3Error(QStringLiteral("The POP3 server does not report message ids, so "
                                       "Tolvane cannot delete its messages safely."));
    const QHash<qint64, qint64> numbers = numbersByGuid(*ids, seed);
    QSet<qint64> deleted;
    for (const qint64 guid : guids) {
        const qint64 number = numbers.value(guid, 0);
        if (number == 0 || deleted.contains(number))
            continue;
        co_await session.dele(number);
        deleted.insert(number);
    }
    co_return int(deleted.size());
}

} // namespace

Pop3Client::Pop3Client(Pop3Settings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings))
{}

Pop3Client::~Pop3Client() = default;

QByteArray Pop3Client::guidSeed() const
{
    return "pop3:" + _settings.userName.toUtf8() + '@' + _settings.host.toUtf8();
}

qint64 Pop3Client::guidFor(const QString &uid) const
{
    return guidOf(guidSeed(), uid);
}

// Emits only on a change of state, and only between connectToServer and disconnectFromServer.
void Pop3Client::noteConnected()
{
    if (!_opened || _connected)
        return;
    _connected = true;
    Q_EMIT connectionReestablished();
}

void Pop3Client::noteLost(const QString &reason)
{
    if (!_opened || !_connected)
        return;
    _connected = false;
    Q_EMIT connectionLost(reason);
}

// Runs one session just for STAT. A failure throws here and leaves _opened false, so a later call
// tries again.
QCoro::Task<void> Pop3Client::connectToServer()
{
    if (_opened)
        co_return;
    Work<Mailbox> work = [](pop3::Session &session) { return statInbox(session); };
    QCoro::Task<Mailbox> task = withSession<Mailbox>(std::move(work), false);
    const Mailbox inbox = co_await std::move(task);
    _inbox = inbox;
    _opened = true;
    _connected = true;
}

// Only clears the flags, so noteConnected and noteLost stay silent until the next connectToServer.
QCoro::Task<void> Pop3Client::disconnectFromServer()
{
    _opened = false;
    _connected = false;
    co_return;
}

QCoro::Task<Mailbox> Pop3Client::selectInbox()
{
    Work<Mailbox> work = [](pop3::Session &session) { return statInbox(session); };
    QCoro::Task<Mailbox> task = withSession<Mailbox>(std::move(work));
    const Mailbox inbox = co_await std::move(task);
    _inbox = inbox;
    co_return inbox;
}

QCoro::Task<QList<MessagePtr>> Pop3Client::fetchMessages(FetchPreference preference, int page,
                                                         int pageSize)
{
    // The limit and seed are read now and captured by value, so the work does not refer to this
    // client while it runs.
    Work<Pop3FetchedPage> work = [preference, page, pageSize, limit = _settings.downloadSizeLimit,
                                  seed = guidSeed()](pop3::Session &session) {
        return fetchPage(session, preference, page, pageSize, limit, seed);
    };
    QCoro::Task<Pop3FetchedPage> task = withSession<Pop3FetchedPage>(std::move(work));
    const Pop3FetchedPage result = co_await std::move(task);
    // The count is updated only when an inbox is already known from connectToServer or
    // selectInbox.
    if (_inbox)
        _inbox->messageCount = result.count;
    co_return result.messages;
}

QCoro::Task<MessagePtr> Pop3Client::fetchMessageContents(const MessagePtr &message)
{
    Work<MessagePtr> work = [given = message, seed = guidSeed()](pop3::Session &session) {
        return retrieve(session, given, seed);
    };
    QCoro::Task<MessagePtr> task = withSession<MessagePtr>(std::move(work));
    co_return co_await std::move(task);
}

// Every message is checked before any session starts, so one without a guid fails the whole call
// and nothing is deleted.
QCoro::Task<int> Pop3Client::deleteMessages(const QList<MessagePtr> &messages)
{
    QList<qint64> guids;
    for (const MessagePtr &message : messages) {
        if (!message->guid())
            throw Pop3Error(QStringLiteral("The message cannot be found on the POP3 server: it "
                                           "was not fetched from it."));
        guids.append(*message->guid());
    }
    Work<int> work = [guids, seed = guidSeed()](pop3::Session &session) {
        return deleteByGuid(session, guids, seed);
    };
    QCoro::Task<int> task = withSession<int>(std::move(work));
    co_return co_await std::move(task);
}

} // namespace mail
