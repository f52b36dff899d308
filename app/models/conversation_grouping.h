#pragma once

#include <QString>

#include <optional>

namespace tolvane {

// How the thread list groups messages into conversations (a stored preference, by name).
enum class ConversationGrouping {
    participants, // one conversation per set of other people
    subject,      // joined by reply references, and by equal subject among the same people
};

struct ConversationGroupingX
{
    static QString name(ConversationGrouping grouping)
    {
        return grouping == ConversationGrouping::subject ? QStringLiteral("subject")
                                                         : QStringLiteral("participants");
    }
    // The member whose name equals the text exactly; anything else gives participants.
    static ConversationGrouping fromStorage(const std::optional<QString> &text)
    {
        if (text && *text == u"subject")
            return ConversationGrouping::subject;
        return ConversationGrouping::participants;
    }
};

} // namespace tolvane
