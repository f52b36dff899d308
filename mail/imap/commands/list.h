#pragma once

#include "mail/imap/connection.h"

namespace mail::imap {

// One LIST line (RFC 3501 7.2.2, RFC 6154): attributes as sent ("\HasNoChildren", "\Sent"),
// the hierarchy delimiter (0 when none) and the name as sent (modified UTF-7).
struct ListEntry
{
    QByteArrayList attributes;
    char delimiter = 0;
    QByteArray encodedName;

    bool hasAttribute(const char *name) const; // case-insensitive
};

// LIST "" "*", asking for special-use attributes when the server offers them.
QCoro::Task<std::vector<ListEntry>> list(Connection &connection);

std::vector<ListEntry> readList(const CommandResult &result);

} // namespace mail::imap
