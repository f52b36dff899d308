#pragma once

#include "mail/imap/parser/value.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

namespace mail::imap {

// A response that does not follow the grammar closely enough to be understood.
class ParseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class Status : quint8 { None, Ok, No, Bad, Preauth, Bye };

// A bracketed response code (RFC 3501 section 7.1, RFC 4315, RFC 5530, RFC 7162): its name in upper
// case and its arguments as values ("UIDVALIDITY" [3857529045], "COPYUID" [v, a, b]).
struct ResponseCode
{
    QByteArray name;
    std::vector<Value> arguments;

    bool is(const char *codeName) const { return name == codeName; }
    bool isEmpty() const { return name.isEmpty(); }
    // The first argument as a number, when the code is `codeName` and has one.
    std::optional<quint64> number(const char *codeName) const;
};

// One complete server response. Continuations carry their text; status responses (tagged, or
// untagged OK/NO/BAD/PREAUTH/BYE) their code and text; data responses their name, an optional
// leading number ("* 23 EXISTS") and the remaining values.
struct Response
{
    enum class Kind : quint8 { Tagged, Untagged, Continuation };

    Kind kind = Kind::Untagged;
    QByteArray tag;
    Status status = Status::None;
    QByteArray name; // upper case: "EXISTS", "FETCH", "LIST", "CAPABILITY", "OK", ...
    std::optional<quint32> number;
    ResponseCode code;
    QByteArray text; // human-readable text after the code, or the continuation's text
    std::vector<Value> data;

    bool isTagged() const { return kind == Kind::Tagged; }
    bool isContinuation() const { return kind == Kind::Continuation; }
    bool isUntagged(const char *responseName) const
    {
        return kind == Kind::Untagged && name == responseName;
    }
    // "[CODE args] text" as the server wrote it after the status, for error messages.
    QString statusText() const;
};

// Parses one complete response as framed by ResponseReader (CRLF and literals included).
Response parseResponse(const QByteArray &bytes);

// Parses a parenthesised list or sequence of values on its own (tests and the fuzz target).
std::vector<Value> parseValues(const QByteArray &bytes);

} // namespace mail::imap
