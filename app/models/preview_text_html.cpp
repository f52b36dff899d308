// HTML detection and the reduction of HTML to preview text.

#include "app/models/preview_text_pipeline.h"
#include "app/models/preview_text_scan.h"
#include "app/services/html/html_node.h"
#include "app/services/html/html_selector.h"

#include <algorithm>
#include <array>

namespace tolvane::preview {

using scan::hasAt;
using scan::isWordChar;
using scan::skipSpaces;

namespace {

// The first match at or after `from` of a closing pattern, tested by `endsAt` (which returns
// the end of a match starting at a position, or -1). Once a search has failed, every later
// search fails too, so `exhausted` remembers it and keeps the whole replacement linear.
template <typename EndsAt>
std::pair<qsizetype, qsizetype> findCloser(QStringView text, qsizetype from, QChar first,
                                           EndsAt endsAt, bool &exhausted)
{
    if (exhausted)
        return {-1, -1};
    for (qsizetype i = text.indexOf(first, from); i >= 0; i = text.indexOf(first, i + 1)) {
        const qsizetype end = endsAt(i);
        if (end >= 0)
            return {i, end};
    }
    exhausted = true;
    return {-1, -1};
}

// Replaces every lazy match "opener … closer" by `replacement`. `openerEndsAt(i)` gives the end
// of an opener at i (or -1); the closer is searched from there.
template <typename OpenerEndsAt, typename CloserEndsAt>
QString replaceSpans(QStringView text, OpenerEndsAt openerEndsAt, QChar closerFirst,
                     CloserEndsAt closerEndsAt, QStringView replacement)
{
    QString out;
    out.reserve(text.size());
    bool exhausted = false;
    qsizetype copied = 0; // text before this is in `out`
    for (qsizetype i = text.indexOf(u'<'); i >= 0 && !exhausted;) {
        const qsizetype openerEnd = openerEndsAt(i);
        if (openerEnd >= 0) {
            const auto [closer, end] =
                findCloser(text, openerEnd, closerFirst, closerEndsAt, exhausted);
            if (closer >= 0) {
                out += text.mid(copied, i - copied);
                out += replacement;
                copied = end;
                i = text.indexOf(u'<', end);
                continue;
            }
        }
        i = text.indexOf(u'<', i + 1);
    }
    out += text.mid(copied);
    return out;
}

// "<!--\s*\[if" … "<!\s*\[endif\]\s*-->"
QString removeConditionalComments(QStringView text)
{
    auto opener = [&](qsizetype i) -> qsizetype {
        if (!hasAt(text, i, u"<!--"))
            return -1;
        const qsizetype at = skipSpaces(text, i + 4);
        return hasAt(text, at, u"[if") ? at + 3 : -1;
    };
    auto closer = [&](qsizetype i) -> qsizetype {
        if (!hasAt(text, i, u"<!"))
            return -1;
        qsizetype at = skipSpaces(text, i + 2);
        if (!hasAt(text, at, u"[endif]"))
            return -1;
        at = skipSpaces(text, at + 7);
        return hasAt(text, at, u"-->") ? at + 3 : -1;
    };
    return replaceSpans(text, opener, u'<', closer, u" ");
}

// "<style\b" … "</style\s*>"
QString removeStyleBlocks(QStringView text)
{
    auto opener = [&](qsizetype i) -> qsizetype {
        if (!hasAt(text, i, u"<style") || !scan::boundaryAfter(text, i + 6))
            return -1;
        return i + 6;
    };
    auto closer = [&](qsizetype i) -> qsizetype {
        if (!hasAt(text, i, u"</style"))
            return -1;
        const qsizetype at = skipSpaces(text, i + 7);
        return at < text.size() && text[at] == u'>' ? at + 1 : -1;
    };
    return replaceSpans(text, opener, u'<', closer, u" ");
}

// Replaces every match of a tag pattern starting with "<" by `replacement` (put before the tag
// when `keepTag`); `endsAt(i)` gives the end of a match at i or -1. It must not scan past the
// next ">" so that the pass stays linear.
template <typename EndsAt>
QString replaceTags(QStringView text, EndsAt endsAt, QStringView replacement, bool keepTag = false)
{
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0; // text before this is in `out`
    for (qsizetype i = text.indexOf(u'<'); i >= 0;) {
        const qsizetype end = endsAt(i);
        if (end < 0) {
            i = text.indexOf(u'<', i + 1);
            continue;
        }
        out += text.mid(copied, i - copied);
        out += replacement;
        if (keepTag)
            out += text.mid(i, end - i);
        copied = end;
        i = text.indexOf(u'<', end);
    }
    out += text.mid(copied);
    return out;
}

// "<br\s*/?>"
qsizetype lineBreakTagEnd(QStringView text, qsizetype i)
{
    if (!hasAt(text, i, u"<br"))
        return -1;
    qsizetype at = skipSpaces(text, i + 3);
    if (at < text.size() && text[at] == u'/')
        ++at;
    return at < text.size() && text[at] == u'>' ? at + 1 : -1;
}

// "</(name)\s*>" for one of `names`.
template <std::size_t N>
qsizetype endTagEnd(QStringView text, qsizetype i, const std::array<QStringView, N> &names)
{
    if (!hasAt(text, i, u"</"))
        return -1;
    for (QStringView name : names) {
        if (!hasAt(text, i + 2, name))
            continue;
        const qsizetype at = skipSpaces(text, i + 2 + name.size());
        if (at < text.size() && text[at] == u'>')
            return at + 1;
    }
    return -1;
}

// "<li\b[^>]*>": the next ">" is looked up once and reused, so a text of many unclosed "<li"
// stays linear.
QString replaceListItemStarts(QStringView text)
{
    qsizetype nextGt = -2;
    auto endsAt = [&](qsizetype i) -> qsizetype {
        if (!hasAt(text, i, u"<li") || !scan::boundaryAfter(text, i + 3))
            return -1;
        if (nextGt != -1 && nextGt < i + 3)
            nextGt = text.indexOf(u'>', i + 3);
        return nextGt >= 0 ? nextGt + 1 : -1;
    };
    return replaceTags(text, endsAt, u"\u2022 ");
}

const html::SelectorList &hiddenAndQuoted()
{
    static const html::SelectorList selectors = *html::SelectorList::parse(
        u"blockquote, .gmail_quote, .yahoo_quoted, .zmail_extra, #blockquote_zmail, "
        u"[data-zbluepencil-ignore=\"true\"], style, script, head, title, noscript, template, "
        u"svg, [hidden], [aria-hidden=\"true\"], [style*=\"display:none\"], "
        u"[style*=\"display: none\"], [style*=\"visibility:hidden\"], "
        u"[style*=\"visibility: hidden\"]");
    return selectors;
}

// "<!--" … "-->" (case matters here, as in the markup).
QString removeLeftoverComments(QStringView text)
{
    auto opener = [&](qsizetype i) -> qsizetype {
        return text.mid(i).startsWith(u"<!--") ? i + 4 : -1;
    };
    auto closer = [&](qsizetype i) -> qsizetype {
        return text.mid(i).startsWith(u"-->") ? i + 3 : -1;
    };
    return replaceSpans(text, opener, u'-', closer, u" ");
}

// "<!\s*\[if[^>]*\]>": the match ends at the first ">" after "[if", which must follow a "]".
QString removeLeftoverConditionalStarts(QStringView text)
{
    qsizetype nextGt = -2;
    auto endsAt = [&](qsizetype i) -> qsizetype {
        if (!hasAt(text, i, u"<!"))
            return -1;
        const qsizetype at = skipSpaces(text, i + 2);
        if (!hasAt(text, at, u"[if"))
            return -1;
        if (nextGt != -1 && nextGt < at + 3)
            nextGt = text.indexOf(u'>', at + 3);
        if (nextGt < 0 || nextGt == at + 3 || text[nextGt - 1] != u']')
            return -1;
        return nextGt + 1;
    };
    return replaceTags(text, endsAt, u" ");
}

// "<!\s*\[endif\]\s*>"
QString removeLeftoverConditionalEnds(QStringView text)
{
    auto endsAt = [&](qsizetype i) -> qsizetype {
        if (!hasAt(text, i, u"<!"))
            return -1;
        qsizetype at = skipSpaces(text, i + 2);
        if (!hasAt(text, at, u"[endif]"))
            return -1;
        at = skipSpaces(text, at + 7);
        return at < text.size() && text[at] == u'>' ? at + 1 : -1;
    };
    return replaceTags(text, endsAt, u" ");
}

// The HTML parser checks the stack of open elements at most tags, which makes deeply nested
// markup quadratic: 100,000 nested <div> take it half a minute. This estimates that work in one
// pass (the depth at every tag, summed) so that crafted mail can be turned away before it is
// parsed. Elements that close themselves (void ones, "/>", and p, li, td and their kind, which
// the next sibling closes) do not deepen the estimate, so ordinary mail stays far below it.
constexpr qint64 parseCostLimit = 50'000'000;

bool isCostlyToParse(QStringView text)
{
    static const std::array<QStringView, 36> flat = {
        u"area",  u"base",   u"basefont", u"bgsound", u"br",    u"col",   u"embed", u"frame",
        u"hr",    u"img",    u"input",    u"keygen",  u"link",  u"meta",  u"param", u"source",
        u"track", u"wbr",    u"p",        u"li",      u"dt",    u"dd",    u"tr",    u"td",
        u"th",    u"option", u"optgroup", u"tbody",   u"thead", u"tfoot", u"rb",    u"rt",
        u"rp",    u"rtc",    u"colgroup", u"caption"};
    qint64 depth = 0;
    qint64 cost = 0;
    for (qsizetype i = text.indexOf(u'<'); i >= 0; i = text.indexOf(u'<', i + 1)) {
        const bool end = i + 1 < text.size() && text[i + 1] == u'/';
        const qsizetype start = i + (end ? 2 : 1);
        qsizetype nameEnd = start;
        while (nameEnd < text.size() && (text[nameEnd].isLetterOrNumber() || text[nameEnd] == u'-'))
            ++nameEnd;
        if (nameEnd == start || !text[start].isLetter())
            continue;
        cost += depth;
        if (cost > parseCostLimit)
            return true;
        if (end) {
            depth = std::max<qint64>(0, depth - 1);
            continue;
        }
        const QStringView name = text.mid(start, nameEnd - start);
        const bool closesItself = std::any_of(flat.begin(), flat.end(), [&](QStringView each) {
            return name.compare(each, Qt::CaseInsensitive) == 0;
        });
        if (!closesItself)
            ++depth;
    }
    return false;
}

// The text without its tags, comments and doctypes: the fallback for markup too costly to
// parse. Entities are decoded afterwards; hidden parts cannot be told apart here.
QString withoutTags(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype i = text.indexOf(u'<'); i >= 0;) {
        const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
        if (!next.isLetter() && next != u'/' && next != u'!') {
            i = text.indexOf(u'<', i + 1);
            continue;
        }
        const qsizetype close = text.indexOf(u'>', i + 1);
        if (close < 0)
            break;
        out += text.mid(copied, i - copied);
        out += u' ';
        copied = close + 1;
        i = text.indexOf(u'<', copied);
    }
    out += text.mid(copied);
    return out;
}

} // namespace

bool looksLikeHtml(QStringView text)
{
    static const std::array<QStringView, 19> tags = {
        u"html", u"head", u"body", u"style",   u"script", u"table", u"tbody",
        u"tr",   u"td",   u"div",  u"span",    u"p",      u"br",    u"a",
        u"img",  u"meta", u"link", u"section", u"article"};
    for (qsizetype i = text.indexOf(u'<'); i >= 0; i = text.indexOf(u'<', i + 1)) {
        qsizetype at = skipSpaces(text, i + 1);
        if (hasAt(text, at, u"!--") || hasAt(text, at, u"!doctype"))
            return true;
        if (at < text.size() && text[at] == u'/')
            ++at;
        qsizetype end = at;
        while (end < text.size() && isWordChar(text[end]))
            ++end;
        if (end == at)
            continue;
        const QStringView word = text.mid(at, end - at);
        for (QStringView tag : tags) {
            if (word.compare(tag, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

QString htmlPreviewText(const QString &html)
{
    static const std::array<QStringView, 9> paragraphEnds = {
        u"p", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"section", u"article"};
    static const std::array<QStringView, 3> lineEnds = {u"div", u"li", u"tr"};

    QString text = removeConditionalComments(html);
    text = removeStyleBlocks(text);
    text = replaceTags(
        text, [&](qsizetype i) { return lineBreakTagEnd(text, i); },
        QStringView(&lineBreakMarker, 1));
    text = replaceListItemStarts(text);
    // The markers go in front of the end tags, which stay: dropping them would leave the elements
    // open, and a hidden preheader (<div style="display:none">…</div>) would then swallow the
    // whole body that follows it when hidden elements are removed.
    text = replaceTags(
        text, [&](qsizetype i) { return endTagEnd(text, i, paragraphEnds); },
        QStringView(&paragraphMarker, 1), true);
    text = replaceTags(
        text, [&](qsizetype i) { return endTagEnd(text, i, lineEnds); },
        QStringView(&lineBreakMarker, 1), true);

    QString content;
    if (isCostlyToParse(text)) {
        content = html::textContent(*html::parseFragment(withoutTags(text)));
    } else {
        auto document = html::parseDocument(text);
        html::removeMatching(*document, hiddenAndQuoted());
        const html::Node *body = html::bodyOf(*document);
        content = body ? html::textContent(*body) : QString();
    }

    content = scan::collapseSpaces(content);
    QString expanded;
    expanded.reserve(content.size());
    for (QChar c : std::as_const(content)) {
        if (c == paragraphMarker)
            expanded += u"\n\n";
        else if (c == lineBreakMarker)
            expanded += u'\n';
        else
            expanded += c;
    }
    expanded = removeLeftoverComments(expanded);
    expanded = removeLeftoverConditionalStarts(expanded);
    return removeLeftoverConditionalEnds(expanded);
}

} // namespace tolvane::preview
