#pragma once

#include "base/errors.h"
#include "mail/imap/parser/response.h"

namespace mail {

// Every failure of the IMAP client.
class ImapError : public tolvane::Error
{
public:
    using tolvane::Error::Error;
};

// The socket failed, the server closed the connection, or it stopped answering and was dropped.
// The text always contains "Connection" (the account's short error texts are matched on it).
class ImapConnectionError : public ImapError
{
public:
    using ImapError::ImapError;
};

// The server answered a command with NO or BAD. The text is "<COMMAND> failed: " and the
// server's own text, response code included.
class ImapCommandError : public ImapError
{
public:
    ImapCommandError(const QString &message, imap::Response response)
        : ImapError(message), _response(std::move(response))
    {}
    const imap::Response &response() const { return _response; }
    const imap::ResponseCode &code() const { return _response.code; }
    imap::Status status() const { return _response.status; }

private:
    imap::Response _response;
};

// The server refused the login; the text is the server's text unchanged
// ("[AUTHENTICATIONFAILED] Authentication failed.").
class ImapLoginError : public ImapCommandError
{
public:
    using ImapCommandError::ImapCommandError;
};

} // namespace mail
