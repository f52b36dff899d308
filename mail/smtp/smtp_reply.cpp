/*
 * Turns received SMTP lines into SmtpReply values and reads what an EHLO reply announces.
 * fromLines takes the code of the last line through codeOf, texts strips that code from each line,
 * text puts the code before the joined texts, and fromEhlo walks texts() from the second line on,
 * filling the keyword map and the AUTH mechanism list.
 */
#include "mail/smtp/smtp_reply.h"

namespace mail {

namespace {

// The value of the first three characters when all are ASCII digits, else 0: "550 5.1.1" gives
// 550, while "55x" and "25" give 0.
int codeOf(const QString &line)
{
    if (line.size() < 3)
        return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        const QChar c = line.at(i);
        if (c < u'0' || c > u'9')
            return 0;
        code = code * 10 + (c.unicode() - u'0');
    }
    return code;
}

} // namespace

SmtpReply SmtpReply::fromLines(QStringList lines)
{
    SmtpReply reply;
    if (!lines.isEmpty())
        reply.code = codeOf(lines.constLast());
    reply.lines = std::move(lines);
    return reply;
}

QStringList SmtpReply::texts() const
{
    QStringList out;
    // Drops the code and the one separator after it, dash or blank: "250-SIZE 1000" gives "SIZE
    // 1000". A line without a code stays whole.
    for (const QString &line : lines)
        out << (codeOf(line) != 0 ? line.mid(4) : line);
    return out;
}

QString SmtpReply::text() const
{
    QStringList parts;
    // A reply whose last line has no code starts directly with its text.
    if (code != 0)
        parts << QString::number(code);
    for (const QString &t : texts())
        if (!t.trimmed().isEmpty())
            parts << t.trimmed();
    return parts.join(u' ');
}

SmtpCapabilities SmtpCapabilities::fromEhlo(const SmtpReply &reply)
{
    SmtpCapabilities caps;
    const QStringList texts = reply.texts();
    // The first line is the server's greeting to us; extensions follow, one per line.
    for (qsizetype i = 1; i < texts.size(); ++i) {
        const QString line = texts.at(i).trimmed();
        if (line.isEmpty())
            continue;
        qsizetype split = line.indexOf(u' ');
        const qsizetype equals = line.indexOf(u'=');
        // An "=" before the first blank also ends the keyword, so "AUTH=PLAIN LOGIN" gives AUTH
        // with "PLAIN LOGIN", the same as "AUTH PLAIN LOGIN".
        if (equals > 0 && (split < 0 || equals < split))
            split = equals;
        const QString keyword = (split < 0 ? line : line.first(split)).toUpper();
        const QString params = split < 0 ? QString() : line.mid(split + 1).trimmed();
        // When a keyword comes twice, its first parameters stay, but the mechanisms of every AUTH
        // line are merged below, each once.
        if (!caps._keywords.contains(keyword))
            caps._keywords.insert(keyword, params);
        if (keyword == u"AUTH") {
            for (const QString &m : params.split(u' ', Qt::SkipEmptyParts))
                if (!caps._mechanisms.contains(m.toUpper()))
                    caps._mechanisms << m.toUpper();
        }
    }
    return caps;
}

} // namespace mail
