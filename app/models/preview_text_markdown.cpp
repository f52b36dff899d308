// Notification texts: HTML, Markdown and links taken out of a message text.

#include "app/models/preview_text.h"
#include "app/models/preview_text_pipeline.h"
#include "app/models/preview_text_scan.h"
#include "app/services/html/html_node.h"

#include <vector>

namespace tolvane {

using scan::isSpace;

namespace preview {

namespace {

// "<\s*/?\s*[a-z!][^>]*>", case ignored: the first plausible tag start decides, because any
// later ">" completes it and no later start can find a ">" that this one does not.
bool containsTag(QStringView text)
{
    for (qsizetype i = text.indexOf(u'<'); i >= 0; i = text.indexOf(u'<', i + 1)) {
        qsizetype at = scan::skipSpaces(text, i + 1);
        if (at < text.size() && text[at] == u'/')
            at = scan::skipSpaces(text, at + 1);
        if (at >= text.size())
            return false;
        const QChar c = text[at];
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (letter || c == u'!')
            return text.indexOf(u'>', at + 1) >= 0;
    }
    return false;
}

// "^\s*\[[^\]]+\]:\s*\S+.*$" on one line: a Markdown reference definition.
bool isReferenceDefinition(QStringView line)
{
    qsizetype i = scan::skipSpaces(line, 0);
    if (i >= line.size() || line[i] != u'[')
        return false;
    const qsizetype close = line.indexOf(u']', i + 1);
    if (close < 0 || close == i + 1 || close + 1 >= line.size() || line[close + 1] != u':')
        return false;
    i = scan::skipSpaces(line, close + 2);
    return i < line.size();
}

// "!?\[([^\]]+)\]\[[^\]]*\]" replaced by group 1. The next "]" is looked up once per position
// and reused, so a text of many "[" without "]" stays linear.
QString referenceLinkLabels(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype nextClose = -2;
    auto closeAfter = [&](qsizetype from) {
        if (nextClose != -1 && nextClose < from)
            nextClose = text.indexOf(u']', from);
        return nextClose;
    };
    qsizetype refEndFor = -1; // the label end whose reference end `refEnd` is
    qsizetype refEnd = -1;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = (text[i] == u'!' && i + 1 < text.size() && text[i + 1] == u'[')
                                   ? i + 1
                                   : (text[i] == u'[' ? i : -1);
        if (open >= 0) {
            const qsizetype labelEnd = closeAfter(open + 1);
            if (labelEnd > open + 1 && labelEnd + 1 < text.size() && text[labelEnd + 1] == u'[') {
                if (labelEnd != refEndFor) {
                    refEndFor = labelEnd;
                    refEnd = text.indexOf(u']', labelEnd + 2);
                }
                if (refEnd >= 0) {
                    out += text.mid(open + 1, labelEnd - open - 1);
                    i = refEnd + 1;
                    continue;
                }
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

// "^\s{0,3}(?:#{1,6}|>|[-+*])\s+" removed from the start of a line.
QString stripLineMark(const QString &line)
{
    qsizetype i = 0;
    while (i < line.size() && isSpace(line[i]))
        ++i;
    if (i > 3 || i >= line.size())
        return line;
    qsizetype end = i;
    if (line[i] == u'#') {
        while (end < line.size() && line[end] == u'#')
            ++end;
        if (end - i > 6)
            return line;
    } else if (line[i] == u'>' || line[i] == u'-' || line[i] == u'+' || line[i] == u'*') {
        ++end;
    } else {
        return line;
    }
    const qsizetype rest = scan::skipSpaces(line, end);
    return rest > end ? line.mid(rest) : line;
}

// Every "**", "__", "~~" and "`" removed, left to right.
QString stripEmphasisMarks(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'`')
            continue;
        if ((c == u'*' || c == u'_' || c == u'~') && i + 1 < text.size() && text[i + 1] == c) {
            ++i;
            continue;
        }
        out += c;
    }
    return out;
}

template <typename Transform> QString mapLines(const QString &text, Transform transform)
{
    QStringList lines = scan::splitLines(text);
    for (QString &line : lines)
        line = transform(line);
    return lines.join(u'\n');
}

} // namespace

namespace {

// Where the paren scan of an inline link ends, for every scan start (right after a "](") at
// once. Such a start is always a token start (a backslash escapes at most the "]" before it),
// so one tokenisation of the whole text serves every scan. With the balance counting "(" up
// and ")" down, a scan from f closes at the first later ")" that takes the balance below the
// balance before f. Pending starts wait on a stack, ordered by that balance, and close as the
// balance falls: one pass, however many starts.
class ParenScans
{
public:
    explicit ParenScans(QStringView text)
    {
        std::vector<std::size_t> pending;
        qsizetype balance = 0;
        qsizetype k = 0;
        auto noteStart = [&] {
            if (k >= 2 && text[k - 2] == u']' && text[k - 1] == u'(') {
                pending.push_back(_starts.size());
                _starts.push_back({k, balance, -1});
            }
        };
        while (k < text.size()) {
            noteStart();
            const QChar c = text[k];
            if (c == u'\\') {
                k += 2;
                continue;
            }
            ++k;
            if (c == u'(') {
                ++balance;
            } else if (c == u')') {
                --balance;
                while (!pending.empty() && _starts[pending.back()].balanceBefore > balance) {
                    _starts[pending.back()].end = k;
                    pending.pop_back();
                }
            }
        }
        if (k == text.size())
            noteStart();
    }

    // The position after the closing ")" of the scan that starts at `from`, or -1. Queries
    // come in increasing order.
    qsizetype endFor(qsizetype from)
    {
        while (_next < _starts.size() && _starts[_next].at < from)
            ++_next;
        if (_next < _starts.size() && _starts[_next].at == from)
            return _starts[_next].end;
        return -1;
    }

private:
    struct Start
    {
        qsizetype at;
        qsizetype balanceBefore;
        qsizetype end;
    };
    std::vector<Start> _starts;
    std::size_t _next = 0;
};

} // namespace

QString markdownLinkLabels(QStringView text)
{
    QString out;
    out.reserve(text.size());
    ParenScans scans(text);
    qsizetype nextLinkMiddle = -2; // the next "](" (looked up once, reused)
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype look =
            (text[i] == u'!' && i + 1 < text.size() && text[i + 1] == u'[') ? i + 1 : i;
        if (text[look] == u'[') {
            if (nextLinkMiddle != -1 && nextLinkMiddle <= look)
                nextLinkMiddle = text.indexOf(u"](", look + 1);
            if (nextLinkMiddle > look) {
                const qsizetype end = scans.endFor(nextLinkMiddle + 2);
                if (end >= 0) {
                    out += text.mid(look + 1, nextLinkMiddle - look - 1);
                    i = end;
                    continue;
                }
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

} // namespace preview

QString notificationText(const QString &text, qsizetype maxLength)
{
    QString result = scan::normalizeLineBreaks(text);
    if (preview::containsTag(result))
        result = preview::htmlPreviewText(result);
    else
        result = html::textContent(*html::parseFragment(result));
    result = preview::mapLines(result, [](const QString &line) {
        return preview::isReferenceDefinition(line) ? QStringLiteral(" ") : line;
    });
    result = preview::markdownLinkLabels(result);
    result = preview::referenceLinkLabels(result);
    result = scan::blankBracketedAddresses(result, true);
    result = scan::blankBareWebAddresses(result);
    result = preview::mapLines(result, preview::stripLineMark);
    result = preview::stripEmphasisMarks(result);
    return scan::oneLine(result, maxLength);
}

QString notificationSnippet(const mail::Message &message)
{
    return notificationText(bubbleText(message), 90);
}

} // namespace tolvane
