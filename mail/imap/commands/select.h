#pragma once

#include "mail/imap/connection.h"

#include <optional>

namespace mail::imap {

// What SELECT reported (RFC 3501 6.3.1, RFC 7162 3.1.2).
struct SelectResult
{
    quint32 exists = 0;
    quint32 recent = 0;
    std::optional<quint32> uidValidity;
    std::optional<quint32> uidNext;
    std::optional<quint64> highestModSequence;
    std::optional<quint32> firstUnseen;
    QByteArrayList flags;
    QByteArrayList permanentFlags;
    bool readOnly = false;
};

// SELECT `encodedPath`, with (CONDSTORE) when `condstore`.
QCoro::Task<SelectResult> select(Connection &connection, const QByteArray &encodedPath,
                                 bool condstore);

// The state of a SELECT read from its responses (tests feed these directly).
SelectResult readSelect(const CommandResult &result);

} // namespace mail::imap
