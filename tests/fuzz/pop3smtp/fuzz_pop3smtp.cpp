// Feeds arbitrary server bytes through line splitting, the POP3 answer reader (with CAPA, LIST
// and UIDL reading) and the SMTP reply coalescer (with EHLO capability reading), and checks the
// bounds they promise. Built with libFuzzer under clang; otherwise a driver that replays the files
// given on the command line (or every file of the directories given).
#include "mail/net/line_splitter.h"
#include "mail/pop3/pop3_reply.h"
#include "mail/smtp/smtp_reply.h"
#include "mail/smtp/smtp_response_coalescer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace mail;

namespace {

// A broken promise is a finding, as much as a crash.
void check(bool holds)
{
    if (!holds)
        std::abort();
}

constexpr qsizetype lineLimit = 200;
constexpr qint64 answerLimit = 1000;
constexpr qsizetype replyLines = 8;

QList<QByteArray> splitLines(const QByteArray &bytes, qsizetype cut)
{
    net::LineSplitter splitter(lineLimit);
    QList<QByteArray> lines;
    if (splitter.feed(QByteArrayView(bytes).first(cut), lines))
        splitter.feed(QByteArrayView(bytes).sliced(cut), lines);
    for (const QByteArray &line : lines)
        check(line.size() <= lineLimit && !line.contains('\n'));
    return lines;
}

void readPop3(const QList<QByteArray> &lines, bool multilineFirst)
{
    qsizetype at = 0;
    bool multiline = multilineFirst;
    while (at < lines.size()) {
        pop3::ReplyReader reader(multiline, answerLimit, true);
        while (at < lines.size() && reader.feed(lines.at(at)) == pop3::ReplyReader::State::reading)
            ++at;
        ++at;
        const pop3::Reply &reply = reader.reply();
        check(reply.data.size() <= answerLimit);
        if (reader.state() != pop3::ReplyReader::State::done)
            continue;
        check(reply.data.isEmpty() || reply.data.endsWith("\r\n"));
        check(!reply.continuation || reply.ok);
        const pop3::Capabilities caps = pop3::parseCapabilities(reply.data);
        check(caps.sasl.isEmpty() || caps.names.contains(QStringLiteral("SASL")));
        for (const auto &[number, value] : pop3::numberedLines(reply.data)) {
            check(number >= 1);
            (void)value.split(' ').value(0).toLongLong();
        }
        multiline = !multiline;
    }
}

void readSmtp(const QList<QByteArray> &lines, qsizetype cut)
{
    QStringList texts;
    for (const QByteArray &line : lines)
        texts << QString::fromUtf8(line);
    SmtpMultilineResponseCoalescer coalescer(replyLines);
    cut = std::min(cut, texts.size());
    QList<QStringList> replies = coalescer.add(texts.first(cut));
    replies << coalescer.add(texts.sliced(cut));
    for (const QStringList &lines : replies) {
        check(!lines.isEmpty() && lines.size() <= replyLines);
        const SmtpReply reply = SmtpReply::fromLines(lines);
        check(reply.code == 0 || (reply.code >= 100 && reply.code <= 999) ||
              lines.constLast().startsWith(u'0'));
        (void)reply.text();
        const SmtpCapabilities caps = SmtpCapabilities::fromEhlo(reply);
        for (const QString &mechanism : caps.authMechanisms())
            check(caps.offersAuth(mechanism) && caps.has(QStringLiteral("AUTH")));
        (void)caps.parameters(QStringLiteral("SIZE")).toLongLong();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // Split in two at a point taken from the input, to exercise reads that end anywhere.
    const qsizetype cut = size ? qsizetype(data[0]) % qsizetype(size) : 0;
    const QList<QByteArray> lines = splitLines(bytes, cut);
    readPop3(lines, size && (data[0] & 1));
    readSmtp(lines, cut);
    return 0;
}
