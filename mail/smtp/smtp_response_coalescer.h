#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace mail {

// Joins the lines of multi-line SMTP replies that arrive split over several reads, so that a
// reply is interpreted only when it is complete. A line "NNN-..." opens or continues a reply;
// the reply ends with a line whose code differs from the pending one or whose fourth character
// is not "-". A line that cannot open a reply (too short, no three-digit code) is a reply of its
// own when nothing is pending. A reply may have at most `maxLines` lines: a server that keeps
// continuing one would otherwise make it grow without end.
class SmtpMultilineResponseCoalescer
{
public:
    explicit SmtpMultilineResponseCoalescer(qsizetype maxLines = 1000) : _maxLines(maxLines) {}

    // The lines of one read, in order → the replies they complete, in order. A reply still open
    // at the end stays pending for the next read. Once a reply runs over the line limit, it
    // is dropped, overflowed() turns true and nothing more is taken until clear().
    QList<QStringList> add(const QStringList &lines);
    // Drops the pending reply (the connection failed) and an overflow.
    void clear();

    bool overflowed() const { return _overflowed; }

private:
    qsizetype _maxLines;
    bool _overflowed = false;
    QStringList _pendingLines;
    std::optional<QString> _pendingCode;
};

} // namespace mail
