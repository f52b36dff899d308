#pragma once

// What every mail session must do, written once and run against two backends: the real session
// with the private Dovecot and SMTP servers, and the test fake (which the store's tests rely on,
// so it has to behave like the real thing).

#include "app/models/account_config.h"
#include "app/services/session/mail_session_api.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace tolvane::testing {

class ContractBackend
{
public:
    struct Stored
    {
        qint64 uid = 0;
        QStringList flags;
    };

    virtual ~ContractBackend() = default;
    virtual QString name() const = 0;
    // Empty when the backend can run; else why the suite is skipped.
    virtual QString unavailable() const { return {}; }
    // An account nobody else uses; its incoming connection secured as asked.
    virtual AccountConfig freshAccount(const QString &hint, Security security = Security::ssl) = 0;
    virtual MailSessionPtr makeSession(const AccountConfig &account) = 0;

    // "Server side" helpers; each returns an error text, empty on success.
    virtual QString deliver(const AccountConfig &account, const QString &mailbox,
                            const QByteArray &raw) = 0;
    virtual QString createMailbox(const AccountConfig &account, const QString &path) = 0;
    virtual QString setUidValidity(const AccountConfig &account, const QString &mailbox,
                                   qint64 value) = 0;
    virtual QString kick(const AccountConfig &account) = 0;
    virtual std::optional<QList<Stored>> messages(const AccountConfig &account,
                                                  const QString &mailbox) = 0;
    // Whether the backend can make a server that does not report UIDNEXT.
    virtual bool hidesUidNext(const AccountConfig &) { return false; }
};

// Provided by the file that picks the backend.
std::unique_ptr<ContractBackend> makeContractBackend();

class SessionContract : public QObject
{
    Q_OBJECT
public:
    SessionContract();
    ~SessionContract() override;

private Q_SLOTS:
    void initTestCase();
    void connectsForEachSecurity_data();
    void connectsForEachSecurity();
    void refusedLoginKeepsServerText();
    void connectIsSingleFlight();
    void disconnectWithoutConnectDoesNothing();
    void listsInFixedOrder();
    void pagesNewestFirst();
    void fetchesNewMessagesAboveUid();
    void fetchesNewMessagesWithoutUidNext();
    void movesAndUndoes_data();
    void movesAndUndoes();
    void deletesToTrashAndUndoes();
    void marksReadThroughUid();
    void markReadRefusesChangedUidValidity();
    void pushesNewInboxMail();
    void kickRestoresConnection();
    void searchesByKind_data();
    void searchesByKind();
    void searchPagesFollowFirstPage();
    void downloadsBatchOfBodies();
    void largeMessageThroughTextParts();
    void sentMessageLandsInSentOnce();

private:
    std::unique_ptr<ContractBackend> _backend;
};

} // namespace tolvane::testing
