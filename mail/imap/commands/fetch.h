#pragma once

#include "mail/imap/connection.h"
#include "mail/imap/parser/fetch_data.h"

#include <functional>

namespace mail::imap {

// FETCH or UID FETCH of `set` with the item list `items` (written as sent: "(UID FLAGS ...)").
// The server may split one message's items over several responses and may interleave
// unsolicited FETCH responses; both are merged by sequence number. With `byUid`, responses
// without a UID (unsolicited flag news) are left out. Results are in the server's order.
QCoro::Task<std::vector<FetchData>> fetch(Connection &connection, const QByteArray &set, bool byUid,
                                          const QByteArray &items);

// The same, handing each message to `sink` as soon as its response is read.
QCoro::Task<void> fetchEach(Connection &connection, const QByteArray &set, bool byUid,
                            const QByteArray &items, std::function<void(FetchData &&)> sink);

// Merges `more` into `into` (a second response for the same message).
void mergeFetch(FetchData &into, FetchData &&more);

} // namespace mail::imap
