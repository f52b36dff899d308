#pragma once

#include "mail/imap/connection.h"

#include <optional>

namespace mail::imap {

// COPYUID (RFC 4315 3): where each source UID went.
struct CopyUid
{
    quint32 uidValidity = 0;
    std::vector<quint32> sourceUids;
    std::vector<quint32> destinationUids;
};

std::optional<CopyUid> readCopyUid(const ResponseCode &code);

// MOVE or UID MOVE (RFC 6851); the COPYUID the server reported, untagged or tagged.
QCoro::Task<std::optional<CopyUid>> move(Connection &connection, const QByteArray &set, bool byUid,
                                         const QByteArray &encodedTarget);
// COPY or UID COPY (RFC 3501 6.4.7); the COPYUID when the server has UIDPLUS.
QCoro::Task<std::optional<CopyUid>> copy(Connection &connection, const QByteArray &set, bool byUid,
                                         const QByteArray &encodedTarget);
// UID EXPUNGE (RFC 4315 2.1): removes only the given messages' \Deleted copies. A bare EXPUNGE
// would also remove messages someone else marked, so it is not offered.
QCoro::Task<void> uidExpunge(Connection &connection, const QByteArray &uidSet);

} // namespace mail::imap
