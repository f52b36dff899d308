/*
 * Implements the scanner helpers declared beside it: character classes, trimming, caseless ASCII
 * matching, line splitting and the blanking of web addresses. Positions are UTF-16 code units of a
 * QStringView. Case folding touches only ASCII letters. The address blankers copy every other
 * character unchanged into a new string.
 */
#include "app/models/preview_text_scan.h"

#include "base/text.h"

namespace tolvane::scan {

bool isSpace(QChar c)
{
    const char16_t u = c.unicode();
    // ASCII is decided without a Unicode lookup: a blank or 0x09 to 0x0D, which covers tab, line
    // feed, vertical tab, form feed and carriage return.
    if (u < 0x80)
        return u == u' ' || (u >= 0x09 && u <= 0x0D);
    return u == 0xFEFF || c.isSpace();
}

bool isWordChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           u == u'_';
}

QString trimmed(QStringView text)
{
    return trimmedView(text).toString();
}

// Returns a view into `text`, so it must not outlive the string behind it; text that is all white
// space gives an empty view.
QStringView trimmedView(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isSpace(text[start]))
        ++start;
    while (end > start && isSpace(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

bool isBlank(QStringView text)
{
    for (QChar c : text) {
        if (!isSpace(c))
            return false;
    }
    return true;
}

// Example: "a \t\nb" becomes "a b". A leading or trailing run stays as one blank, because nothing
// is trimmed here.
QString collapseSpaces(QStringView text)
{
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (QChar c : text) {
        if (isSpace(c)) {
            if (!inRun)
                out += u' ';
            inRun = true;
        } else {
            out += c;
            inRun = false;
        }
    }
    return out;
}

QString oneLine(QStringView text, qsizetype limit)
{
    return cutWithEllipsis(trimmed(collapseSpaces(text)), limit);
}

static char16_t asciiLower(char16_t u)
{
    return (u >= u'A' && u <= u'Z') ? char16_t(u + 32) : u;
}

bool hasAt(QStringView text, qsizetype at, QStringView word)
{
    // A negative position, or a word that runs past the end, is no match.
    if (at < 0 || at + word.size() > text.size())
        return false;
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (asciiLower(text[at + i].unicode()) != asciiLower(word[i].unicode()))
            return false;
    }
    return true;
}

qsizetype findCaseless(QStringView text, QStringView word, qsizetype from)
{
    if (word.isEmpty())
        return from <= text.size() ? from : -1;
    const char16_t first = asciiLower(word[0].unicode());
    for (qsizetype i = std::max<qsizetype>(from, 0); i + word.size() <= text.size(); ++i) {
        if (asciiLower(text[i].unicode()) == first && hasAt(text, i, word))
            return i;
    }
    return -1;
}

qsizetype skipSpaces(QStringView text, qsizetype at)
{
    while (at < text.size() && isSpace(text[at]))
        ++at;
    return at;
}

QString normalizeLineBreaks(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // CR LF becomes one LF and a lone CR becomes LF, so "a\r\nb\rc" gives "a\nb\nc".
        if (text[i] == u'\r') {
            out += u'\n';
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

QStringList splitLines(QStringView text)
{
    QStringList lines;
    qsizetype start = 0;
    // Running up to i == size appends the last segment even when it is empty: "a\n" gives "a" and
    // "", and empty text gives one empty line.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'\n') {
            lines.append(text.mid(start, i - start).toString());
            start = i + 1;
        }
    }
    return lines;
}

qsizetype webPrefixAt(QStringView text, qsizetype at, bool withWww)
{
    if (hasAt(text, at, u"https://"))
        return 8;
    if (hasAt(text, at, u"http://"))
        return 7;
    if (withWww && hasAt(text, at, u"www."))
        return 4;
    return 0;
}

QString blankBracketedAddresses(QStringView text, bool withMailto)
{
    QString out;
    out.reserve(text.size());
    // -2 means not looked up yet and -1 means no ">" remains. A found ">" is reused while it still
    // lies ahead of i, so each "<" does not start a new search.
    qsizetype nextGt = -2;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == u'<') {
            const bool starts = webPrefixAt(text, i + 1, false) > 0 ||
                                (withMailto && hasAt(text, i + 1, u"mailto:"));
            if (starts && nextGt != -1 && nextGt <= i)
                nextGt = text.indexOf(u'>', i + 1);
            // Everything up to that ">", line breaks included, becomes one blank. A "<" with no
            // address prefix, or with no later ">", is copied as it is.
            if (starts && nextGt > i) {
                out += u' ';
                i = nextGt + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

QString blankBareWebAddresses(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        // Only h, H, w or W after a word boundary can start an address, so most characters never
        // reach webPrefixAt.
        if ((c == u'h' || c == u'H' || c == u'w' || c == u'W') && boundaryBefore(text, i)) {
            const qsizetype prefix = webPrefixAt(text, i, true);
            qsizetype end = i + prefix;
            while (prefix > 0 && end < text.size() && !isSpace(text[end]))
                ++end;
            if (prefix > 0 && end > i + prefix) {
                out += u' ';
                i = end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace tolvane::scan
