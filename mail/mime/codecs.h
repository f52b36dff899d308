#pragma once

#include "base/time.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

// Stateless text codecs of mail, safe to call from any thread.
namespace mail {

// Undoes a Content-Transfer-Encoding ("base64", "quoted-printable", "x-uuencode"; any case).
// 7bit, 8bit, binary, an empty name and names it does not know pass the bytes through unchanged.
// Damaged input is decoded as far as it goes (stray characters in base64 are skipped).
QByteArray decodeTransferEncoding(const QByteArray &encoded, QStringView encoding);

// Bytes of a text part to text. The charset label is resolved through the usual aliases;
// "us-ascii" and a missing label read as UTF-8 (8-bit bytes in such parts are common), and
// "iso-8859-1" as windows-1252, as mail readers do. Byte sequences that are invalid in the
// charset become U+FFFD. A label no converter knows is read as UTF-8 when the bytes are valid
// UTF-8, else as windows-1252. None only when no converter can be opened at all.
std::optional<QString> decodeCharset(const QByteArray &bytes, std::optional<QStringView> charset);

// A header's raw text to text: RFC 2047 encoded words decoded (also the common malformed
// forms), raw 8-bit bytes read as UTF-8 or a fallback charset. Unfolds first.
QString decodeHeaderText(QByteArrayView raw);

// Header text in its header form: printable ASCII (without "=?") stays as it is; otherwise the
// whole text becomes RFC 2047 encoded words, UTF-8 in the Q encoding, each at most 75 characters
// and separated by blanks (where the header may be folded). The Q alphabet used is the one safe
// in phrases too, so the result also serves as a display name.
QByteArray encodeHeaderText(QStringView text);

// RFC 5322 date-time (and the obsolete and sloppy forms seen in the wild) to an instant; none for
// anything that does not read as a date. Never throws.
std::optional<tolvane::Instant> parseMailDate(QByteArrayView text);
// "Tue, 04 Jun 2024 10:00:00 +0200", in the local zone of the machine.
QByteArray formatMailDate(tolvane::Instant instant);

} // namespace mail
