/*
 * Wraps nlohmann ordered JSON in typed readers that report failures as JsonError. Every optional
 * reader goes through member, which rejects a non-object. It then goes through valueOf, which
 * turns absent and null into none, and throws naming the key and the type it found when the type
 * is wrong. The required readers add a missing-member error on top of the optional ones. Parsing
 * and dumping wrap the library so that its exceptions come out as JsonError with the library
 * prefix removed.
 */
#include "base/json.h"

#include <limits>

namespace tolvane {

namespace {

// The view is not null-terminated, so its size is passed explicitly.
QString keyText(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Both integer storage kinds read as "an integer", matching the rule that only integer versus real
// matters; binary and any other kinds fall to the default.
const char *typeName(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    case Json::value_t::number_float:
        return "a real number";
    default:
        return "an unknown value";
    }
}

// Marked noreturn so that readers such as integerOf and the required readers may end on a call to
// it without a return.
[[noreturn]] void wrongType(std::string_view key, const char *expected, const Json &found)
{
    throw JsonError(QStringLiteral("JSON member \"%1\" should be %2, not %3.")
                        .arg(keyText(key), QString::fromLatin1(expected),
                             QString::fromLatin1(typeName(found))));
}

// The member when it holds a value; none when absent or null.
const Json *valueOf(const Json &object, std::string_view key)
{
    const Json *found = member(object, key);
    return found && !found->is_null() ? found : nullptr;
}

std::int64_t integerOf(std::string_view key, const Json &value)
{
    // The library counts unsigned values as integers too, so they are excluded here and
    // range-checked below: 9223372036854775807 passes, while 9223372036854775808 is reported as
    // too large.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::int64_t(number);
        throw JsonError(QStringLiteral("JSON member \"%1\" is too large.").arg(keyText(key)));
    }
    wrongType(key, "an integer", value);
}

[[noreturn]] void missing(std::string_view key)
{
    throw JsonError(QStringLiteral("JSON member \"%1\" is missing.").arg(keyText(key)));
}

} // namespace

Json toJson(const QString &text)
{
    return Json(text.toStdString());
}

QString toQString(const Json &value)
{
    if (!value.is_string())
        throw JsonError(QStringLiteral("A JSON string was expected, not %1.")
                            .arg(QString::fromLatin1(typeName(value))));
    const auto &text = value.get_ref<const std::string &>();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

namespace {
// The library's messages start with "[json.exception.parse_error.101] ": the rest says it all.
QString withoutLibraryPrefix(const char *what)
{
    QString detail = QString::fromUtf8(what);
    const qsizetype bracket = detail.indexOf(QLatin1String("] "));
    // A text without a leading '[' or without a later "] " is kept whole.
    if (detail.startsWith(QLatin1Char('[')) && bracket > 0)
        detail = detail.mid(bracket + 2);
    return detail;
}
} // namespace

Json parseJson(const QByteArray &bytes)
{
    try {
        return Json::parse(bytes.cbegin(), bytes.cend());
    } catch (const Json::parse_error &e) {
        // e.byte is the library's position of the failure, so the message points at the byte where
        // reading stopped.
        throw JsonError(QStringLiteral("Invalid JSON at byte %1: %2")
                            .arg(e.byte)
                            .arg(withoutLibraryPrefix(e.what())));
    } catch (const Json::exception &e) {
        // Well-formed text the library still refuses, such as a number beyond a double (1e999).
        throw JsonError(QStringLiteral("Invalid JSON: %1").arg(withoutLibraryPrefix(e.what())));
    }
}

QByteArray dumpJson(const Json &value)
{
    // No indentation gives compact text, ensure_ascii off keeps non-ASCII characters as UTF-8, and
    // the replace handler substitutes invalid UTF-8 instead of throwing.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        throw JsonError(QStringLiteral("A JSON object was expected, not %1.")
                            .arg(QString::fromLatin1(typeName(object))));
    const auto found = object.find(key);
    // The pointer refers into `object` and may not survive later changes to that object.
    return found == object.end() ? nullptr : &*found;
}

JsonPresence presence(const Json &object, std::string_view key)
{
    const Json *found = member(object, key);
    if (!found)
        return JsonPresence::Absent;
    // member already threw for a non-object, so presence gives the same error.
    return found->is_null() ? JsonPresence::Null : JsonPresence::Present;
}

std::optional<QString> optionalString(const Json &object, std::string_view key)
{
    const Json *value = valueOf(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(key, "a string", *value);
    return toQString(*value);
}

std::optional<bool> optionalBool(const Json &object, std::string_view key)
{
    const Json *value = valueOf(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        wrongType(key, "a boolean", *value);
    return value->get<bool>();
}

std::optional<std::int64_t> optionalInt(const Json &object, std::string_view key)
{
    const Json *value = valueOf(object, key);
    if (!value)
        return std::nullopt;
    return integerOf(key, *value);
}

std::optional<double> optionalNumber(const Json &object, std::string_view key)
{
    const Json *value = valueOf(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        wrongType(key, "a number", *value);
    // Any integer converts to double here, so an integer member is accepted as well as a real.
    return value->get<double>();
}

std::optional<QStringList> optionalStringList(const Json &object, std::string_view key)
{
    const Json *value = optionalArray(object, key);
    if (!value)
        return std::nullopt;
    QStringList result;
    result.reserve(qsizetype(value->size()));
    for (const Json &element : *value) {
        // One non-string element rejects the whole list; no partial result is returned.
        if (!element.is_string())
            throw JsonError(QStringLiteral("JSON member \"%1\" should hold only strings, not %2.")
                                .arg(keyText(key), QString::fromLatin1(typeName(element))));
        result.append(toQString(element));
    }
    return result;
}

const Json *optionalObject(const Json &object, std::string_view key)
{
    const Json *value = valueOf(object, key);
    // Absent or null gives nullptr; a present member of another type throws.
    if (value && !value->is_object())
        wrongType(key, "an object", *value);
    return value;
}

const Json *optionalArray(const Json &object, std::string_view key)
{
    const Json *value = valueOf(object, key);
    if (value && !value->is_array())
        wrongType(key, "an array", *value);
    return value;
}

QString requiredString(const Json &object, std::string_view key)
{
    if (auto value = optionalString(object, key))
        return *value;
    // missing never returns, so no value is needed after it.
    missing(key);
}

std::int64_t requiredInt(const Json &object, std::string_view key)
{
    if (auto value = optionalInt(object, key))
        return *value;
    missing(key);
}

} // namespace tolvane
