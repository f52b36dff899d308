// The session contract against the test fake.
#include "tests/app/services/session/fake_mail_session.h"
#include "tests/app/services/session/session_contract.h"

#include <QtTest>

namespace tolvane::testing {

namespace {

// Runs the shared session contract against in-memory servers, one per account, found by the
// account's email.
class FakeBackend final : public ContractBackend
{
public:
    QString name() const override { return QStringLiteral("FakeMailSession"); }

    AccountConfig freshAccount(const QString &hint, Security security) override
    {
        AccountConfig account;
        account.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        account.email = hint + QStringLiteral("-%1@tolvane.test").arg(++_count);
        account.displayName = hint;
        account.kind = AccountKind::imap;
        account.incomingSecurity = security;
        account.username = account.email;
        auto server = std::make_shared<FakeMailServer>();
        // The account uses the server's own password, so the session can sign in to it.
        account.password = server->password;
        // The hint "nouidnext" makes the server leave out UIDNEXT, which hidesUidNext then reports
        // to the contract.
        if (hint == QLatin1String("nouidnext"))
            server->reportsUidNext = false;
        _servers.insert(account.email, server);
        return account;
    }

    MailSessionPtr makeSession(const AccountConfig &account) override
    {
        // The session and this backend share one server object, so mail delivered here is what the
        // session sees.
        return std::make_shared<FakeMailSession>(account, _servers.value(account.email));
    }

    QString deliver(const AccountConfig &account, const QString &mailbox,
                    const QByteArray &raw) override
    {
        server(account)->deliver(mailbox, raw);
        // An empty string means success; createMailbox reports "exists" when the server refuses
        // the path.
        return {};
    }
    QString createMailbox(const AccountConfig &account, const QString &path) override
    {
        return server(account)->createMailbox(path) ? QString() : QStringLiteral("exists");
    }
    QString setUidValidity(const AccountConfig &account, const QString &mailbox,
                           qint64 value) override
    {
        server(account)->setUidValidity(mailbox, value);
        return {};
    }
    QString kick(const AccountConfig &account) override
    {
        server(account)->kick();
        return {};
    }
    std::optional<QList<Stored>> messages(const AccountConfig &account,
                                          const QString &mailbox) override
    {
        // The contract's path uses '/' as separator and is turned into the server's encoded path
        // before lookup; a missing folder gives nullopt.
        const FakeMailServer::Folder *f =
            server(account)->folder(mail::Mailbox::fromPath(mailbox, QChar('/')).encodedPath);
        if (!f)
            return std::nullopt;
        QList<Stored> out;
        for (const FakeMailServer::StoredMessage &m : f->messages)
            out.append({m.uid, m.flags});
        return out;
    }
    bool hidesUidNext(const AccountConfig &account) override
    {
        return !server(account)->reportsUidNext;
    }

private:
    std::shared_ptr<FakeMailServer> server(const AccountConfig &account)
    {
        return _servers.value(account.email);
    }

    QHash<QString, std::shared_ptr<FakeMailServer>> _servers;
    int _count = 0;
};

} // namespace

// The contract calls this to get the backend it runs against.
std::unique_ptr<ContractBackend> makeContractBackend()
{
    return std::make_unique<FakeBackend>();
}

} // namespace tolvane::testing

// Runs the contract tests without a GUI application.
QTEST_GUILESS_MAIN(tolvane::testing::SessionContract)
