#pragma once

#include "base/errors.h"

namespace mail {

// Every failure of the POP3 client.
class Pop3Error : public tolvane::Error
{
public:
    using tolvane::Error::Error;
};

// The socket failed, the server closed the connection, or it stopped answering and was dropped.
// The text always contains "Connection".
class Pop3ConnectionError : public Pop3Error
{
public:
    using Pop3Error::Pop3Error;
};

// The server answered a command with -ERR. The text is "<COMMAND> failed: " and the server's
// own text.
class Pop3CommandError : public Pop3Error
{
public:
    Pop3CommandError(const QString &message, QString serverText)
        : Pop3Error(message), _serverText(std::move(serverText))
    {}
    const QString &serverText() const { return _serverText; }

private:
    QString _serverText;
};

// The server refused the sign-in; the text is the server's text unchanged
// ("[AUTH] Authentication failed."). `detail` holds what an XOAUTH2 error challenge said.
class Pop3LoginError : public Pop3CommandError
{
public:
    explicit Pop3LoginError(const QString &serverText, QString detail = {})
        : Pop3CommandError(serverText, serverText), _detail(std::move(detail))
    {}
    const QString &detail() const { return _detail; }

private:
    QString _detail;
};

} // namespace mail
