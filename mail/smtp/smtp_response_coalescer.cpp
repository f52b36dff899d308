/*
 * Groups SMTP lines read from the socket into complete replies, keeping one open reply and its
 * code between calls to add.
 */
#include "mail/smtp/smtp_response_coalescer.h"

namespace mail {

namespace {

bool isThreeDigits(QStringView code)
{
    return code.size() == 3 && code[0].isDigit() && code[1].isDigit() && code[2].isDigit() &&
           code[0].unicode() < 128 && code[1].unicode() < 128 && code[2].unicode() < 128;
}

} // namespace

QList<QStringList> SmtpMultilineResponseCoalescer::add(const QStringList &lines)
{
    QList<QStringList> replies;
    if (_overflowed)
        return replies;
    for (const QString &line : lines) {
        const std::optional<QString> code =
            line.size() >= 3 ? std::optional<QString>(line.first(3)) : std::nullopt;
        // No fourth character counts as no separator at all.
        const bool continues = line.size() >= 4 && line.at(3) == u'-';
        // While a reply is open, every line joins it, even one without a code. A line with another
        // code or without a dash closes it, so "250-A", "250-B", "250 C" make one reply.
        if (!_pendingLines.isEmpty()) {
            // The check runs before appending, so a reply holds at most _maxLines lines; one more
            // line drops the reply and stops all reading until clear().
            if (_pendingLines.size() >= _maxLines) {
                clear();
                _overflowed = true;
                return replies;
            }
            _pendingLines << line;
            if (code != _pendingCode || !continues) {
                replies << std::exchange(_pendingLines, {});
                _pendingCode.reset();
            }
            continue;
        }
        if (code && isThreeDigits(*code) && continues) {
            _pendingLines << line;
            _pendingCode = code;
        } else {
            replies << QStringList{line};
        }
    }
    return replies;
}

void SmtpMultilineResponseCoalescer::clear()
{
    _overflowed = false;
    _pendingLines.clear();
    _pendingCode.reset();
}

} // namespace mail
