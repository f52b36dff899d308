/*
 * Checks the JSON helpers the stores build on: typed readers for one member of an object, the
 * absent, null or present check, parse error texts and dumping. readWith gives every reader the
 * same textual result ("value:…", "none" or "error"), so a single data table can drive all readers
 * against one shared document. The readers test also checks each member's presence on its own,
 * apart from the reader. The last tests check that a dump and parse round trip keeps key order,
 * integer versus real and non-ASCII text, and that dumping bad UTF-8 still yields bytes.
 */
#include "base/json.h"

#include <QTest>

using namespace tolvane;

namespace {

// 310000 and 310000.0 test integer versus real. "huge" is larger than any signed 64-bit value, and
// "mixed" is a list that is not all strings.
const QByteArray document = R"({"text":"Zürich 😀","none":null,"int":310000,"real":310000.0,
"half":2.5,"yes":true,"list":["a","b"],"mixed":["a",1],"object":{"k":1},
"huge":18446744073709551615,"negative":-3})";

// Runs one reader on one member and says what came back: "absent/null", "value:<text>" or
// "error".
QString readWith(const QString &reader, const Json &object, const std::string &key)
{
    // Only JsonError is turned into "error"; any other exception leaves readWith and fails the
    // test.
    try {
        if (reader == QLatin1String("string")) {
            const auto v = optionalString(object, key);
            return v ? QStringLiteral("value:") + *v : QStringLiteral("none");
        }
        if (reader == QLatin1String("int")) {
            const auto v = optionalInt(object, key);
            // A row whose reader name matches no branch falls through to "unknown reader", which
            // no expected value equals.
            return v ? QStringLiteral("value:%1").arg(*v) : QStringLiteral("none");
        }
        if (reader == QLatin1String("number")) {
            const auto v = optionalNumber(object, key);
            // %1 prints the double 310000.0 as "310000", so the real and the integer members give
            // the same text.
            return v ? QStringLiteral("value:%1").arg(*v) : QStringLiteral("none");
        }
        if (reader == QLatin1String("bool")) {
            const auto v = optionalBool(object, key);
            // %1 prints a bool as a number, so true becomes "value:1".
            return v ? QStringLiteral("value:%1").arg(*v) : QStringLiteral("none");
        }
        if (reader == QLatin1String("list")) {
            const auto v = optionalStringList(object, key);
            return v ? QStringLiteral("value:") + v->join(QLatin1Char(','))
                     : QStringLiteral("none");
        }
        if (reader == QLatin1String("object"))
            return optionalObject(object, key) ? QStringLiteral("value:object")
                                               : QStringLiteral("none");
        if (reader == QLatin1String("required string"))
            return QStringLiteral("value:") + requiredString(object, key);
        if (reader == QLatin1String("required int"))
            return QStringLiteral("value:%1").arg(requiredInt(object, key));
    } catch (const JsonError &) {
        return QStringLiteral("error");
    }
    return QStringLiteral("unknown reader");
}

} // namespace

class TestJson : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readers_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("presence");
        QTest::addColumn<QString>("expected");
        auto row = [](const char *reader, const char *key, const char *presence,
                      const QString &expected) {
            // The row name joins the reader and the key, for example "int real", so a failing row
            // shows both.
            QTest::addRow("%s %s", reader, key)
                << QString::fromLatin1(reader) << QString::fromLatin1(key)
                << QString::fromLatin1(presence) << expected;
        };
        row("string", "text", "present", QStringLiteral("value:Zürich 😀"));
        row("string", "missing", "absent", QStringLiteral("none"));
        row("string", "none", "null", QStringLiteral("none"));
        row("string", "int", "present", QStringLiteral("error"));
        row("string", "list", "present", QStringLiteral("error"));
        row("int", "int", "present", QStringLiteral("value:310000"));
        row("int", "negative", "present", QStringLiteral("value:-3"));
        row("int", "real", "present", QStringLiteral("error")); // 310000.0 is not an integer
        row("int", "half", "present", QStringLiteral("error"));
        row("int", "text", "present", QStringLiteral("error"));
        row("int", "yes", "present", QStringLiteral("error"));
        // A value past the signed 64-bit range is an error, not a wrapped or clamped number.
        row("int", "huge", "present", QStringLiteral("error"));
        row("int", "none", "null", QStringLiteral("none"));
        row("number", "real", "present", QStringLiteral("value:310000"));
        row("number", "int", "present", QStringLiteral("value:310000"));
        row("number", "half", "present", QStringLiteral("value:2.5"));
        row("number", "text", "present", QStringLiteral("error"));
        row("bool", "yes", "present", QStringLiteral("value:1"));
        row("bool", "int", "present", QStringLiteral("error"));
        row("list", "list", "present", QStringLiteral("value:a,b"));
        row("list", "mixed", "present", QStringLiteral("error"));
        row("list", "text", "present", QStringLiteral("error"));
        row("object", "object", "present", QStringLiteral("value:object"));
        row("object", "list", "present", QStringLiteral("error"));
        row("object", "none", "null", QStringLiteral("none"));
        row("required string", "text", "present", QStringLiteral("value:Zürich 😀"));
        row("required string", "missing", "absent", QStringLiteral("error"));
        row("required string", "none", "null", QStringLiteral("error"));
        row("required int", "int", "present", QStringLiteral("value:310000"));
        row("required int", "missing", "absent", QStringLiteral("error"));
    }
    void readers()
    {
        QFETCH(QString, reader);
        QFETCH(QString, key);
        QFETCH(QString, presence);
        QFETCH(QString, expected);
        const Json object = parseJson(document);
        const std::string name = key.toStdString();
        QCOMPARE(readWith(reader, object, name), expected);
        // Presence is read apart from the reader, so a member can be present and still give
        // "error" for a wrong type.
        const JsonPresence found = tolvane::presence(object, name);
        QCOMPARE(found == JsonPresence::Absent ? QStringLiteral("absent")
                 : found == JsonPresence::Null ? QStringLiteral("null")
                                               : QStringLiteral("present"),
                 presence);
    }

    void readersNeedAnObject()
    {
        // Readers need an object: a list throws, and so does presence() on a null value.
        const Json list = Json::array({1});
        QVERIFY_THROWS_EXCEPTION(JsonError, optionalString(list, "a"));
        QVERIFY_THROWS_EXCEPTION(JsonError, presence(Json(), "a"));
    }

    void typeErrorNamesMember()
    {
        try {
            // The message names the member and both the expected and the found kind.
            optionalInt(parseJson(document), "real");
            QFAIL("no error");
        } catch (const JsonError &e) {
            QCOMPARE(
                e.message(),
                QStringLiteral("JSON member \"real\" should be an integer, not a real number."));
        }
    }

    void parseErrors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("start");
        // Offsets are 1-based bytes: an empty input fails at byte 1, "{\"a\":" is 5 bytes long and
        // fails at byte 6, and the x in "{} x" is byte 4.
        QTest::newRow("empty") << QByteArray() << QStringLiteral("Invalid JSON at byte 1: ");
        QTest::newRow("cut short")
            << QByteArray(R"({"a":)") << QStringLiteral("Invalid JSON at byte 6: ");
        QTest::newRow("trailing garbage")
            << QByteArray("{} x") << QStringLiteral("Invalid JSON at byte 4: ");
        QTest::newRow("invalid UTF-8")
            << QByteArray("\"\xff\"") << QStringLiteral("Invalid JSON at byte 2: ");
        // An overflowing number gets no byte position, only the "Invalid JSON: " prefix.
        QTest::newRow("number beyond a double")
            << QByteArray(R"({"uid":1e999})") << QStringLiteral("Invalid JSON: ");
    }
    void parseErrors()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, start);
        try {
            parseJson(bytes);
            QFAIL("parsed");
        } catch (const JsonError &e) {
            QVERIFY2(e.message().startsWith(start), qPrintable(e.message()));
            // The parser library's own exception id must not appear in the message shown to users.
            QVERIFY(!e.message().contains(QLatin1String("json.exception")));
        }
    }

    // Stored documents keep key order, ints versus reals and non-ASCII text across a round trip.
    void roundTrip()
    {
        Json object;
        object["version"] = 5;
        object["name"] = toJson(QStringLiteral("Åsa “😀”"));
        object["ratio"] = 1.0;
        object["absentLater"] = nullptr;
        object["alpha"] = Json::array({toJson(QStringLiteral("x"))});
        // The keys come back in insertion order, not sorted, and 1.0 keeps its decimal point so it
        // stays a real.
        const QByteArray bytes = dumpJson(object);
        QCOMPARE(
            bytes,
            QByteArray(
                R"({"version":5,"name":"Åsa “😀”","ratio":1.0,"absentLater":null,"alpha":["x"]})"));
        const Json back = parseJson(bytes);
        QVERIFY(back == object);
        QVERIFY(back["ratio"].is_number_float());
        QVERIFY(back["version"].is_number_integer());
        QCOMPARE(toQString(back["name"]), QStringLiteral("Åsa “😀”"));
        // toQString accepts only string values; the integer member throws JsonError.
        QVERIFY_THROWS_EXCEPTION(JsonError, toQString(back["version"]));
    }

    void dumpNeverThrows()
    {
        // Bad UTF-8 in a string is written as the replacement character's bytes instead of
        // throwing.
        const Json broken = std::string("a\xff");
        QCOMPARE(dumpJson(broken), QByteArray("\"a\xef\xbf\xbd\""));
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_base_json.moc"
