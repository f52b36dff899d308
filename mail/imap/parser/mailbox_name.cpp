/*
 * Converts between modified UTF-7 mailbox names and QString. Decoding copies plain bytes one to
 * one, turns each "&...-" run into UTF-16 code units, and prefers a UTF-8 reading for names
 * without '&'. Encoding buffers each run of characters outside printable ASCII and flushes it as
 * one base64 run when a printable character or the end arrives.
 */
#include "mail/imap/parser/mailbox_name.h"

namespace mail::imap {

QString decodeMailboxName(const QByteArray &encoded)
{
    QString out;
    out.reserve(encoded.size());
    qsizetype i = 0;
    while (i < encoded.size()) {
        const char c = encoded[i];
        if (c != '&') {
            out += QChar(uchar(c));
            ++i;
            continue;
        }
        const qsizetype end = encoded.indexOf('-', i + 1);
        if (end < 0) {
            // A '&' with no closing '-' is not a run, so the remainder is kept as Latin-1.
            out += QString::fromLatin1(encoded.mid(i));
            break;
        }
        if (end == i + 1) {
            out += QLatin1Char('&');
            i = end + 1;
            continue;
        }
        QByteArray run = encoded.mid(i + 1, end - i - 1);
        run.replace(',', '/');
        const auto decoded =
            QByteArray::fromBase64Encoding(run, QByteArray::AbortOnBase64DecodingErrors);
        // Bad base64 or an odd byte count cannot be UTF-16, so the run is kept as written, '&' and
        // '-' included.
        if (!decoded || decoded.decoded.size() % 2 != 0) {
            out += QString::fromLatin1(encoded.mid(i, end - i + 1));
        } else {
            const QByteArray &bytes = decoded.decoded;
            for (qsizetype k = 0; k + 1 < bytes.size(); k += 2)
                out += QChar(char16_t((uchar(bytes[k]) << 8) | uchar(bytes[k + 1])));
        }
        i = end + 1;
    }
    // A name that was plain UTF-8 (servers with UTF8=ACCEPT, or sloppy ones) reads as UTF-8.
    if (!encoded.contains('&')) {
        const QString utf8 = QString::fromUtf8(encoded);
        if (!utf8.contains(QChar::ReplacementCharacter))
            return utf8;
    }
    return out;
}

QByteArray encodeMailboxName(const QString &name)
{
    QByteArray out;
    QByteArray pending; // UTF-16 big-endian of the current non-ASCII run
    auto flush = [&] {
        if (pending.isEmpty())
            return;
        QByteArray b64 = pending.toBase64(QByteArray::OmitTrailingEquals);
        b64.replace('/', ',');
        out += '&' + b64 + '-';
        pending.clear();
    };
    for (QChar ch : name) {
        const char16_t u = ch.unicode();
        // Control characters and everything above '~' go into the UTF-16 run. Example: "é"
        // (U+00E9) buffers 0x00 0xE9, which flushes as "&AOk-".
        if (u >= 0x20 && u <= 0x7e) {
            flush();
            if (u == '&')
                out += "&-";
            else
                out += char(u);
        } else {
            pending += char(u >> 8);
            pending += char(u & 0xff);
        }
    }
    flush();
    return out;
}

} // namespace mail::imap
