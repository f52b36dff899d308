/*
 * Converts a Workspace to and from ordered JSON, and whole lists to and from a byte array. It also
 * supplies the default list and the all-accounts entry.
 */
#include "app/models/workspace.h"

#include "app/models/account_config.h"
#include "base/json.h"

namespace tolvane {

Json Workspace::toJson() const
{
    Json o = Json::object();
    o["name"] = name.toStdString();
    o["themeKey"] = themeKey.toStdString();
    o["emoji"] = emoji ? Json(emoji->toStdString()) : Json(nullptr);
    // Null and an empty array mean different things, unassigned versus no account, so an absent
    // list is written as null rather than [].
    if (accountIds) {
        Json ids = Json::array();
        for (const auto &id : *accountIds)
            ids.push_back(id.toStdString());
        o["accountIds"] = std::move(ids);
    } else {
        o["accountIds"] = nullptr;
    }
    return o;
}

Workspace Workspace::fromJson(const Json &o)
{
    if (!o.is_object())
        throw RecordFormatError("a workspace is not an object");
    Workspace w;
    w.name = requiredString(o, "name");
    w.themeKey = requiredString(o, "themeKey");
    w.emoji = optionalString(o, "emoji");
    w.accountIds = optionalStringList(o, "accountIds");
    return w;
}

QByteArray Workspace::encodeList(const std::vector<Workspace> &workspaces)
{
    Json list = Json::array();
    for (const auto &w : workspaces)
        list.push_back(w.toJson());
    return QByteArray::fromStdString(list.dump());
}

std::vector<Workspace> Workspace::decodeList(const QByteArray &text)
{
    const Json list = Json::parse(text.constBegin(), text.constEnd());
    // A top level that is not an array is rejected here. Any element that fromJson rejects throws
    // through, so no partial list is returned.
    if (!list.is_array())
        throw RecordFormatError("the workspace list is not an array");
    std::vector<Workspace> workspaces;
    for (const auto &element : list)
        workspaces.push_back(fromJson(element));
    return workspaces;
}

std::vector<Workspace> Workspace::defaults()
{
    // The theme key matches the first token row's label, which is also the theme byKey falls back
    // to.
    return {Workspace{QStringLiteral("Personal"), QStringLiteral("Aurora"),
                      QStringLiteral("\u2709\uFE0F"), std::nullopt}};
}

Workspace Workspace::allWorkspaces()
{
    return Workspace{QStringLiteral("All Workspaces"), QStringLiteral("Aurora"),
                     QString::fromUtf8("\U0001F310"), std::nullopt};
}

} // namespace tolvane
