#pragma once

#include "app/models/account_config.h"
#include "app/services/auth/oauth_token.h"
#include "mail/imap/connection.h"
#include "mail/net/line_socket.h"

#include <QString>

#include <optional>

namespace tolvane {

// Where Google and Microsoft accounts reach their servers. Settings of the build: a build may
// define TOLVANE_{GMAIL,MICROSOFT}_{IMAP,SMTP}_HOST to point elsewhere.
struct MailProviderEndpoints
{
    QString gmailImapHost;
    quint16 gmailImapPort = 993;
    QString gmailSmtpHost;
    quint16 gmailSmtpPort = 465;
    QString microsoftImapHost;
    quint16 microsoftImapPort = 993;
    QString microsoftSmtpHost;
    quint16 microsoftSmtpPort = 587;

    static MailProviderEndpoints fromBuild();
};

enum class IncomingProtocol { imap, pop3 };
enum class MailAuthentication { password, oauth };

// One account as the protocol clients need it.
struct MailAccountSettings
{
    QString accountId;   // names the account
    QString displayName; // the user's name
    QString address;     // the account's email
    QString loginName;   // username, or the email when that is empty; both servers
    MailAuthentication authentication = MailAuthentication::password;
    QString password;
    std::optional<OAuthToken> token;

    IncomingProtocol incomingProtocol = IncomingProtocol::imap;
    QString incomingHost;
    quint16 incomingPort = 993;
    Security incomingSecurity = Security::ssl;

    QString outgoingHost;
    quint16 outgoingPort = 465;
    Security outgoingSecurity = Security::ssl;
    QString clientDomain; // announced in EHLO
};

// Maps an account to its servers and sign-in. Fails (tolvane::Error) for an OAuth account
// without a readable stored token and for the demo account, which has no servers.
MailAccountSettings _buildAccount(const AccountConfig &account,
                                  const MailProviderEndpoints &endpoints);

// The connection security of an account setting, for IMAP, POP3 and SMTP alike.
mail::net::Security lineSecurity(Security security);

// When an OAuth token stops being valid.
Instant tokenExpiry(const OAuthToken &token);

} // namespace tolvane
