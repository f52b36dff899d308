/*
 * Reads raw IMAP server responses into Response and Value trees. parseResponse sorts a line into
 * continuation, untagged or tagged by its first character and then drives a Tokenizer. The
 * Tokenizer is a cursor over the bytes that reads lists, quoted strings, literals and atoms
 * recursively and stops at the first CR or LF. Status responses go through readStatusRest for
 * their bracketed code and text, and known data responses become value lists. Grammar errors throw
 * ParseError, except inside a response code, where a failure only drops the code.
 */
#include "mail/imap/parser/response.h"

namespace mail::imap {

std::optional<quint64> Value::number() const
{
    if (kind != Kind::Atom && kind != Kind::String)
        return std::nullopt;
    // An empty text or one longer than 20 digits is refused outright. A step whose result comes
    // out below the previous value is also refused as wrapped.
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    quint64 result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const quint64 next = result * 10 + quint64(c - '0');
        if (next < result)
            return std::nullopt;
        result = next;
    }
    return result;
}

const Value &Value::at(std::size_t i) const
{
    static const Value nil;
    // Out-of-range indexes return a shared default Value instead of failing. This lets the FETCH
    // readers index optional trailing fields without checking the size first.
    return i < items.size() ? items[i] : nil;
}

std::optional<quint64> ResponseCode::number(const char *codeName) const
{
    if (name != codeName || arguments.empty())
        return std::nullopt;
    return arguments.front().number();
}

QString Response::statusText() const
{
    QByteArray out;
    if (!code.isEmpty()) {
        // Rebuilds the code from its name and each argument's text, e.g. "[UIDVALIDITY 3857529045]
        // UIDs valid". A list argument adds only a space, because lists carry no text.
        out += '[' + code.name;
        for (const Value &argument : code.arguments)
            out += ' ' + argument.text;
        out += "] ";
    }
    out += text;
    return QString::fromUtf8(out.trimmed());
}

namespace {

// Recursive-descent reader over one framed response. Lenient where real servers are sloppy
// (bare LF, extra spaces), strict where a mistake would misplace data (literal sizes).
class Tokenizer
{
public:
    // Holds raw pointers into bytes, so the array must outlive the Tokenizer. Bytes are copied
    // only when a value is built.
    explicit Tokenizer(const QByteArray &bytes) : _p(bytes.constData()), _end(_p + bytes.size()) {}

    // A CR or LF counts as the end, so a line end and anything after it are never read as values.
    bool atEnd() const { return _p >= _end || *_p == '\r' || *_p == '\n'; }
    char peek() const { return _p < _end ? *_p : '\0'; }
    void skipSpaces()
    {
        while (_p < _end && *_p == ' ')
            ++_p;
    }
    bool consume(char c)
    {
        if (_p < _end && *_p == c) {
            ++_p;
            return true;
        }
        return false;
    }

    // The rest of the line, without its line end.
    QByteArray restOfLine()
    {
        const char *begin = _p;
        while (_p < _end && *_p != '\r' && *_p != '\n')
            ++_p;
        return QByteArray(begin, _p - begin);
    }

    // An atom-like word: stops at a space, a parenthesis, a quote or the line end, and at ']'
    // when `stopAtBracket` (inside a response code). "BODY[HEADER.FIELDS (X)]<0>" stays whole.
    QByteArray word(bool stopAtBracket = false)
    {
        const char *begin = _p;
        // depth counts open brackets, so spaces, parentheses and quotes inside a section spec stay
        // in the word. A ']' at depth zero ends the word only inside a response code.
        int depth = 0;
        while (_p < _end) {
            const char c = *_p;
            if (c == '\r' || c == '\n')
                break;
            if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{'))
                break;
            if (c == ']') {
                if (depth == 0 && stopAtBracket)
                    break;
                if (depth > 0)
                    --depth;
            } else if (c == '[') {
                ++depth;
            }
            ++_p;
        }
        return QByteArray(begin, _p - begin);
    }

    Value value(bool stopAtBracket = false, int nesting = 0)
    {
        if (nesting > 100)
            throw ParseError("lists nested too deeply");
        Value v;
        const char c = peek();
        if (c == '(') {
            ++_p;
            v.kind = Value::Kind::List;
            for (;;) {
                skipSpaces();
                // Running out of bytes or reaching the line end before ')' means the list was cut
                // short. Inside a response code, a ']' does the same.
                if (_p >= _end)
                    throw ParseError("unterminated list");
                if (consume(')'))
                    break;
                if (*_p == '\r' || *_p == '\n')
                    throw ParseError("unterminated list");
                if (stopAtBracket && *_p == ']')
                    throw ParseError("unterminated list in response code");
                v.items.push_back(value(stopAtBracket, nesting + 1));
            }
            return v;
        }
        if (c == '"') {
            ++_p;
            v.kind = Value::Kind::String;
            const char *begin = _p;
            // Most strings have no escapes: copy them in one piece.
            while (_p < _end && *_p != '"' && *_p != '\\' && *_p != '\r' && *_p != '\n')
                ++_p;
            v.text = QByteArray(begin, _p - begin);
            while (_p < _end && *_p != '"') {
                if (*_p == '\r' || *_p == '\n')
                    throw ParseError("unterminated quoted string");
                if (*_p == '\\' && _p + 1 < _end)
                    ++_p;
                v.text += *_p++;
            }
            if (!consume('"'))
                throw ParseError("unterminated quoted string");
            return v;
        }
        // Reads a literal {n} or a binary literal ~{n}: up to 12 digits, an optional '+', then
        // '}', an optional CR and a required LF, followed by exactly n raw bytes, which may
        // include CR or LF.
        if (c == '{' || (c == '~' && _p + 1 < _end && _p[1] == '{')) {
            if (c == '~')
                ++_p;
            ++_p;
            qsizetype size = 0;
            int digits = 0;
            while (_p < _end && *_p >= '0' && *_p <= '9' && digits < 12) {
                size = size * 10 + (*_p++ - '0');
                ++digits;
            }
            consume('+');
            if (digits == 0 || !consume('}'))
                throw ParseError("bad literal");
            consume('\r');
            if (!consume('\n'))
                throw ParseError("bad literal");
            // If the literal announces more bytes than remain, it throws; taking fewer would shift
            // every later value.
            if (_end - _p < size)
                throw ParseError("literal shorter than announced");
            v.kind = Value::Kind::String;
            v.text = QByteArray(_p, size);
            _p += size;
            return v;
        }
        v.text = word(stopAtBracket);
        // Empty means the cursor sits on a stop character such as a stray ')', which cannot start
        // a value.
        if (v.text.isEmpty())
            throw ParseError("unexpected character");
        // NIL matches in any case and keeps no text, so a Nil value and an empty string differ
        // only in kind.
        v.kind =
            v.text.compare("NIL", Qt::CaseInsensitive) == 0 ? Value::Kind::Nil : Value::Kind::Atom;
        if (v.kind == Value::Kind::Nil)
            v.text.clear();
        return v;
    }

    std::vector<Value> valuesToEnd()
    {
        std::vector<Value> values;
        for (;;) {
            skipSpaces();
            if (atEnd())
                break;
            values.push_back(value());
        }
        return values;
    }

    // "[NAME args]" after a status word; absent when the text does not start with '['.
    ResponseCode responseCode()
    {
        ResponseCode code;
        if (!consume('['))
            return code;
        // word(true) stops at ']', so "[ALERT]" gives the bare name. The arguments are read with
        // the same stop.
        code.name = word(true).toUpper();
        for (;;) {
            skipSpaces();
            // A line end before ']' throws, and readStatusRest turns that into an absent code.
            if (atEnd())
                throw ParseError("unterminated response code");
            if (consume(']'))
                break;
            code.arguments.push_back(value(true));
        }
        // Spaces after ']' are skipped so the text starts at its first word.
        skipSpaces();
        return code;
    }

private:
    const char *_p;
    const char *_end;
};

Status statusOf(const QByteArray &word)
{
    // The comparison is case-sensitive, so callers upper-case the word first.
    if (word == "OK")
        return Status::Ok;
    if (word == "NO")
        return Status::No;
    if (word == "BAD")
        return Status::Bad;
    if (word == "PREAUTH")
        return Status::Preauth;
    if (word == "BYE")
        return Status::Bye;
    return Status::None;
}

void readStatusRest(Tokenizer &in, Response &response)
{
    in.skipSpaces();
    try {
        response.code = in.responseCode();
    } catch (const ParseError &) {
        // A code we cannot read still leaves the status and the text usable.
        response.code = {};
    }
    // After a failed code, the text starts wherever the tokenizer stopped.
    response.text = in.restOfLine();
}

} // namespace

Response parseResponse(const QByteArray &bytes)
{
    Tokenizer in(bytes);
    Response response;
    if (in.consume('+')) {
        response.kind = Response::Kind::Continuation;
        in.consume(' ');
        // The text is everything after "+" and one optional space.
        response.text = in.restOfLine();
        return response;
    }
    if (in.consume('*')) {
        response.kind = Response::Kind::Untagged;
        in.skipSpaces();
        QByteArray first = in.word();
        if (first.isEmpty())
            throw ParseError("untagged response without a name");
        bool isNumber = false;
        // A leading number marks message data. "* 23 EXISTS" gives number 23 and name EXISTS, and
        // "* 5 FETCH (...)" keeps its list in data. A number too large for uint fails the check
        // and is then treated as a name.
        const uint number = first.toUInt(&isNumber);
        if (isNumber) {
            response.number = number;
            in.skipSpaces();
            response.name = in.word().toUpper();
            if (response.name.isEmpty())
                throw ParseError("numbered response without a name");
            response.data = in.valuesToEnd();
            return response;
        }
        response.name = first.toUpper();
        response.status = statusOf(response.name);
        // Known data names are tokenized into values; any other untagged name keeps its raw text.
        if (response.status != Status::None)
            readStatusRest(in, response);
        else if (response.name == "CAPABILITY" || response.name == "ENABLED" ||
                 response.name == "SEARCH" || response.name == "FLAGS" || response.name == "LIST" ||
                 response.name == "LSUB" || response.name == "ESEARCH" || response.name == "STATUS")
            response.data = in.valuesToEnd();
        else
            response.text = in.restOfLine(); // responses we do not use are kept as text
        return response;
    }
    response.kind = Response::Kind::Tagged;
    response.tag = in.word();
    if (response.tag.isEmpty())
        throw ParseError("response without a tag");
    in.skipSpaces();
    response.name = in.word().toUpper();
    response.status = statusOf(response.name);
    // A tagged line completes a command, so PREAUTH, BYE or an unknown word there is a grammar
    // error.
    if (response.status != Status::Ok && response.status != Status::No &&
        response.status != Status::Bad)
        throw ParseError("tagged response without OK, NO or BAD");
    readStatusRest(in, response);
    return response;
}

std::vector<Value> parseValues(const QByteArray &bytes)
{
    Tokenizer in(bytes);
    // Reads values up to the first line end, and anything after it is ignored.
    return in.valuesToEnd();
}

} // namespace mail::imap
