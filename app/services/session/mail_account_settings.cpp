/*
 * Turns a stored account configuration into the server hosts, ports, security modes and sign-in
 * data that the mail protocol clients take. _buildAccount takes the build's endpoints for the
 * Gmail and Microsoft kinds and the user's own values for the IMAP and POP3 kinds, with fallback
 * ports when a stored port is out of range. lineSecurity maps the account's security setting onto
 * the socket layer's enum, and tokenExpiry derives when an OAuth token lapses.
 */
#include "app/services/session/mail_account_settings.h"

#include "base/errors.h"
#include "mail/smtp/client_domain.h"

#ifndef TOLVANE_GMAIL_IMAP_HOST
#define TOLVANE_GMAIL_IMAP_HOST "imap.gmail.com"
#endif
#ifndef TOLVANE_GMAIL_SMTP_HOST
#define TOLVANE_GMAIL_SMTP_HOST "smtp.gmail.com"
#endif
#ifndef TOLVANE_MICROSOFT_IMAP_HOST
#define TOLVANE_MICROSOFT_IMAP_HOST "outlook.office365.com"
#endif
#ifndef TOLVANE_MICROSOFT_SMTP_HOST
#define TOLVANE_MICROSOFT_SMTP_HOST "smtp.office365.com"
#endif

namespace tolvane {

// Only the four host names come from the build; the ports keep the struct's own defaults (993 and
// 465 for Gmail, 993 and 587 for Microsoft).
MailProviderEndpoints MailProviderEndpoints::fromBuild()
{
    MailProviderEndpoints e;
    e.gmailImapHost = QStringLiteral(TOLVANE_GMAIL_IMAP_HOST);
    e.gmailSmtpHost = QStringLiteral(TOLVANE_GMAIL_SMTP_HOST);
    e.microsoftImapHost = QStringLiteral(TOLVANE_MICROSOFT_IMAP_HOST);
    e.microsoftSmtpHost = QStringLiteral(TOLVANE_MICROSOFT_SMTP_HOST);
    return e;
}

namespace {

// Keeps a value only if it fits a TCP port, 1 to 65535. For example 587 stays 587, while 0, -1 and
// 70000 all give the fallback.
quint16 port(int value, quint16 fallback)
{
    return value > 0 && value <= 65535 ? quint16(value) : fallback;
}

} // namespace

MailAccountSettings _buildAccount(const AccountConfig &account,
                                  const MailProviderEndpoints &endpoints)
{
    MailAccountSettings s;
    s.accountId = account.id;
    s.displayName = account.displayName;
    s.address = account.email;
    s.loginName = account.username.isEmpty() ? account.email : account.username;
    // The client domain depends only on whether the account is a Microsoft one; what it yields is
    // up to mail::smtpClientDomain.
    s.clientDomain = mail::smtpClientDomain(account.kind == AccountKind::microsoft);
    switch (account.kind) {
    case AccountKind::gmail:
    case AccountKind::microsoft: {
        const bool google = account.kind == AccountKind::gmail;
        s.incomingProtocol = IncomingProtocol::imap;
        s.incomingHost = google ? endpoints.gmailImapHost : endpoints.microsoftImapHost;
        s.incomingPort = google ? endpoints.gmailImapPort : endpoints.microsoftImapPort;
        s.incomingSecurity = Security::ssl;
        s.outgoingHost = google ? endpoints.gmailSmtpHost : endpoints.microsoftSmtpHost;
        s.outgoingPort = google ? endpoints.gmailSmtpPort : endpoints.microsoftSmtpPort;
        // Gmail's SMTP endpoint uses implicit TLS, Microsoft's uses STARTTLS, matching the default
        // ports 465 and 587.
        s.outgoingSecurity = google ? Security::ssl : Security::starttls;
        s.authentication = MailAuthentication::oauth;
        // A missing token and one that is only whitespace are treated alike: the account fails
        // before any parse is tried.
        if (!account.oauthTokenJson || account.oauthTokenJson->trimmed().isEmpty())
            throw Error(
                QStringLiteral("%1 has no stored sign-in. Sign in again.").arg(account.email));
        // A parse failure is replaced by a message the user can act on, naming the account; the
        // parser's own error text is dropped.
        try {
            s.token = OAuthToken::fromJson(account.oauthTokenJson->toUtf8());
        } catch (const Error &) {
            throw Error(QStringLiteral("The stored sign-in of %1 cannot be read. Sign in again.")
                            .arg(account.email));
        }
        break;
    }
    case AccountKind::imap:
    case AccountKind::pop3:
        s.incomingProtocol =
            account.kind == AccountKind::pop3 ? IncomingProtocol::pop3 : IncomingProtocol::imap;
        s.incomingHost = account.incomingHost;
        // Out-of-range ports fall back to 993 and 465, while the security setting stays as stored
        // and is not adjusted to the fallback port.
        s.incomingPort = port(account.incomingPort, 993);
        s.incomingSecurity = account.incomingSecurity;
        s.outgoingHost = account.outgoingHost;
        s.outgoingPort = port(account.outgoingPort, 465);
        s.outgoingSecurity = account.outgoingSecurity;
        s.authentication = MailAuthentication::password;
        s.password = account.password;
        break;
    case AccountKind::demo:
        throw Error(QStringLiteral("The demo account has no mail server."));
    }
    return s;
}

// Plain is reached by leaving the switch, so any value other than ssl and starttls gives Plain.
mail::net::Security lineSecurity(Security security)
{
    switch (security) {
    case Security::ssl:
        return mail::net::Security::Tls;
    case Security::starttls:
        return mail::net::Security::StartTls;
    case Security::plain:
        break;
    }
    return mail::net::Security::Plain;
}

// The token's creation time plus expiresIn seconds: a token created at T with expiresIn 3600
// expires at T plus one hour; zero gives T itself.
Instant tokenExpiry(const OAuthToken &token)
{
    return token.created + std::chrono::seconds(token.expiresIn);
}

} // namespace tolvane
