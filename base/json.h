#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane {

// Stored documents keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

// A document that is not JSON, or a value of the wrong type where a reader expected another.
class JsonError : public Error
{
public:
    using Error::Error;
};

// QString <-> JSON string (UTF-8 inside).
Json toJson(const QString &text);
QString toQString(const Json &value); // throws JsonError unless `value` is a string

// Parses a whole document; throws JsonError naming the byte where it went wrong.
Json parseJson(const QByteArray &bytes);
// Compact UTF-8 text; never throws (invalid UTF-8 inside strings is replaced).
QByteArray dumpJson(const Json &value);

// Readers of one member of an object. They tell "absent", "null" and "wrong type" apart:
// `presence` says which of the first two applies; the optional readers give none for an absent
// or null member and throw JsonError for any other type. They also throw when `object` is not
// an object. Integers and reals are kept apart: 1.0 is a real, never an integer.
enum class JsonPresence { Absent, Null, Present };
JsonPresence presence(const Json &object, std::string_view key);

// The member, or nullptr when absent (null is a present member).
const Json *member(const Json &object, std::string_view key);

std::optional<QString> optionalString(const Json &object, std::string_view key);
std::optional<bool> optionalBool(const Json &object, std::string_view key);
// Integers only (within int64); a real such as 1.0 or 2.5 is a type error.
std::optional<std::int64_t> optionalInt(const Json &object, std::string_view key);
// Any number, integer or real, as a double.
std::optional<double> optionalNumber(const Json &object, std::string_view key);
// An array whose elements are all strings.
std::optional<QStringList> optionalStringList(const Json &object, std::string_view key);

// The object or array itself, or nullptr when absent or null.
const Json *optionalObject(const Json &object, std::string_view key);
const Json *optionalArray(const Json &object, std::string_view key);

// As above, but absent or null is an error as well.
QString requiredString(const Json &object, std::string_view key);
std::int64_t requiredInt(const Json &object, std::string_view key);

} // namespace tolvane
