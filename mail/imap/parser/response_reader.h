#pragma once

#include <QByteArray>

#include <optional>

namespace mail::imap {

// Frames the byte stream from the server into complete responses: a line, plus for every
// literal announced at a line's end ("{123}") its bytes and the line that follows. Bytes may
// arrive split at any point; a response is returned only once all of it is there.
class ResponseReader
{
public:
    void feed(const QByteArray &bytes);
    // The next complete response (with its final CRLF), or none until more bytes arrive.
    // Throws ParseError for a literal size that cannot be real.
    std::optional<QByteArray> next();
    void clear();

private:
    QByteArray _buffer;
    qsizetype _start = 0;     // first byte of the response being framed
    qsizetype _scan = 0;      // where the search for the next line end continues
    qsizetype _lineStart = 0; // start of the line being read (after the last literal)
    qsizetype _literalRemaining = 0;
};

} // namespace mail::imap
