#pragma once

#include "mail/client/mail_client_types.h"
#include "mail/imap/parser/fetch_data.h"

namespace mail {

// The FETCH item list for a preference ("(UID FLAGS ...)"). `withModSeq` adds MODSEQ
// (CONDSTORE). fullWhenWithinSize asks for the envelope items; the client fetches the small
// messages' bodies in a second step.
QByteArray fetchItemsFor(FetchPreference preference, bool withModSeq);

// A complete message, read without setting \Seen; `maxBytes` limits it to its first bytes.
QByteArray fullBodyItems(bool withModSeq, std::optional<qint64> maxBytes = std::nullopt);

// Converts one FETCH answer into a message. A complete body becomes its MIME content; the
// References header becomes a header. `guidSeed` names account, mailbox and UIDVALIDITY for
// the message's guid.
MessagePtr messageFromFetch(imap::FetchData &&data, const QByteArray &guidSeed);

// Sets on `message` what `data` holds (a second answer for the same message adds to it).
// A complete body is not applied here: it needs a message made from it (messageFromFetch).
void applyFetch(Message &message, imap::FetchData &&data, const QByteArray &guidSeed);

Envelope envelopeFrom(const imap::Envelope &envelope);
BodyPart bodyPartFrom(const imap::BodyStructure &structure);

// A positive 64-bit number for (seed, uid), stable across runs.
qint64 messageGuid(const QByteArray &seed, qint64 uid);

} // namespace mail
