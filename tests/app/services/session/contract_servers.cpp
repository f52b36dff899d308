// The session contract against the real session, the private Dovecot and the SMTP server.
#include "app/services/session/mail_session.h"
#include "tests/app/services/session/session_contract.h"
#include "tests/servers/test_servers.h"

#include <QtTest>

namespace tolvane::testing {

namespace {

using namespace std::chrono_literals;

// Gives the session contract real accounts on the harness's Dovecot instances and SMTP server.
// When the harness state can't be had, it keeps a reason in _unavailable instead of failing, and
// the contract reads that reason through unavailable().
class ServersBackend final : public ContractBackend
{
public:
    // The servers are read only when TOLVANE_SERVERS_STATE is set. Otherwise _servers stays empty
    // and _unavailable holds the hint about ctest.
    ServersBackend()
    {
        if (qEnvironmentVariableIsEmpty("TOLVANE_SERVERS_STATE")) {
            _unavailable = QStringLiteral(
                "no test mail servers: run through ctest or set TOLVANE_SERVERS_STATE");
            return;
        }
        QString error;
        // On failure fromEnvironment fills error, and that text is added to the reason.
        _servers = Servers::fromEnvironment(&error);
        if (!_servers)
            _unavailable = QStringLiteral("test mail servers unreadable: ") + error;
    }

    QString name() const override { return QStringLiteral("MailSession with Dovecot and SMTP"); }
    QString unavailable() const override { return _unavailable; }

    // Each call makes a new harness user, so accounts never share mailboxes. The Dovecot instance
    // is chosen by security: plain goes to "no-tls", any other goes to "main". Outgoing mail
    // always uses the SMTP TLS port with ssl, whatever the incoming security is.
    AccountConfig freshAccount(const QString &hint, Security security) override
    {
        const QString user = _servers->freshUser(hint);
        const DovecotServer &dovecot = instanceFor(security);
        AccountConfig account;
        account.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        account.displayName = hint;
        account.email = _servers->address(user);
        account.kind = AccountKind::imap;
        account.incomingHost = dovecot.host;
        // For example, ssl picks imapsPort, while plain or any other value picks imapPort on the
        // same host.
        account.incomingPort = security == Security::ssl ? dovecot.imapsPort : dovecot.imapPort;
        account.incomingSecurity = security;
        account.outgoingHost = _servers->smtp.host;
        account.outgoingPort = _servers->smtp.tlsPort;
        account.outgoingSecurity = Security::ssl;
        account.username = user;
        account.password = _servers->password(user);
        // The instance is keyed by email, so deliver, kick and the other server calls later reach
        // the Dovecot this account was created on.
        _instance.insert(account.email, dovecot.name);
        return account;
    }

    // The session trusts the harness CA certificates. The 50ms reconnect delay and zero
    // watch-resume delay keep the contract's drop and reconnect cases quick.
    MailSessionPtr makeSession(const AccountConfig &account) override
    {
        MailSessionEnvironment environment;
        environment.extraCaCertificates = _servers->caCertificates();
        environment.adjustImapClient = [](mail::MailClientSettings &s) {
            s.reconnectDelay = 50ms;
            s.watchResumeDelay = 0ms;
        };
        return std::make_shared<MailSession>(account, MailSessionServices{}, environment);
    }

    QString deliver(const AccountConfig &account, const QString &mailbox,
                    const QByteArray &raw) override
    {
        // The server helpers pass back the harness result's error text unchanged, and the contract
        // decides what it means.
        return dovecot(account).deliver(account.username, mailbox, raw).error;
    }
    QString createMailbox(const AccountConfig &account, const QString &path) override
    {
        return dovecot(account).createMailbox(account.username, path).error;
    }
    QString setUidValidity(const AccountConfig &account, const QString &mailbox,
                           qint64 value) override
    {
        // The 64-bit contract value is narrowed to quint32 for the harness, which keeps only its
        // low 32 bits.
        return dovecot(account).setUidValidity(account.username, mailbox, quint32(value)).error;
    }
    QString kick(const AccountConfig &account) override
    {
        return dovecot(account).kick(account.username).error;
    }
    // A harness failure is logged and reported as nullopt. On success each stored message is
    // reduced to its uid and flags.
    std::optional<QList<Stored>> messages(const AccountConfig &account,
                                          const QString &mailbox) override
    {
        QString error;
        const auto stored = dovecot(account).messages(account.username, mailbox, &error);
        if (!stored) {
            qWarning("%s", qPrintable(error));
            return std::nullopt;
        }
        QList<Stored> out;
        for (const StoredMessage &m : *stored)
            out.append({m.uid, m.flags});
        return out;
    }

private:
    const DovecotServer &instanceFor(Security security) const
    {
        return _servers->dovecot(security == Security::plain ? QStringLiteral("no-tls")
                                                             : QStringLiteral("main"));
    }
    // An account that freshAccount did not record falls back to the "main" instance.
    const DovecotServer &dovecot(const AccountConfig &account) const
    {
        return _servers->dovecot(_instance.value(account.email, QStringLiteral("main")));
    }

    std::optional<Servers> _servers;
    QString _unavailable;
    // Maps an account email to the name of the Dovecot instance its user lives on.
    QHash<QString, QString> _instance;
};

} // namespace

// This factory is what the shared SessionContract test uses to obtain its backend.
std::unique_ptr<ContractBackend> makeContractBackend()
{
    return std::make_unique<ServersBackend>();
}

} // namespace tolvane::testing

QTEST_GUILESS_MAIN(tolvane::testing::SessionContract)
