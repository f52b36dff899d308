#include "mail/imap/parser/response_reader.h"

#include "mail/imap/parser/response.h"

#include <cstring>

namespace mail::imap {

namespace {

// A line ending in "{n}" or "{n+}" (or a binary "~{n}") announces n literal bytes after its CRLF.
std::optional<qsizetype> announcedLiteral(const char *line, qsizetype length)
{
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n'))
        --length;
    if (length < 3 || line[length - 1] != '}')
        return std::nullopt;
    qsizetype end = length - 1;
    if (line[end - 1] == '+')
        --end;
    qsizetype begin = end;
    while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9')
        --begin;
    if (begin == end || begin == 0 || line[begin - 1] != '{')
        return std::nullopt;
    if (end - begin > 12)
        throw ParseError("literal size out of range");
    qsizetype size = 0;
    for (qsizetype i = begin; i < end; ++i)
        size = size * 10 + (line[i] - '0');
    // Nothing we ask for is larger than a few tens of megabytes; a gigabyte is a broken peer.
    if (size > (qsizetype(1) << 30))
        throw ParseError("literal size out of range");
    return size;
}

} // namespace

void ResponseReader::feed(const QByteArray &bytes)
{
    if (_start > 0 && (_start == _buffer.size() || _start > (1 << 20))) {
        _buffer.remove(0, _start);
        _scan -= _start;
        _lineStart -= _start;
        _start = 0;
    }
    _buffer.append(bytes);
}

std::optional<QByteArray> ResponseReader::next()
{
    for (;;) {
        if (_literalRemaining > 0) {
            const qsizetype available = _buffer.size() - _scan;
            if (available < _literalRemaining) {
                _literalRemaining -= available;
                _scan = _buffer.size();
                return std::nullopt;
            }
            _scan += _literalRemaining;
            _literalRemaining = 0;
        }
        const char *data = _buffer.constData();
        const void *found = std::memchr(data + _scan, '\n', std::size_t(_buffer.size() - _scan));
        if (!found) {
            _scan = _buffer.size();
            return std::nullopt;
        }
        const qsizetype lineEnd = static_cast<const char *>(found) - data + 1;
        // Only the part of the line after the previous literal can announce a literal.
        const qsizetype lineStart = _lineStart;
        _scan = lineEnd;
        if (auto literal = announcedLiteral(data + lineStart, lineEnd - lineStart)) {
            _literalRemaining = *literal;
            _lineStart = lineEnd + *literal;
            continue;
        }
        QByteArray response = _buffer.mid(_start, lineEnd - _start);
        _start = _lineStart = lineEnd;
        return response;
    }
}

void ResponseReader::clear()
{
    _buffer.clear();
    _start = _scan = _lineStart = _literalRemaining = 0;
}

} // namespace mail::imap
