#include "mail/net/line_splitter.h"

namespace mail::net {

bool LineSplitter::feed(QByteArrayView bytes, QList<QByteArray> &lines)
{
    if (_refused)
        return false;
    _partial.append(bytes);
    qsizetype start = 0;
    for (;;) {
        // Only the bytes not searched before: a long line arriving in many small reads must
        // not be searched again from its start each time.
        const qsizetype end = _partial.indexOf('\n', std::max(start, _scanned));
        if (end < 0)
            break;
        qsizetype contentEnd = end;
        if (contentEnd > start && _partial.at(contentEnd - 1) == '\r')
            --contentEnd;
        if (contentEnd - start > _maxLineLength) {
            _refused = true;
            break;
        }
        lines.append(_partial.mid(start, contentEnd - start));
        start = end + 1;
    }
    _partial.remove(0, start);
    _scanned = _partial.size();
    // An open line may hold its CR already: one byte more than the limit is still a line
    // that can end within it.
    if (_partial.size() > _maxLineLength + 1)
        _refused = true;
    if (_refused)
        _partial.clear();
    return !_refused;
}

void LineSplitter::clear()
{
    _partial.clear();
    _scanned = 0;
    _refused = false;
}

} // namespace mail::net
