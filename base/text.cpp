/*
 * Cuts text to a length in UTF-16 code units, stepping back one unit when the cut would split a
 * surrogate pair.
 */
#include "base/text.h"

namespace tolvane {

QString leftUtf16(const QString &text, qsizetype limit)
{
    if (limit <= 0)
        return {};
    if (text.size() <= limit)
        return text;
    qsizetype end = limit;
    // With limit 3 and a pair at units 2 and 3, the cut moves back to 2, so the result can be one
    // unit short of the limit.
    if (text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate())
        --end;
    return text.left(end);
}

QString cutWithEllipsis(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    return leftUtf16(text, limit) + ellipsis;
}

} // namespace tolvane
