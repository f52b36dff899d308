#pragma once

#include <QByteArray>

#include <optional>
#include <vector>

namespace mail::imap {

// "1:3,7,9:10" from numbers in any order (duplicates dropped).
QByteArray formatSequenceSet(std::vector<quint32> numbers);
// The numbers of a set without "*" (as in COPYUID and APPENDUID); none when malformed or
// larger than `limit` numbers.
std::optional<std::vector<quint32>> parseSequenceSet(const QByteArray &set,
                                                     std::size_t limit = 1'000'000);

} // namespace mail::imap
