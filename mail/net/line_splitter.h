#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace mail::net {

// Cuts a byte stream into lines at LF, dropping one CR before it (a bare CR elsewhere is data,
// so it can never end a line early). A line longer than `maxLineLength` bytes, line end not
// counted, is refused — also while it is still incomplete, so that a server that never ends a
// line cannot make it grow without limit.
class LineSplitter
{
public:
    explicit LineSplitter(qsizetype maxLineLength) : _maxLineLength(maxLineLength) {}

    // Appends `bytes` and adds the lines they complete to `lines`, in order. False when a line
    // crossed the limit; the lines before it are still added, and the splitter takes nothing
    // more until clear().
    bool feed(QByteArrayView bytes, QList<QByteArray> &lines);
    // Forgets the partial line (and a refusal).
    void clear();

    qsizetype maxLineLength() const { return _maxLineLength; }
    void setMaxLineLength(qsizetype limit) { _maxLineLength = limit; }

private:
    QByteArray _partial;
    qsizetype _scanned = 0; // bytes of _partial known to hold no LF
    qsizetype _maxLineLength;
    bool _refused = false;
};

} // namespace mail::net
