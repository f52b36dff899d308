/*
 * Query helpers for the BodyPart tree. They classify a node by its lower-case type, subtype and
 * disposition and look up its parameters. find and walk search the tree recursively, depth first
 * in document order. findText skips every attachment and embedded message subtree while looking
 * for a text body.
 */
#include "mail/mime/body_part.h"

namespace mail {

bool BodyPart::isMessage() const
{
    return type == QLatin1String("message") &&
           (subtype == QLatin1String("rfc822") || subtype == QLatin1String("global"));
}

bool BodyPart::isAttachment() const
{
    return disposition && *disposition == QLatin1String("attachment");
}

std::optional<QString> BodyPart::charset() const
{
    const auto it = parameters.constFind(QStringLiteral("charset"));
    // A blank charset counts as none. " UTF-8 " gives "utf-8".
    if (it == parameters.constEnd() || it->trimmed().isEmpty())
        return std::nullopt;
    return it->trimmed().toLower();
}

std::optional<QString> BodyPart::fileName() const
{
    // A blank filename is treated as missing, so the type's "name" is used; values are returned
    // untrimmed.
    auto it = dispositionParameters.constFind(QStringLiteral("filename"));
    if (it != dispositionParameters.constEnd() && !it->trimmed().isEmpty())
        return *it;
    it = parameters.constFind(QStringLiteral("name"));
    if (it != parameters.constEnd() && !it->trimmed().isEmpty())
        return *it;
    return std::nullopt;
}

const BodyPart *BodyPart::find(QStringView wanted) const
{
    // The first match in depth-first order wins. The top multipart, with its empty section,
    // matches an empty `wanted`.
    if (section == wanted)
        return this;
    for (const BodyPart &child : children)
        if (const BodyPart *found = child.find(wanted))
            return found;
    return nullptr;
}

void BodyPart::walk(const std::function<bool(const BodyPart &)> &visit) const
{
    // The node itself is visited before the visitor's answer can skip its children.
    if (!visit(*this))
        return;
    for (const BodyPart &child : children)
        child.walk(visit);
}

namespace {

const BodyPart *findText(const BodyPart &part, QStringView subtype)
{
    // Checked before the leaf test, so a whole attachment or embedded message subtree is left out.
    if (part.isAttachment() || part.isMessage())
        return nullptr;
    if (part.isLeaf())
        return part.isText() && part.subtype == subtype ? &part : nullptr;
    for (const BodyPart &child : part.children)
        if (const BodyPart *found = findText(child, subtype))
            return found;
    return nullptr;
}

} // namespace

const BodyPart *findTextBodyPart(const BodyPart &root, QStringView subtype)
{
    return findText(root, subtype);
}

} // namespace mail
