#pragma once

#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvane::html {

enum class NodeKind { Document, Fragment, Doctype, Element, Text, Comment };
enum class Namespace { Html, Svg, MathMl };

struct Attribute
{
    QString name; // lower case for HTML elements
    QString value;
};

// One node of an editable HTML tree. A node owns its children; `parent` is a plain back pointer.
// Every walk over the tree (destruction included) is iterative, so a crafted message with a very
// deep nesting cannot overflow the stack.
class Node
{
public:
    using Children = std::vector<std::unique_ptr<Node>>;

    static std::unique_ptr<Node> makeDocument();
    static std::unique_ptr<Node> makeFragment();
    static std::unique_ptr<Node> makeDoctype(QString name);
    static std::unique_ptr<Node> makeElement(QString name, Namespace ns = Namespace::Html);
    static std::unique_ptr<Node> makeText(QString text);
    static std::unique_ptr<Node> makeComment(QString text);

    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    NodeKind kind() const { return _kind; }
    bool isElement() const { return _kind == NodeKind::Element; }
    bool isElement(QStringView name) const; // an element with this tag name (ASCII case ignored)
    const QString &name() const { return _name; } // tag name of an element, name of a doctype
    Namespace ns() const { return _ns; }
    const QString &data() const { return _data; } // text of a text or comment node
    void setData(QString data) { _data = std::move(data); }

    const std::vector<Attribute> &attributes() const { return _attributes; }
    std::optional<QString> attribute(QStringView name) const; // name matched ignoring ASCII case
    bool hasAttribute(QStringView name) const { return attribute(name).has_value(); }
    void setAttribute(const QString &name, const QString &value);
    void removeAttribute(QStringView name);

    Node *parent() const { return _parent; }
    const Children &children() const { return _children; }
    Node *appendChild(std::unique_ptr<Node> child);
    Node *insertChild(std::size_t index, std::unique_ptr<Node> child);
    // Detaches this node from its parent and hands it over; null when it has no parent.
    std::unique_ptr<Node> take();
    // Removes every direct child for which `drop` is true, keeping the others in order.
    std::size_t removeChildrenIf(const std::function<bool(const Node &)> &drop);
    void clearChildren();

    // The first descendant element with this tag name, in document order, or null.
    Node *findElement(QStringView name);
    const Node *findElement(QStringView name) const;

private:
    explicit Node(NodeKind kind) : _kind(kind) {}

    NodeKind _kind;
    Namespace _ns = Namespace::Html;
    QString _name;
    QString _data;
    std::vector<Attribute> _attributes;
    Node *_parent = nullptr;
    Children _children;
};

// Visits `root` and every descendant in document order. `visit` returns false to skip the
// node's children. Nodes may not be added or removed during the walk.
void walk(const Node &root, const std::function<bool(const Node &)> &visit);
void walk(Node &root, const std::function<bool(Node &)> &visit);

// The concatenated text of every text node below (and including) `node`, like the DOM's
// textContent; comments and doctypes contribute nothing.
QString textContent(const Node &node);

// Parses a whole document (html, head and body are always there afterwards).
std::unique_ptr<Node> parseDocument(const QString &html);
// Parses a fragment as the content of a body element; the result is a Fragment node.
std::unique_ptr<Node> parseFragment(const QString &html);

// The document's body or head element, or null.
Node *bodyOf(Node &document);
Node *headOf(Node &document);

} // namespace tolvane::html
