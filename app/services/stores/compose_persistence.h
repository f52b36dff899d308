#pragma once

#include "base/json.h"
#include "base/time.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tolvane {

// Stored by name, in this order.
enum class OutgoingState { waiting, sending, failed };

QString outgoingStateName(OutgoingState state);

// One draft the composer saved.
struct SavedDraft
{
    QString id;        // never empty
    QString accountId; // never empty
    QString to;
    QString cc;
    QString bcc;
    QString subject;
    QString body;
    QStringList attachmentPaths;
    Instant updatedAt;

    // No address line, subject or body text (blanks do not count) and no attachment.
    bool isEmpty() const;

    Json toJson() const;
    // None for anything that is not a draft object; never throws.
    static std::optional<SavedDraft> tryFromJson(const Json &value);

    friend bool operator==(const SavedDraft &, const SavedDraft &) = default;
};

// One message waiting in the outbox.
struct QueuedOutgoingMessage
{
    QString id;        // never empty
    QString accountId; // never empty
    QString rawMime;   // the complete message as MIME text, never empty
    QString fromEmail; // empty when stored without one
    Instant createdAt;
    Instant sendAt;
    OutgoingState state = OutgoingState::waiting;
    std::optional<QString> lastError;

    // A copy in another state. `lastError` is the given one: a copy made without one carries no
    // error, and `clearError` drops it in any case.
    QueuedOutgoingMessage copyWith(OutgoingState newState, std::optional<Instant> newSendAt = {},
                                   std::optional<QString> newLastError = {},
                                   bool clearError = false) const;

    Json toJson() const;
    // None for anything that is not an outbox object; "sending" reads as waiting (an entry that
    // was being sent when the program stopped is due again). Never throws.
    static std::optional<QueuedOutgoingMessage> tryFromJson(const Json &value);

    friend bool operator==(const QueuedOutgoingMessage &, const QueuedOutgoingMessage &) = default;
};

struct ComposeSnapshot
{
    std::vector<SavedDraft> drafts;            // newest updatedAt first
    std::vector<QueuedOutgoingMessage> outbox; // earliest sendAt first
};

// "2024-05-01T09:30:00.000Z": milliseconds always, microseconds only when not zero.
QString composeTimeText(Instant time);

// Drafts and outbox in one JSON file, "<support>/tolvane-compose-v1.json". The store owns the
// lists; it loads them once at start-up and hands the complete lists to `save` after every
// change. Saves run one after another in call order; each replaces the file atomically.
//
// A file this version cannot read (not JSON, another version) loads as empty and is moved aside
// under a time-stamped name before the next save replaces it, so nothing is lost unseen.
class ComposePersistence
{
public:
    ComposePersistence();
    explicit ComposePersistence(QString filePath);
    ~ComposePersistence();
    ComposePersistence(const ComposePersistence &) = delete;
    ComposePersistence &operator=(const ComposePersistence &) = delete;

    static QString defaultFilePath();
    const QString &filePath() const { return _filePath; }

    // Never fails.
    QCoro::Task<ComposeSnapshot> load();
    // Completes once this save has replaced the file, or with the error that stopped it.
    QCoro::Task<void> save(std::vector<SavedDraft> drafts,
                           std::vector<QueuedOutgoingMessage> outbox);

    struct Shared;

private:
    QString _filePath;
    std::shared_ptr<Shared> _shared;
};

} // namespace tolvane
