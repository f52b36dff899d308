/*
 * Parses a comma-separated list of CSS selectors into a SelectorList and tests elements of a Node
 * tree against it. The recursive-descent Parser accepts type and universal selectors, classes,
 * ids, attribute tests with the =, ~=, |=, ^=, $= and *= operators and an i flag, and the
 * descendant and child combinators. Anything else makes parse return nullopt rather than a partial
 * list. Matching runs right to left: the last compound is checked on the element, and earlier ones
 * on its ancestors through parent pointers. querySelectorAll and removeMatching apply the list
 * over walk.
 */
#include "app/services/html/html_selector.h"

namespace tolvane::html {

namespace {

using Compound = SelectorList::Compound;
using Complex = SelectorList::Complex;
using AttributeTest = SelectorList::AttributeTest;

bool isSelectorSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

bool isNameChar(QChar c)
{
    // Every character at or above 0x80 counts as a name character.
    return c.isLetterOrNumber() || c == u'-' || c == u'_' || c.unicode() >= 0x80;
}

class Parser
{
public:
    explicit Parser(QStringView text) : _text(text) {}

    // A trailing or doubled comma fails: for 'a,' parseComplex starts at the end, finds no
    // compound and returns nullopt. Empty text fails the same way.
    std::optional<std::vector<Complex>> parseList()
    {
        std::vector<Complex> list;
        while (true) {
            skipSpace();
            auto complex = parseComplex();
            if (!complex)
                return std::nullopt;
            list.push_back(std::move(*complex));
            skipSpace();
            if (atEnd())
                return list;
            if (peek() != u',')
                return std::nullopt;
            ++_pos;
        }
    }

private:
    bool atEnd() const { return _pos >= _text.size(); }
    QChar peek() const { return atEnd() ? QChar() : _text[_pos]; }

    void skipSpace()
    {
        while (!atEnd() && isSelectorSpace(peek()))
            ++_pos;
    }

    std::optional<Complex> parseComplex()
    {
        Complex complex;
        auto first = parseCompound();
        if (!first)
            return std::nullopt;
        complex.compounds.push_back(std::move(*first));
        while (true) {
            // Space before the end or a comma is given back so parseList sees the comma; space
            // elsewhere acts as the descendant combinator.
            const qsizetype before = _pos;
            skipSpace();
            if (atEnd() || peek() == u',') {
                _pos = before;
                return complex;
            }
            QChar combinator = u' ';
            // 'a > b' and 'a>b' both give '>', with the space on either side skipped.
            if (peek() == u'>') {
                combinator = u'>';
                ++_pos;
                skipSpace();
            } else if (_pos == before) {
                return std::nullopt; // two compounds need something between them
            }
            auto next = parseCompound();
            if (!next)
                return std::nullopt;
            complex.combinators.push_back(combinator);
            complex.compounds.push_back(std::move(*next));
        }
    }

    std::optional<QString> parseName()
    {
        const qsizetype start = _pos;
        while (!atEnd()) {
            // A backslash takes the next character into the name whatever it is, so a\.b is one
            // name; unescape then drops the backslash, giving 'a.b'.
            if (peek() == u'\\' && _pos + 1 < _text.size()) {
                _pos += 2;
                continue;
            }
            if (!isNameChar(peek()))
                break;
            ++_pos;
        }
        if (_pos == start)
            return std::nullopt;
        return unescape(_text.mid(start, _pos - start));
    }

    static QString unescape(QStringView text)
    {
        QString out;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == u'\\' && i + 1 < text.size())
                ++i;
            out += text[i];
        }
        return out;
    }

    std::optional<QString> parseValue()
    {
        // Quoted values may hold any character, including ']' and spaces, and may be empty; an
        // unterminated quote fails. Unquoted values must be names, so [a=] fails.
        if (peek() == u'"' || peek() == u'\'') {
            const QChar quote = peek();
            ++_pos;
            QString value;
            while (!atEnd() && peek() != quote) {
                if (peek() == u'\\' && _pos + 1 < _text.size())
                    ++_pos;
                value += peek();
                ++_pos;
            }
            if (atEnd())
                return std::nullopt;
            ++_pos;
            return value;
        }
        return parseName();
    }

    std::optional<AttributeTest> parseAttribute()
    {
        AttributeTest test;
        skipSpace();
        auto name = parseName();
        if (!name)
            return std::nullopt;
        test.name = *name;
        skipSpace();
        if (peek() == u']') {
            ++_pos;
            return test;
        }
        using Op = AttributeTest::Op;
        if (peek() == u'=') {
            test.op = Op::Equals;
            ++_pos;
        } else {
            const QChar c = peek();
            // Every other operator is two characters ending in '='. A lone '~' fails here, and
            // '!=' fails at the unknown first character.
            if (_pos + 1 >= _text.size() || _text[_pos + 1] != u'=')
                return std::nullopt;
            if (c == u'~')
                test.op = Op::Includes;
            else if (c == u'|')
                test.op = Op::DashMatch;
            else if (c == u'^')
                test.op = Op::Prefix;
            else if (c == u'$')
                test.op = Op::Suffix;
            else if (c == u'*')
                test.op = Op::Contains;
            else
                return std::nullopt;
            _pos += 2;
        }
        skipSpace();
        auto value = parseValue();
        if (!value)
            return std::nullopt;
        test.value = *value;
        skipSpace();
        // [lang=en i] sets caseless. The flag is only looked for after a value, so [a i] fails at
        // the operator check.
        if (peek() == u'i' || peek() == u'I') {
            test.caseless = true;
            ++_pos;
            skipSpace();
        }
        if (peek() != u']')
            return std::nullopt;
        ++_pos;
        return test;
    }

    std::optional<Compound> parseCompound()
    {
        Compound compound;
        bool any = false;
        // parseName cannot fail in the type branch, because its first character is already a name
        // character.
        if (peek() == u'*') {
            compound.type = QStringLiteral("*");
            ++_pos;
            any = true;
        } else if (!atEnd() && isNameChar(peek())) {
            compound.type = *parseName();
            any = true;
        }
        while (!atEnd()) {
            const QChar c = peek();
            // Classes, ids and attribute tests may follow in any order and repeat, as in
            // 'p.a#x[href].b'.
            if (c == u'.' || c == u'#') {
                ++_pos;
                auto name = parseName();
                if (!name)
                    return std::nullopt;
                (c == u'.' ? compound.classes : compound.ids).push_back(*name);
            } else if (c == u'[') {
                ++_pos;
                auto test = parseAttribute();
                if (!test)
                    return std::nullopt;
                compound.attributes.push_back(std::move(*test));
            } else {
                break;
            }
            any = true;
        }
        // An empty compound, such as at a stray '>' or ',', fails.
        if (!any)
            return std::nullopt;
        return compound;
    }

    QStringView _text;
    qsizetype _pos = 0;
};

// Splits on the same whitespace as the parser; an empty token never matches, because only
// non-empty pieces are compared. Example: in 'a  b' the token 'b' is found after both spaces are
// skipped.
bool hasToken(QStringView list, QStringView token, Qt::CaseSensitivity cs)
{
    qsizetype i = 0;
    while (i < list.size()) {
        while (i < list.size() && isSelectorSpace(list[i]))
            ++i;
        const qsizetype start = i;
        while (i < list.size() && !isSelectorSpace(list[i]))
            ++i;
        if (i > start && list.mid(start, i - start).compare(token, cs) == 0)
            return true;
    }
    return false;
}

bool attributeMatches(const Node &element, const AttributeTest &test)
{
    const auto value = element.attribute(test.name);
    // A missing attribute fails every operator, Exists included.
    if (!value)
        return false;
    const Qt::CaseSensitivity cs = test.caseless ? Qt::CaseInsensitive : Qt::CaseSensitive;
    using Op = AttributeTest::Op;
    switch (test.op) {
    case Op::Exists:
        return true;
    case Op::Equals:
        return value->compare(test.value, cs) == 0;
    case Op::Includes:
        // An empty value never matches ~=, ^=, $= or *=, but = and |= compare it normally.
        return !test.value.isEmpty() && hasToken(*value, test.value, cs);
    case Op::DashMatch:
        // 'en' matches 'en' and 'en-US' but not 'english'.
        return value->compare(test.value, cs) == 0 || value->startsWith(test.value + u'-', cs);
    case Op::Prefix:
        return !test.value.isEmpty() && value->startsWith(test.value, cs);
    case Op::Suffix:
        return !test.value.isEmpty() && value->endsWith(test.value, cs);
    case Op::Contains:
        return !test.value.isEmpty() && value->contains(test.value, cs);
    }
    return false;
}

bool compoundMatches(const Node &element, const Compound &compound)
{
    if (!element.isElement())
        return false;
    // An empty type or '*' accepts any tag; the name comparison ignores case.
    if (!compound.type.isEmpty() && compound.type != u"*" && !element.isElement(compound.type))
        return false;
    if (!compound.classes.empty()) {
        const auto classes = element.attribute(u"class");
        if (!classes)
            return false;
        for (const QString &name : compound.classes) {
            // Classes are compared case-sensitively as whitespace tokens, so '.Big' does not match
            // class='big'.
            if (!hasToken(*classes, name, Qt::CaseSensitive))
                return false;
        }
    }
    if (!compound.ids.empty()) {
        const auto id = element.attribute(u"id");
        // Every id must equal the element's single id, so '#a#b' can never match.
        for (const QString &name : compound.ids) {
            if (!id || *id != name)
                return false;
        }
    }
    for (const AttributeTest &test : compound.attributes) {
        if (!attributeMatches(element, test))
            return false;
    }
    return true;
}

// Matches compounds[0..index] with compounds[index] on `element`, walking up the ancestors.
bool complexMatches(const Node &element, const Complex &complex, std::size_t index)
{
    // Recursion depth is bounded by the number of compounds, because index drops by one per level.
    if (!compoundMatches(element, complex.compounds[index]))
        return false;
    if (index == 0)
        return true;
    // combinators[i] joins compounds[i] and compounds[i+1]; for 'div > p' checked on a p, index 1
    // reads the '>' at combinators[0].
    const QChar combinator = complex.combinators[index - 1];
    // The climb stops at the first non-element ancestor, such as the Document or Fragment node.
    for (const Node *up = element.parent(); up && up->isElement(); up = up->parent()) {
        if (complexMatches(*up, complex, index - 1))
            return true;
        // For '>' only the direct parent is tried; for a space each ancestor is tried until one
        // matches the rest of the chain. Example: 'ul li' on an li inside an ol inside a ul: the
        // ol fails and the ul matches.
        if (combinator == u'>')
            return false;
    }
    return false;
}

} // namespace

std::optional<SelectorList> SelectorList::parse(QStringView text)
{
    auto list = Parser(text).parseList();
    if (!list)
        return std::nullopt;
    SelectorList selectors;
    selectors._selectors = std::move(*list);
    return selectors;
}

bool SelectorList::matches(const Node &element) const
{
    if (!element.isElement())
        return false;
    for (const Complex &complex : _selectors) {
        // The parser never yields an empty complex, so size() - 1 is a valid index.
        if (complexMatches(element, complex, complex.compounds.size() - 1))
            return true;
    }
    return false;
}

std::vector<Node *> querySelectorAll(Node &root, const SelectorList &selectors)
{
    std::vector<Node *> found;
    walk(root, [&](Node &node) {
        // The root is never reported. Results come in document order and can include matches
        // nested inside earlier matches.
        if (&node != &root && selectors.matches(node))
            found.push_back(&node);
        return true;
    });
    return found;
}

std::size_t removeMatching(Node &root, const SelectorList &selectors)
{
    std::size_t removed = 0;
    // Filter each parent's children while walking: removed subtrees are never visited.
    walk(root, [&](Node &node) {
        // The count covers only the removed top nodes, not their descendants, and the root itself
        // is never removed.
        removed +=
            node.removeChildrenIf([&](const Node &child) { return selectors.matches(child); });
        return true;
    });
    return removed;
}

} // namespace tolvane::html
