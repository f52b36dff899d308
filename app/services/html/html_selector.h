#pragma once

#include "app/services/html/html_node.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace tolvane::html {

// A CSS selector list of the forms our HTML handling needs: type and "*", ".class", "#id",
// "[attr]", "[attr=v]", "[attr~=v]", "[attr|=v]", "[attr^=v]", "[attr$=v]", "[attr*=v]" (values
// quoted or bare, an optional " i" for caseless values), compounds of these, the descendant and
// child combinators, and comma groups. Tag and attribute names match regardless of ASCII case,
// values and classes exactly, as in a document in standards mode.
class SelectorList
{
public:
    // None when the text is not a selector list of these forms.
    static std::optional<SelectorList> parse(QStringView text);

    bool matches(const Node &element) const;

    struct AttributeTest
    {
        enum class Op { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Contains };
        QString name;
        Op op = Op::Exists;
        QString value;
        bool caseless = false;
    };
    struct Compound
    {
        QString type; // empty or "*" for any element
        std::vector<QString> classes;
        std::vector<QString> ids;
        std::vector<AttributeTest> attributes;
    };
    struct Complex
    {
        // compounds[0] is the leftmost; combinators[i] joins compounds[i] and compounds[i + 1]:
        // ' ' for a descendant, '>' for a child.
        std::vector<Compound> compounds;
        std::vector<QChar> combinators;
    };

private:
    std::vector<Complex> _selectors;
};

// Every element below `root` (not `root` itself) that matches, in document order.
std::vector<Node *> querySelectorAll(Node &root, const SelectorList &selectors);

// Removes every element below `root` that matches, with its subtree; returns how many were
// removed (a match inside a removed subtree is not counted).
std::size_t removeMatching(Node &root, const SelectorList &selectors);

} // namespace tolvane::html
