/*
 * Converts between UID lists and IMAP sequence-set text. formatSequenceSet() sorts, drops
 * duplicates and folds runs into ranges; parseSequenceSet() expands each comma item in its written
 * order so COPYUID pairs line up.
 */
#include "mail/imap/commands/sequence_set.h"

#include <QByteArrayList>

#include <algorithm>

namespace mail::imap {

QByteArray formatSequenceSet(std::vector<quint32> numbers)
{
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    QByteArray out;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        // Extends j over consecutive numbers: [9,1,3,2,10,7,3] becomes 1,2,3,7,9,10 and then
        // "1:3,7,9:10"; no numbers give an empty result.
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        if (!out.isEmpty())
            out += ',';
        out += QByteArray::number(numbers[i]);
        if (j > i)
            out += ':' + QByteArray::number(numbers[j]);
        i = j + 1;
    }
    return out;
}

std::optional<std::vector<quint32>> parseSequenceSet(const QByteArray &set, std::size_t limit)
{
    std::vector<quint32> out;
    if (set.isEmpty())
        return std::nullopt;
    for (const QByteArray &item : set.split(',')) {
        const qsizetype colon = item.indexOf(':');
        bool ok1 = false, ok2 = true;
        const quint32 a = (colon < 0 ? item : item.left(colon)).toUInt(&ok1);
        quint32 b = a;
        if (colon >= 0)
            b = item.mid(colon + 1).toUInt(&ok2);
        // Empty parts, non-numbers and "*" fail toUInt, and zero is refused here.
        if (!ok1 || !ok2 || a == 0 || b == 0)
            return std::nullopt;
        // Order matters for COPYUID pairs: "5:3" runs downwards.
        if (std::size_t(a > b ? a - b : b - a) + out.size() >= limit)
            return std::nullopt;
        // Loop counters are wider than quint32 so a range ending at 4294967295 stops instead of
        // wrapping.
        if (a <= b)
            for (quint64 n = a; n <= b; ++n)
                out.push_back(quint32(n));
        else
            for (qint64 n = a; n >= qint64(b); --n)
                out.push_back(quint32(n));
    }
    return out;
}

} // namespace mail::imap
