#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace tolvane {

// A named group of accounts. No account list means "not yet assigned" (the store then gives it
// every account but the demo account); an empty list means the workspace shows no account.
struct Workspace
{
    QString name;
    QString themeKey; // the label of a WorkspaceTheme, matched regardless of case
    std::optional<QString> emoji;
    std::optional<QStringList> accountIds;

    nlohmann::ordered_json toJson() const;
    // Throws JsonError (or RecordFormatError) when the object does not have the stored shape.
    static Workspace fromJson(const nlohmann::ordered_json &object);

    static QByteArray encodeList(const std::vector<Workspace> &workspaces);
    static std::vector<Workspace> decodeList(const QByteArray &text);

    // "Personal" / "Aurora" / "✉️", no account list.
    static std::vector<Workspace> defaults();
    // The store's pseudo-workspace for all accounts: "All Workspaces" / "Aurora" / "🌐".
    static Workspace allWorkspaces();

    bool operator==(const Workspace &) const = default;
};

} // namespace tolvane
