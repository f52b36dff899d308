#pragma once

#include "base/errors.h"
#include "mail/smtp/smtp_reply.h"

namespace mail {

// Every failure of the SMTP client: a refusal, a lost connection, or anything else it refuses.
class SmtpError : public tolvane::Error
{
public:
    using tolvane::Error::Error;
};

// The socket failed, the server closed the connection, or it stopped answering and was dropped.
// The text always contains "Connection".
class SmtpConnectionError : public SmtpError
{
public:
    using SmtpError::SmtpError;
};

// The server answered with a code that is not the one the step needs. Carries the whole reply;
// the text is "<step> failed: " followed by the server's reply (code included).
class SmtpResponseError : public SmtpError
{
public:
    SmtpResponseError(const QString &message, SmtpReply reply)
        : SmtpError(message), _reply(std::move(reply))
    {}
    const SmtpReply &reply() const { return _reply; }
    int code() const { return _reply.code; }

private:
    SmtpReply _reply;
};

// The server refused the sign-in. The text is the server's reply unchanged ("535 5.7.8 ...");
// `detail` holds what an XOAUTH2 error challenge said (its decoded JSON), when there was one.
class SmtpAuthenticationError : public SmtpResponseError
{
public:
    SmtpAuthenticationError(SmtpReply reply, QString detail = {})
        : SmtpResponseError(reply.text(), reply), _detail(std::move(detail))
    {}
    const QString &detail() const { return _detail; }

private:
    QString _detail;
};

} // namespace mail
