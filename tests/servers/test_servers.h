#pragma once

// Access for tests to the private mail servers that tests/servers/mailservers.py runs: where they
// listen, which accounts exist, and doveadm-backed helpers to put mail in and disturb sessions.
// Every helper is synchronous (a short doveadm run) and returns what went wrong instead of
// throwing, so a test writes `auto r = server.deliver(...); QVERIFY2(r, qPrintable(r.error));`.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <optional>

namespace tolvane::testing {

// The result of a helper: empty error means it worked.
struct Outcome
{
    QString error;

    bool ok() const { return error.isEmpty(); }
    explicit operator bool() const { return ok(); }
};

struct MailboxStatus
{
    quint32 messages = 0;
    quint32 unseen = 0;
    quint32 uidNext = 0;
    quint32 uidValidity = 0;
    quint64 highestModSeq = 0;
};

struct StoredMessage
{
    quint32 uid = 0;
    QStringList flags; // as IMAP spells them: "\\Seen", "$Forwarded"
};

// One private Dovecot instance. "main" has every extension; the variants exist to exercise a
// client's fallbacks: "no-extensions" (no MOVE, UIDPLUS, IDLE, CONDSTORE, QRESYNC),
// "no-special-use" (Sent, Drafts, ... exist without special-use flags, no SPECIAL-USE) and
// "no-tls" (no TLS at all). Each has its own mail: a user on one instance is not on another.
// Mailboxes are "/"-separated; Sent, Drafts, Trash, Junk and Archive are made on first use.
class DovecotServer
{
public:
    QString name;
    QString host;
    quint16 imapPort = 0;  // offers STARTTLS when tls
    quint16 imapsPort = 0; // TLS from the first byte; 0 without tls
    quint16 pop3Port = 0;  // offers STLS when tls
    quint16 pop3sPort = 0; // 0 without tls
    bool tls = false;
    bool specialUse = false;
    QString configPath;
    QString homeRoot; // each user's home is homeRoot/<user>
    QString doveadmPath;
    uint mailUid = 0;
    uint mailGid = 0;

    // Stores raw as a new message (as a delivery would: no flags), creating the mailbox if it is
    // missing. With uid, also reports the UID it got (assumes no one else writes that mailbox
    // at the same moment).
    Outcome deliver(const QString &user, const QString &mailbox, const QByteArray &raw,
                    quint32 *uid = nullptr) const;
    Outcome createMailbox(const QString &user, const QString &mailbox) const;
    Outcome deleteMailbox(const QString &user, const QString &mailbox) const;
    // A session that has the mailbox selected is disconnected with "* BYE ... inconsistent".
    Outcome setUidValidity(const QString &user, const QString &mailbox, quint32 value) const;
    // uids is an IMAP sequence set of UIDs ("3", "1:*"); flags as IMAP spells them.
    Outcome addFlags(const QString &user, const QString &mailbox, const QString &uids,
                     const QStringList &flags) const;
    Outcome removeFlags(const QString &user, const QString &mailbox, const QString &uids,
                        const QStringList &flags) const;
    Outcome expunge(const QString &user, const QString &mailbox, const QString &uids) const;
    // Drops every session of the user; having none is no failure.
    Outcome kick(const QString &user) const;
    // Back to a newly made account as far as content goes: only the standard mailboxes remain,
    // all empty. UIDVALIDITY and UIDNEXT are not reset; prefer a fresh user per test case.
    Outcome resetUser(const QString &user) const;

    std::optional<MailboxStatus> status(const QString &user, const QString &mailbox,
                                        QString *error = nullptr) const;
    // Messages in UID order.
    std::optional<QList<StoredMessage>> messages(const QString &user, const QString &mailbox,
                                                 QString *error = nullptr) const;
    std::optional<QStringList> mailboxes(const QString &user, QString *error = nullptr) const;

    // From now on every IMAP session of user (after login) is recorded; rawlog() returns what
    // clients sent ("*.in") or, with fromServer, what the server answered, oldest session first.
    // Lines carry a timestamp in front: look for substrings such as " UID MOVE ".
    Outcome enableRawlog(const QString &user) const;
    QByteArray rawlog(const QString &user, bool fromServer = false) const;

    // Anything else doveadm can do, against this instance.
    Outcome doveadm(const QStringList &args, const QByteArray &input = {},
                    QByteArray *output = nullptr) const;
};

// One message as the SMTP server received it.
struct SpooledMessage
{
    QString id;            // "000001", increasing
    QString listener;      // "starttls", "tls" or "plain"
    bool tls = false;      // the message travelled encrypted
    QString authUser;      // canonical account name ("alice"), empty when none
    QString authMechanism; // "PLAIN", "LOGIN" or "XOAUTH2"; empty when none
    QString helo;
    QString mailFrom;
    QStringList mailOptions; // "SIZE=123", "BODY=8BITMIME", "SMTPUTF8"
    QStringList rcptTo;
    QStringList rcptOptions;
    QDateTime received;
    QByteArray data;                  // the DATA exactly as sent, dot-stuffing removed
    QMap<QString, QString> delivered; // recipient address -> account it went to in "main"
    QString deliveryError;
};

// The SMTP server: AUTH PLAIN/LOGIN against the same accounts on every port, and XOAUTH2 whose
// bearer token is the account's password (any other token: the 334 error challenge, then 535). A
// copy of each message for a local recipient ("alice@tolvane.test", "test-x@localhost") is in that
// account's INBOX in "main" before the server answers 250. Recipients whose local part starts with
// "reject" are refused at RCPT with 550, "defer" with 451.
class SmtpServer
{
public:
    QString host;
    quint16 starttlsPort = 0; // offers STARTTLS; AUTH only after it
    quint16 tlsPort = 0;      // TLS from the first byte
    quint16 plainPort = 0;    // no TLS; AUTH in the clear
    QString spoolDir;

    // Everything received in this run, oldest first. Tests run in parallel: filter by recipient
    // or by something unique in the message rather than counting.
    QList<SpooledMessage> spool() const;
    // Messages with rcpt among their envelope recipients (compared without case).
    QList<SpooledMessage> spoolFor(const QString &rcpt) const;
};

class Servers
{
public:
    // Reads <stateDir>/state.json as written by `mailservers.py start`.
    static std::optional<Servers> load(const QString &stateDir, QString *error = nullptr);
    // The state dir from env TOLVANE_SERVERS_STATE (set by tolvane_server_test).
    static std::optional<Servers> fromEnvironment(QString *error = nullptr);

    QString stateDir;
    QString host;
    QString domain;               // of the test addresses: "tolvane.test"
    QString caPath;               // PEM of the CA that signed every server certificate
    QMap<QString, QString> users; // fixed accounts and their passwords
    QString testUserPrefix;       // any user name with this prefix exists ...
    QString testPassword;         // ... with this password
    SmtpServer smtp;

    QList<QSslCertificate> caCertificates() const;
    // The password of a fixed account or of a test user; empty for anyone else.
    QString password(const QString &user) const;
    // A user name no other test uses, e.g. "test-idle-3f9a0c21"; hint says what it is for.
    QString freshUser(const QString &hint = {}) const;
    QString address(const QString &user) const { return user + u'@' + domain; }

    // An instance by name ("main", "no-extensions", "no-special-use", "no-tls"); a name that
    // is not there is a mistake in the test and aborts it.
    const DovecotServer &dovecot(const QString &name = QStringLiteral("main")) const;
    QStringList dovecotNames() const { return _dovecot.keys(); }

private:
    QMap<QString, DovecotServer> _dovecot;
};

} // namespace tolvane::testing

// Loads the servers into a local `name`; skips the test when the run has none (the binary was
// started by hand) and fails it when the state cannot be read.
#define TOLVANE_REQUIRE_SERVERS(name)                                                              \
    if (qEnvironmentVariableIsEmpty("TOLVANE_SERVERS_STATE"))                                      \
        QSKIP("no test mail servers: run through ctest or set TOLVANE_SERVERS_STATE");             \
    QString name##LoadError;                                                                       \
    const auto name##Loaded = ::tolvane::testing::Servers::fromEnvironment(&name##LoadError);      \
    QVERIFY2(name##Loaded.has_value(), qPrintable(name##LoadError));                               \
    const ::tolvane::testing::Servers &name = *name##Loaded
