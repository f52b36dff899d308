#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Small hand-written scanners for the preview and threading texts. They replace regular
// expressions on purpose: previews run on the UI thread for every list row, and lazy or
// unanchored patterns over crafted mail (100,000 unclosed "<style" openers, say) go quadratic.
// Every scanner here is linear in the length of its input.
namespace tolvane::scan {

// White space as the mail texts understand it: ASCII white space, every Unicode space
// separator, line and paragraph separators, U+0085 and the byte-order mark U+FEFF.
bool isSpace(QChar c);
// A word character for word boundaries: ASCII letters, digits and "_".
bool isWordChar(QChar c);
inline bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

QString trimmed(QStringView text);
QStringView trimmedView(QStringView text);
bool isBlank(QStringView text);
// Replaces every run of white space by one blank (no trimming).
QString collapseSpaces(QStringView text);
// Collapses white space, trims, and cuts to `limit` units with "…" (never inside a pair).
QString oneLine(QStringView text, qsizetype limit);

// Whether `text` holds the ASCII text `word` at `at`, ignoring ASCII case.
bool hasAt(QStringView text, qsizetype at, QStringView word);
// The first position >= `from` of the ASCII text `word` (case ignored), or -1.
qsizetype findCaseless(QStringView text, QStringView word, qsizetype from);
// The end of a run of white space starting at `at`.
qsizetype skipSpaces(QStringView text, qsizetype at);
// Whether a word boundary lies just before `at` for a word character at `at`.
inline bool boundaryBefore(QStringView text, qsizetype at)
{
    return at == 0 || !isWordChar(text[at - 1]);
}
// Whether a word boundary lies just after a word character that ends at `end`.
inline bool boundaryAfter(QStringView text, qsizetype end)
{
    return end >= text.size() || !isWordChar(text[end]);
}

// Line feeds for CR LF and lone CR.
QString normalizeLineBreaks(QStringView text);
// Splits at LF, keeping empty lines (like split("\n")).
QStringList splitLines(QStringView text);

// Where a "http://", "https://" or "www." address starts at `at` (case ignored): the length
// of that prefix, else 0. `withWww` allows "www.".
qsizetype webPrefixAt(QStringView text, qsizetype at, bool withWww);
// Replaces every bracketed web address ("<http://…>", "<https://…>" up to the next ">", case
// ignored; with `withMailto` also "<mailto:…>") by a blank.
QString blankBracketedAddresses(QStringView text, bool withMailto);
// Replaces every bare web address (a word boundary, "http://", "https://" or "www.", then
// non-white-space) by a blank.
QString blankBareWebAddresses(QStringView text);

} // namespace tolvane::scan
