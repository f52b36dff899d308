/*
 * Builds SELECT and turns its responses into a SelectResult. readSelect() walks the untagged
 * responses (counts, FLAGS, and response codes carried on untagged OK) and finally the tagged
 * code, each code going through readCode().
 */
#include "mail/imap/commands/select.h"

namespace mail::imap {

namespace {

QByteArrayList atoms(const std::vector<Value> &values)
{
    QByteArrayList out;
    for (const Value &v : values)
        out.append(v.text);
    return out;
}

void readCode(const ResponseCode &code, SelectResult &state)
{
    // One response code sets at most one field; 32-bit values that do not fit are ignored, and
    // NOMODSEQ drops any HIGHESTMODSEQ seen earlier since the mailbox keeps no mod-sequences.
    if (auto n = code.number("UIDVALIDITY"); n && *n <= 0xffffffffu)
        state.uidValidity = quint32(*n);
    else if (auto n = code.number("UIDNEXT"); n && *n <= 0xffffffffu)
        state.uidNext = quint32(*n);
    else if (auto n = code.number("HIGHESTMODSEQ"))
        state.highestModSequence = *n;
    else if (auto n = code.number("UNSEEN"); n && *n <= 0xffffffffu)
        state.firstUnseen = quint32(*n);
    else if (code.is("NOMODSEQ"))
        state.highestModSequence.reset();
    else if (code.is("PERMANENTFLAGS") && !code.arguments.empty())
        state.permanentFlags = atoms(code.arguments.front().items);
    else if (code.is("READ-ONLY"))
        state.readOnly = true;
}

} // namespace

SelectResult readSelect(const CommandResult &result)
{
    SelectResult state;
    for (const Response &r : result.untagged) {
        if (r.number && r.name == "EXISTS")
            state.exists = *r.number;
        else if (r.number && r.name == "RECENT")
            state.recent = *r.number;
        else if (r.name == "FLAGS" && !r.data.empty())
            state.flags = atoms(r.data.front().items);
        else if (r.status == Status::Ok)
            readCode(r.code, state);
    }
    // The tagged OK is read last because it may carry codes such as READ-ONLY.
    readCode(result.tagged.code, state);
    return state;
}

QCoro::Task<SelectResult> select(Connection &connection, const QByteArray &encodedPath,
                                 bool condstore)
{
    Command command("SELECT");
    command.string(encodedPath);
    if (condstore)
        command.arg("(CONDSTORE)");
    const CommandResult result = co_await connection.execute(std::move(command));
    co_return readSelect(result);
}

} // namespace mail::imap
