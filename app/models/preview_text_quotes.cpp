// Cutting quoted history, forwarded blocks, attributions and signatures from a message text.

#include "app/models/preview_text_pipeline.h"
#include "app/models/preview_text_scan.h"

#include <QSet>

namespace tolvane::preview {

using scan::hasAt;
using scan::isBlank;
using scan::isSpace;
using scan::trimmed;

namespace {

// "^-{2,}\s*(?:Original|Forwarded) Message\s*-{2,}$", case ignored, on a trimmed line.
bool isSeparatorLine(QStringView line)
{
    // Needs at least two leading dashes. Example: "---- Original Message ----" has four dashes,
    // "Original" at 5, " Message" at 13, one blank skipped at 21, and dashes from 22 up to the
    // line end at 26.
    qsizetype i = 0;
    while (i < line.size() && line[i] == u'-')
        ++i;
    if (i < 2)
        return false;
    i = scan::skipSpaces(line, i);
    if (hasAt(line, i, u"Original"))
        i += 8;
    else if (hasAt(line, i, u"Forwarded"))
        i += 9;
    else
        return false;
    if (!hasAt(line, i, u" Message"))
        return false;
    i = scan::skipSpaces(line, i + 8);
    const qsizetype dashes = i;
    while (i < line.size() && line[i] == u'-')
        ++i;
    // The closing dashes must end the line, so callers pass a trimmed line.
    return i - dashes >= 2 && i == line.size();
}

// "^On\b.+\bwrote:\s*$", case ignored.
bool isWroteAttribution(QStringView text)
{
    if (!hasAt(text, 0, u"On") || !scan::boundaryAfter(text, 2))
        return false;
    qsizetype end = text.size();
    while (end > 0 && isSpace(text[end - 1]))
        --end;
    // This is where "wrote:" starts once trailing white space is gone: "On x wrote:" gives 11 - 6
    // = 5.
    const qsizetype wrote = end - 6;
    // ".+" needs at least one character between "On" and "wrote:".
    return wrote >= 3 && hasAt(text, wrote, u"wrote:") && scan::boundaryBefore(text, wrote);
}

// The lower-case name when the trimmed line starts with one of the quoted header names and a
// colon ("^(From|To|Cc|Date|Sent|Subject)\s*:"), else empty.
QString quotedHeaderName(QStringView line)
{
    static const std::array<QStringView, 6> names = {u"from", u"to",   u"cc",
                                                     u"date", u"sent", u"subject"};
    // A prefix match plus a colon after optional white space, so "Subject : Hi" yields "subject"
    // but "Total: 5" does not match "to".
    for (QStringView name : names) {
        if (!hasAt(line, 0, name))
            continue;
        const qsizetype at = scan::skipSpaces(line, name.size());
        if (at < line.size() && line[at] == u':')
            return name.toString();
    }
    return {};
}

} // namespace

// Joins the non-blank trimmed lines from i to i + 3 with blanks and tests after each one. An
// attribution wrapped over up to four lines is therefore found: "On Monday," followed by "someone
// wrote:" matches on the second line.
bool startsWroteAttribution(const QStringList &lines, qsizetype i)
{
    if (i < 0 || i >= lines.size())
        return false;
    const QString first = trimmed(lines[i]);
    if (!hasAt(first, 0, u"On") || !scan::boundaryAfter(first, 2))
        return false;
    QString collected;
    for (qsizetype k = i; k < lines.size() && k <= i + 3; ++k) {
        const QString line = trimmed(lines[k]);
        if (line.isEmpty())
            continue;
        if (!collected.isEmpty())
            collected += u' ';
        collected += line;
        if (isWroteAttribution(collected))
            return true;
    }
    return false;
}

// Line `start` must hold a From header. Within ten lines, From, To, Subject and either Date or
// Sent must all appear; Cc is accepted but not required, and blank lines are skipped.
bool startsQuotedHeaderCluster(const QStringList &lines, qsizetype start)
{
    if (start < 0 || start >= lines.size())
        return false;
    if (quotedHeaderName(trimmed(lines[start])) != u"from")
        return false;
    QSet<QString> seen;
    for (qsizetype k = start; k < lines.size() && k <= start + 9; ++k) {
        const QString line = trimmed(lines[k]);
        if (line.isEmpty())
            continue;
        const QString name = quotedHeaderName(line);
        if (!name.isEmpty()) {
            seen.insert(name);
            continue;
        }
        if (k > start && !lines[k].isEmpty() && isSpace(lines[k][0]))
            continue; // a folded continuation of the header above
        // Any other non-blank line ends the block, so the required names must all come before body
        // text.
        break;
    }
    return seen.contains(QStringLiteral("from")) && seen.contains(QStringLiteral("to")) &&
           seen.contains(QStringLiteral("subject")) &&
           (seen.contains(QStringLiteral("date")) || seen.contains(QStringLiteral("sent")));
}

QString trimConversationText(QStringView text)
{
    const QStringList lines = scan::splitLines(scan::normalizeLineBreaks(text));
    qsizetype stop = lines.size();
    // The cut goes at the first line that starts quoted history, forwarding, an attribution, a
    // header block or a signature. Trimming lets "-- " count as "--".
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = trimmed(lines[i]);
        if (line.startsWith(u'>') || isSeparatorLine(line) ||
            hasAt(line, 0, u"Begin forwarded message:") || startsWroteAttribution(lines, i) ||
            startsQuotedHeaderCluster(lines, i) || line == u"--") {
            stop = i;
            break;
        }
    }
    QString kept;
    bool previousBlank = false;
    bool first = true;
    // Lines above the cut are kept, but each blank line that follows another blank is dropped, so
    // a run of blank lines leaves one.
    for (qsizetype i = 0; i < stop; ++i) {
        const bool blank = isBlank(lines[i]);
        if (blank && previousBlank)
            continue;
        previousBlank = blank;
        if (!first)
            kept += u'\n';
        kept += lines[i];
        first = false;
    }
    return trimmed(kept);
}

} // namespace tolvane::preview
