#pragma once

#include "mail/imap/connection.h"

namespace mail::imap {

// One piece of a search: a raw key ("SINCE 1-Feb-1994", "OR") or a string argument, which is
// sent quoted or as a literal.
struct SearchTerm
{
    QByteArray bytes;
    bool isString = false;
};

// UID SEARCH [CHARSET UTF-8] terms (RFC 3501 6.4.4); the matching UIDs in the server's order.
QCoro::Task<std::vector<quint32>> uidSearch(Connection &connection,
                                            const std::vector<SearchTerm> &terms, bool charsetUtf8);

} // namespace mail::imap
