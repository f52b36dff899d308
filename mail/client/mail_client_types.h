#pragma once

#include "base/time.h"
#include "mail/imap/connection.h"
#include "mail/mime/mailbox.h"
#include "mail/mime/message.h"

#include <QDate>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace mail {

// How much of each message a list fetch brings.
enum class FetchPreference : quint8 {
    envelope,           // flags, size, envelope and the References header
    bodyStructure,      // the above plus the MIME structure, no contents
    fullWhenWithinSize, // complete messages up to the download-size limit, envelopes for the rest
    full,               // complete messages
};

// The kind of a search.
enum class SearchQueryType : quint8 { allTextHeaders, from, to, subject, body };

// A set of messages addressed either by UID or by sequence number, never both.
class MessageSequence
{
public:
    static MessageSequence uids(std::vector<qint64> uids);
    static MessageSequence sequenceNumbers(std::vector<qint64> numbers);
    // "start:*": every message from that UID up. The server answers with the highest message
    // even when it is below `start`; the client drops such answers.
    static MessageSequence uidsFrom(qint64 start);
    // "first:last" by UID, without listing every number in between.
    static MessageSequence uidRange(qint64 first, qint64 last);
    // By UID when the first message has one, else by sequence number; messages lacking the
    // chosen number are left out.
    static MessageSequence of(const QList<MessagePtr> &messages);

    bool isUidSequence() const { return _byUid; }
    bool isEmpty() const { return _ids.empty() && !_from; }
    const std::vector<qint64> &ids() const { return _ids; }
    std::optional<qint64> openStart() const { return _from; }
    // The IMAP set: "1:3,7" or "42:*".
    QByteArray toSet() const;

private:
    std::vector<qint64> _ids;
    std::optional<qint64> _from;
    std::optional<qint64> _through; // closes the range that _from opens
    bool _byUid = true;
};

// A search and the pages fetched so far.
struct MailSearch
{
    QString query;
    SearchQueryType type = SearchQueryType::allTextHeaders;
    std::optional<QDate> since; // messages on or after this day
    int pageSize = 25;
    FetchPreference fetchPreference = FetchPreference::envelope;
};

struct SearchResult
{
    MailSearch search;
    Mailbox mailbox;
    std::vector<qint64> matchingUids; // newest (highest UID) first
    int pageCursor = 0;               // pages fetched so far
    QList<MessagePtr> messages;       // every page fetched, in order

    qint64 matchCount() const { return qint64(matchingUids.size()); }
    bool hasNextPage() const { return qint64(pageCursor) * search.pageSize < matchCount(); }
};

// What a move or deletion did, so that it can be reversed. Only made when the server said
// where the messages went (COPYUID) or when they stayed in place marked \Deleted.
struct UndoRecord
{
    enum class Kind : quint8 { moved, markedDeleted };
    Kind kind = Kind::moved;
    Mailbox source;
    Mailbox target;                 // moved only
    std::vector<qint64> sourceUids; // in the source mailbox
    qint64 sourceUidValidity = 0;   // markedDeleted only
    std::vector<qint64> targetUids; // moved only: the same messages in the target
    qint64 targetUidValidity = 0;   // moved only
};

// The OAuth access a connection signs in with (XOAUTH2).
struct OAuthAccess
{
    QString accessToken;
    std::optional<tolvane::Instant> expiresAt;
};

// Asked before connecting when the access expires within 15 minutes; returns the new access,
// or none when it cannot be refreshed (the connect then fails).
using TokenRefreshHook =
    std::function<QCoro::Task<std::optional<OAuthAccess>>(OAuthAccess current)>;

struct MailClientSettings
{
    QString label; // names the client in log lines only
    QString host;
    quint16 port = 993;
    imap::Security security = imap::Security::Tls;
    QString userName;
    QString password;                 // password accounts
    std::optional<OAuthAccess> oauth; // OAuth accounts
    TokenRefreshHook refreshToken;
    qint64 downloadSizeLimit = 262'144; // fullWhenWithinSize: complete messages up to this size
    std::chrono::milliseconds connectTimeout{20'000};
    std::chrono::milliseconds responseTimeout{30'000};
    std::chrono::milliseconds idleRenewal{300'000};
    std::chrono::milliseconds pollInterval{120'000}; // watch without IDLE: NOOP this often
    // After other work interrupted the watch: how long to wait for more work before the Inbox is
    // selected again and IDLE resumes (saves a SELECT pair between back-to-back operations).
    std::chrono::milliseconds watchResumeDelay{500};
    std::chrono::milliseconds tokenRefreshMargin{15 * 60'000};
    std::chrono::milliseconds reconnectDelay{1'000}; // first retry; doubles each time
    std::chrono::milliseconds maxReconnectDelay{60'000};
    QList<QSslCertificate> extraCaCertificates; // added to the system store (tests)
    imap::TransportFactory transportFactory;    // tests; the TLS socket when empty
};

} // namespace mail
