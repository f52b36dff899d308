// Feeds arbitrary server bytes through framing, response parsing and FETCH/ENVELOPE/
// BODYSTRUCTURE reading. Built with libFuzzer under clang; otherwise a driver that replays the
// files given on the command line (or every file of the directories given).
#include "mail/imap/parser/fetch_data.h"
#include "mail/imap/parser/mailbox_name.h"
#include "mail/imap/parser/response.h"
#include "mail/imap/parser/response_reader.h"

#include <cstddef>
#include <cstdint>

using namespace mail::imap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    ResponseReader reader;
    // Split in two at a point taken from the input, to exercise reads that end anywhere.
    const qsizetype cut = size ? qsizetype(data[0]) % qsizetype(size) : 0;
    try {
        reader.feed(bytes.left(cut));
        for (int pass = 0; pass < 2; ++pass) {
            while (auto raw = reader.next()) {
                try {
                    const Response r = parseResponse(*raw);
                    if (r.number && r.name == "FETCH" && !r.data.empty())
                        (void)parseFetch(*r.number, r.data.front());
                    if (r.name == "LIST" && r.data.size() >= 3)
                        (void)decodeMailboxName(r.data[2].text);
                } catch (const ParseError &) {
                }
            }
            reader.feed(bytes.mid(cut));
        }
    } catch (const ParseError &) {
    }
    return 0;
}
