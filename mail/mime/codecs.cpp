/*
 * Decodes and encodes MIME content and header text, mostly through GMime, GLib and iconv.
 * decodeTransferEncoding dispatches on the encoding name. The identity encodings return the input
 * unchanged, quoted-printable uses a local lenient decoder, and base64 and uuencode run through
 * GMime's one-shot decoder. decodeCharset resolves a charset label in order: UTF-8 and ASCII
 * aliases, a windows-1252 table for Latin-1 labels, iconv, then a guess between UTF-8 and
 * windows-1252. Header text is unfolded before decoding, encodeHeaderText produces UTF-8 Q encoded
 * words, and dates go through GMime's header date functions.
 */
#include "mail/mime/codecs.h"

#include "mail/mime/gmime_util.h"

#include <QStringDecoder>

#include <array>
#include <cerrno>
#include <iconv.h>

namespace mail {

using detail::ensureGMime;

namespace {

// Returns -1 for a non-hex character; lower-case digits are accepted too.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Quoted-printable as RFC 2045 section 6.7 asks of a robust decoder: an "=" that starts neither
// an escape nor a soft line break stays as it is, so "100=% free" survives.
QByteArray decodeQuotedPrintable(const QByteArray &encoded)
{
    QByteArray out;
    out.reserve(encoded.size());
    const qsizetype size = encoded.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = encoded.at(i);
        if (c != '=') {
            out.append(c);
            continue;
        }
        // "=3D" gives '=', and i skips both digits. In "100=% free" the '%' is not hex, so this
        // case does not apply.
        if (i + 2 < size && hexValue(encoded.at(i + 1)) >= 0 && hexValue(encoded.at(i + 2)) >= 0) {
            out.append(char(hexValue(encoded.at(i + 1)) * 16 + hexValue(encoded.at(i + 2))));
            i += 2;
            continue;
        }
        // A soft line break: "=", maybe blanks, then the line end (or the end of the text).
        qsizetype j = i + 1;
        while (j < size && (encoded.at(j) == ' ' || encoded.at(j) == '\t'))
            ++j;
        // An "=" followed only by blanks at the end of the text is dropped along with the blanks.
        if (j >= size) {
            i = j;
            continue;
        }
        if (encoded.at(j) == '\n' ||
            (encoded.at(j) == '\r' && j + 1 < size && encoded.at(j + 1) == '\n')) {
            // Leaves i on the LF, so the loop's increment moves past the whole line break. The '='
            // and the line end both vanish.
            i = encoded.at(j) == '\r' ? j + 1 : j;
            continue;
        }
        // Only the '=' is copied; the characters after it are handled by the following iterations.
        out.append(c);
    }
    return out;
}

} // namespace

QByteArray decodeTransferEncoding(const QByteArray &encoded, QStringView encoding)
{
    // Lower-cased and trimmed, so " Base64" compares as "base64".
    const QByteArray name = encoding.trimmed().toLatin1().toLower();
    if (name.isEmpty() || name == "7bit" || name == "8bit" || name == "binary")
        return encoded;
    ensureGMime();
    const GMimeContentEncoding kind = g_mime_content_encoding_from_string(name.constData());
    if (kind == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
        return decodeQuotedPrintable(encoded);
    // Unknown names, such as an "x-" token, return the bytes undecoded.
    if (kind != GMIME_CONTENT_ENCODING_BASE64 && kind != GMIME_CONTENT_ENCODING_UUENCODE)
        return encoded;
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, kind);
    QByteArrayView input(encoded);
    if (kind == GMIME_CONTENT_ENCODING_UUENCODE) {
        // The decoder starts after the "begin <mode> <name>" line, which it does not look for.
        const qsizetype begin = encoded.startsWith("begin ") ? 0 : encoded.indexOf("\nbegin ");
        if (begin >= 0) {
            const qsizetype lineEnd = encoded.indexOf('\n', begin + 1);
            input = input.sliced(lineEnd < 0 ? input.size() : lineEnd + 1);
        }
        // Marks the begin line as already seen, so the decoder reads data lines right away.
        state.state |= GMIME_UUDECODE_STATE_BEGIN;
    }
    QByteArray out;
    // Sized from GMime's bound for this input plus 16 bytes of margin, then cut to what the flush
    // wrote.
    out.resize(qsizetype(g_mime_encoding_outlen(&state, size_t(input.size()))) + 16);
    const size_t written =
        g_mime_encoding_flush(&state, input.data(), size_t(input.size()), out.data());
    out.truncate(qsizetype(written));
    return out;
}

namespace {

// windows-1252 for 0x80..0x9F; the rest of the range is Latin-1. Undefined bytes map to U+FFFD.
constexpr std::array<char16_t, 32> cp1252High = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// One QChar per byte. Bytes 0x80..0x9F are looked up in cp1252High at b - 0x80 (0x85 at index 5);
// any other byte becomes the code point of the same value (0xE9 becomes U+00E9).
QString fromWindows1252(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *out++ = QChar(b >= 0x80 && b < 0xA0 ? cp1252High[b - 0x80] : char16_t(b));
    }
    return text;
}

bool isValidUtf8(const QByteArray &bytes)
{
    // Stateless, so a sequence cut off at the end also counts as an error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString ignored = decoder.decode(bytes);
    return !decoder.hasError();
}

// Converts through iconv, putting U+FFFD for every byte that cannot be read. None when the
// charset has no converter.
std::optional<QString> convertWithIconv(const QByteArray &bytes, const QByteArray &charset)
{
    ensureGMime();
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.constData());
    // An unknown charset gives no converter and so none, and the caller falls back to guessing.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    QByteArray out;
    out.resize(bytes.size() * 2 + 16);
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char *outPtr = out.data();
    size_t outLeft = size_t(out.size());
    static const char replacement[] = "\xEF\xBF\xBD";
    // resize may move the data, so the write pointer and the space left are recomputed from the
    // offset already used.
    auto grow = [&](size_t need) {
        const qsizetype used = outPtr - out.data();
        out.resize(out.size() * 2 + qsizetype(need));
        outPtr = out.data() + used;
        outLeft = size_t(out.size() - used);
    };
    while (inLeft > 0) {
        // A result other than -1 means all input was converted.
        if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != size_t(-1))
            break;
        // The output is full; it is enlarged and iconv resumes where it stopped.
        if (errno == E2BIG) {
            grow(16);
        } else if (errno == EILSEQ || errno == EINVAL) {
            // Invalid or truncated input at `in`: a U+FFFD (three UTF-8 bytes) is written, one
            // input byte is skipped, and conversion resumes. A bad two-byte sequence can thus
            // yield two replacements.
            if (outLeft < 3)
                grow(16);
            memcpy(outPtr, replacement, 3);
            outPtr += 3;
            outLeft -= 3;
            ++in;
            --inLeft;
            // Resets the converter's state, so the next byte starts afresh.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            // Any other error stops the conversion; the text converted so far is returned.
            break;
        }
    }
    // Flush a stateful encoding's shift state.
    if (outLeft < 16)
        grow(16);
    // With no input, iconv writes any pending shift sequence to the output.
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    g_mime_iconv_close(cd);
    out.truncate(outPtr - out.data());
    return QString::fromUtf8(out);
}

} // namespace

std::optional<QString> decodeCharset(const QByteArray &bytes, std::optional<QStringView> charset)
{
    QByteArray label;
    if (charset)
        label = charset->trimmed().toLatin1().toLower();
    // Strips quotes repeatedly: "'utf-8'" in double quotes becomes utf-8, and a lone opening quote
    // is removed as well.
    while (label.size() >= 2 && (label.startsWith('"') || label.startsWith('\''))) {
        label = label.mid(1);
        if (label.endsWith('"') || label.endsWith('\''))
            label.chop(1);
    }
    // An empty label and the ASCII labels are read as UTF-8, of which ASCII is a subset;
    // QString::fromUtf8 replaces invalid bytes.
    if (label.isEmpty() || label == "utf-8" || label == "utf8" || label == "us-ascii" ||
        label == "ascii" || label == "ansi_x3.4-1968" || label == "us_ascii" ||
        label == "iso-646-us" || label == "unicode-1-1-utf-8")
        return QString::fromUtf8(bytes);
    // Latin-1 labels also use windows-1252, which differs from Latin-1 only at 0x80..0x9F.
    if (label == "iso-8859-1" || label == "iso8859-1" || label == "iso_8859-1" ||
        label == "latin1" || label == "latin-1" || label == "l1" || label == "windows-1252" ||
        label == "cp1252" || label == "x-cp1252")
        return fromWindows1252(bytes);
    if (auto converted = convertWithIconv(bytes, label))
        return converted;
    // A label nobody knows ("unknown-8bit", "x-user-defined", typos): the likely readings.
    if (isValidUtf8(bytes))
        return QString::fromUtf8(bytes);
    return fromWindows1252(bytes);
}

namespace {

// Line breaks are removed without adding a space; the blank that starts a folded line stays.
QByteArray unfold(QByteArrayView raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (const char c : raw)
        if (c != '\r' && c != '\n')
            out.append(c);
    return out.trimmed();
}

} // namespace

QString decodeHeaderText(QByteArrayView raw)
{
    const QByteArray text = unfold(raw);
    bool plain = true;
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
    // Pure ASCII without "=?" is returned as it is without GMime; Latin-1 conversion is exact for
    // ASCII.
    if (plain && !text.contains("=?"))
        return QString::fromLatin1(text);
    ensureGMime();
    detail::GString8 decoded(g_mime_utils_header_decode_text(nullptr, text.constData()));
    return decoded.toQString();
}

QByteArray encodeHeaderText(QStringView text)
{
    bool plain = true;
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
            plain = false;
            break;
        }
    // Printable ASCII without "=?" is passed through unencoded.
    if (plain && !text.contains(u"=?"))
        return text.toLatin1();

    // Encoded words of at most 75 characters: "=?UTF-8?Q?" + payload + "?=" (12 characters of
    // frame). A character is never split across two words, so each word decodes on its own.
    constexpr qsizetype maxPayload = 75 - 12;
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    QByteArray word;
    auto closeWord = [&] {
        if (word.isEmpty())
            return;
        if (!out.isEmpty())
            out.append(' ');
        out.append("=?UTF-8?Q?").append(word).append("?=");
        word.clear();
    };
    const QString owned = text.toString();
    for (qsizetype i = 0; i < owned.size();) {
        // A surrogate pair is taken as one character, so its four UTF-8 bytes land in one word.
        const qsizetype length = owned.at(i).isHighSurrogate() && i + 1 < owned.size() ? 2 : 1;
        const QByteArray utf8 = owned.mid(i, length).toUtf8();
        i += length;
        QByteArray encoded;
        for (const char ch : utf8) {
            const auto b = static_cast<unsigned char>(ch);
            // In Q encoding, a space becomes '_', and letters, digits and !*+-/ stay as they are.
            // Every other byte becomes =XX, so 'é' (UTF-8 C3 A9) becomes "=C3=A9", and '_', '='
            // and '?' are escaped.
            if (b == ' ')
                encoded.append('_');
            else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                     b == '!' || b == '*' || b == '+' || b == '-' || b == '/')
                encoded.append(char(b));
            else
                encoded.append('=').append(hex[b >> 4]).append(hex[b & 15]);
        }
        // If the character's bytes do not fit into the 63 allowed, a new word starts. For example,
        // with 60 bytes written, "=C3=A9" (6 bytes) opens the next word; words are separated by a
        // single space.
        if (word.size() + encoded.size() > maxPayload)
            closeWord();
        word.append(encoded);
    }
    closeWord();
    return out;
}

std::optional<tolvane::Instant> parseMailDate(QByteArrayView text)
{
    const QByteArray value = unfold(text);
    if (value.isEmpty())
        return std::nullopt;
    ensureGMime();
    GDateTime *date = g_mime_utils_header_decode_date(value.constData());
    if (!date)
        return std::nullopt;
    // Seconds and microseconds are read before the GDateTime is released and then added into the
    // Instant.
    const gint64 seconds = g_date_time_to_unix(date);
    const gint micro = g_date_time_get_microsecond(date);
    g_date_time_unref(date);
    return tolvane::Instant(std::chrono::seconds(seconds) + std::chrono::microseconds(micro));
}

QByteArray formatMailDate(tolvane::Instant instant)
{
    ensureGMime();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
    // Uses the local time zone, so the header carries the local offset. If the time cannot be
    // represented, the epoch in UTC is formatted instead.
    GDateTime *date = g_date_time_new_from_unix_local(seconds);
    if (!date)
        date = g_date_time_new_from_unix_utc(0);
    detail::GString8 formatted(g_mime_utils_header_format_date(date));
    g_date_time_unref(date);
    return QByteArray(formatted.get());
}

} // namespace mail
