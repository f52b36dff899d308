#include "app/models/workspace.h"

#include "app/models/account_config.h"

namespace tolvane {

using Json = nlohmann::ordered_json;

namespace {
QString requiredText(const Json &o, const char *key)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        throw RecordFormatError(std::string("\"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}
} // namespace

Json Workspace::toJson() const
{
    Json o = Json::object();
    o["name"] = name.toStdString();
    o["themeKey"] = themeKey.toStdString();
    o["emoji"] = emoji ? Json(emoji->toStdString()) : Json(nullptr);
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
    w.name = requiredText(o, "name");
    w.themeKey = requiredText(o, "themeKey");
    if (const auto it = o.find("emoji"); it != o.end() && !it->is_null()) {
        if (!it->is_string())
            throw RecordFormatError("\"emoji\" is not a text");
        w.emoji = QString::fromStdString(it->get<std::string>());
    }
    if (const auto it = o.find("accountIds"); it != o.end() && !it->is_null()) {
        if (!it->is_array())
            throw RecordFormatError("\"accountIds\" is not a list");
        QStringList ids;
        for (const auto &id : *it) {
            if (!id.is_string())
                throw RecordFormatError("an account id is not a text");
            ids.append(QString::fromStdString(id.get<std::string>()));
        }
        w.accountIds = std::move(ids);
    }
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
    if (!list.is_array())
        throw RecordFormatError("the workspace list is not an array");
    std::vector<Workspace> workspaces;
    for (const auto &element : list)
        workspaces.push_back(fromJson(element));
    return workspaces;
}

std::vector<Workspace> Workspace::defaults()
{
    return {Workspace{QStringLiteral("Personal"), QStringLiteral("Aurora"),
                      QStringLiteral("\u2709\uFE0F"), std::nullopt}};
}

Workspace Workspace::allWorkspaces()
{
    return Workspace{QStringLiteral("All Workspaces"), QStringLiteral("Aurora"),
                     QString::fromUtf8("\U0001F310"), std::nullopt};
}

} // namespace tolvane
