#include "app/services/notifications/mail_notification_target.h"

#include "base/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane {

namespace {

struct NotATarget
{
};

// Whether a JSON number token is too large for a double; one too close to zero is not: the
// parser reads that as zero. Decided on the decimal exponent because out-of-range does not say
// which way.
bool overflowsDouble(const QByteArray &number)
{
    double value = 0;
    const char *end = number.constData() + number.size();
    if (std::from_chars(number.constData(), end, value).ec != std::errc::result_out_of_range)
        return false;
    const char *p = number.constData();
    if (*p == '-')
        ++p;
    while (p < end && *p == '0')
        ++p;
    long long magnitude = 0;
    while (p < end && std::isdigit(uchar(*p))) {
        ++magnitude;
        ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        for (; p < end && std::isdigit(uchar(*p)); ++p) {
            if (magnitude > 0 || *p != '0')
                break;
            --magnitude; // a leading zero of the fraction
        }
        while (p < end && std::isdigit(uchar(*p)))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        long long exponent = 0;
        const char *digits = p + 1 + (p[1] == '+');
        if (std::from_chars(digits, end, exponent).ec == std::errc::result_out_of_range)
            exponent = *digits == '-' ? -(1LL << 40) : (1LL << 40);
        magnitude += exponent;
    }
    return magnitude > 0;
}

// The text with every number that does not fit a double replaced by the largest one of its
// sign, so that the document still parses and such a number reads as merely huge.
QByteArray withOverflowsCapped(const QByteArray &text)
{
    QByteArray result;
    result.reserve(text.size());
    bool inString = false;
    for (qsizetype i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            result += c;
            if (c == '\\' && i + 1 < text.size())
                result += text[++i];
            else if (c == '"')
                inString = false;
            ++i;
        } else if (c == '"') {
            inString = true;
            result += c;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            qsizetype end = i + 1;
            while (end < text.size() &&
                   (std::isdigit(uchar(text[end])) || text[end] == '.' || text[end] == 'e' ||
                    text[end] == 'E' || text[end] == '+' || text[end] == '-'))
                ++end;
            const QByteArray number = text.mid(i, end - i);
            if (overflowsDouble(number))
                result += c == '-' ? "-1e308" : "1e308";
            else
                result += number;
            i = end;
        } else {
            result += c;
            ++i;
        }
    }
    return result;
}

// None when the text is not JSON.
std::optional<Json> parsePayload(const QByteArray &text)
{
    try {
        return Json::parse(text.cbegin(), text.cend());
    } catch (const Json::parse_error &) {
        return std::nullopt;
    } catch (const Json::out_of_range &) {
        // Well-formed, but with a number beyond a double (the parser refuses those).
    }
    try {
        const QByteArray capped = withOverflowsCapped(text);
        return Json::parse(capped.cbegin(), capped.cend());
    } catch (const Json::exception &) {
        return std::nullopt;
    }
}

// The "uid" member as the payload gives it; NotATarget when it is present but not a number.
std::optional<std::int64_t> readUid(const Json &object)
{
    const Json *value = member(object, "uid");
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto uid = value->get<std::uint64_t>();
        if (uid > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(uid);
    }
    if (value->is_number_float()) {
        // Converting a value outside the target range is undefined, so such a uid is absent.
        const double truncated = std::trunc(value->get<double>());
        constexpr double limit = 9223372036854775808.0; // 2^63
        if (!std::isfinite(truncated) || truncated >= limit || truncated < -limit)
            return std::nullopt;
        return std::int64_t(truncated);
    }
    throw NotATarget{};
}

std::optional<QString> readMessageId(const Json &object)
{
    const Json *value = member(object, "messageId");
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw NotATarget{};
    return toQString(*value);
}

} // namespace

QString MailNotificationTarget::encode() const
{
    Json object = Json::object();
    object["v"] = 1;
    object["accountId"] = toJson(accountId);
    if (messageId)
        object["messageId"] = toJson(*messageId);
    if (uid)
        object["uid"] = *uid;
    return QString::fromUtf8(dumpJson(object));
}

std::optional<MailNotificationTarget>
MailNotificationTarget::decode(const std::optional<QString> &payload)
{
    if (!payload || payload->isEmpty())
        return std::nullopt;
    const MailNotificationTarget bare{*payload, std::nullopt, std::nullopt};
    const std::optional<Json> parsed = parsePayload(payload->toUtf8());
    if (!parsed)
        return bare;
    const Json &value = *parsed;
    if (!value.is_object())
        return std::nullopt;
    const Json *accountId = member(value, "accountId");
    if (!accountId || !accountId->is_string())
        return std::nullopt;
    try {
        return MailNotificationTarget{toQString(*accountId), readMessageId(value), readUid(value)};
    } catch (const NotATarget &) {
        return bare;
    }
}

} // namespace tolvane
