#pragma once

#include "mail/mime/message.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace mail::smtp {

// The envelope recipients of a message: every address of To, Cc and Bcc, in that order, each
// once (compared without case).
QStringList envelopeRecipients(const Message &message);

// Every line end as CRLF (bare LF and bare CR included) and a CRLF at the end, as SMTP wants.
QByteArray withCrlfLineEnds(QByteArrayView bytes);

// The DATA form of CRLF-normalised bytes (RFC 5321 section 4.5.2): a "." doubled at the start
// of each line, and the closing "." line.
QByteArray dotStuffed(QByteArrayView crlfBytes);

// Whether any byte has the high bit set (the message needs BODY=8BITMIME).
bool isEightBit(QByteArrayView bytes);

// An address that may go into MAIL FROM or RCPT TO: no line breaks, control characters or angle
// brackets, which would let the text change the SMTP commands.
bool isSafeEnvelopeAddress(const QString &address);

} // namespace mail::smtp
