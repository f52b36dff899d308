#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace mail {

// Joins the lines of multi-line SMTP replies that arrive split over several reads, so that a
// reply is interpreted only when it is complete. A line "NNN-..." opens or continues a reply;
// the reply ends with a line whose code differs from the pending one or whose fourth character
// is not "-". A line that cannot open a reply (too short, no three-digit code) is a reply of its
// own when nothing is pending.
class SmtpMultilineResponseCoalescer
{
public:
    // The lines of one read, in order → the replies they complete, in order. A reply still open
    // at the end stays pending for the next read.
    QList<QStringList> add(const QStringList &lines);
    // Drops the pending reply (the connection failed).
    void clear();

    bool hasPending() const { return !_pendingLines.isEmpty(); }

private:
    QStringList _pendingLines;
    std::optional<QString> _pendingCode;
};

} // namespace mail
