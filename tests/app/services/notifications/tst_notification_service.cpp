// The notification payload codec, and the service over a recording backend: what it hands the
// platform, and how a click or an action comes back to the application.
#include "app/services/desktop_lifecycle_service.h"
#include "app/services/notifications/notification_service.h"
#include "base/errors.h"
#include "base/log.h"
#include "platform/notifications/recording_notification_backend.h"
#include "tests/support/run_task.h"

#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace tolvane;

using OptionalTarget = std::optional<MailNotificationTarget>;

namespace tolvane {
// QTest calls this through argument-dependent lookup when a QCOMPARE on targets fails, so a
// mismatch prints both targets in their encoded payload form rather than as opaque values.
char *toString(const MailNotificationTarget &target)
{
    return QTest::toString(target.encode());
}
// Found through the template argument for std::optional as well.
char *toString(const std::optional<MailNotificationTarget> &target)
{
    // An empty optional prints as "none"; qstrdup is used because QTest frees the returned string
    // with delete[], so a literal cannot be returned here.
    return target ? toString(*target) : qstrdup("none");
}
} // namespace tolvane
// These declarations let QTest::addColumn and QFETCH carry targets and optional targets in
// data-driven rows.
Q_DECLARE_METATYPE(OptionalTarget)
Q_DECLARE_METATYPE(MailNotificationTarget)

namespace {

// Builds a target whose message id and uid are absent unless given, which keeps the test rows
// short.
MailNotificationTarget target(QString accountId, std::optional<QString> messageId = std::nullopt,
                              std::optional<qint64> uid = std::nullopt)
{
    return {std::move(accountId), std::move(messageId), uid};
}

// A target holding only an account id equal to the whole payload text: this is the shape decode
// falls back to for text it does not treat as a well-formed payload object.
MailNotificationTarget bare(const char *payload)
{
    return target(QString::fromUtf8(payload));
}

// The millisecond 2026-01-01T00:00:00.000Z, well inside one 31-bit id cycle.
constexpr std::int64_t baseMs = 1767225600000;

} // namespace

// Each test function gets a fresh service, backend record, window and log capture from init(), and
// cleanup() undoes the global attachments, so no state carries from one test to the next.
class TestNotificationService : public QObject
{
    Q_OBJECT

    std::shared_ptr<RecordingNotificationBackend::Record> record;
    // Owned here so init() and cleanup() control exactly when it is built and destroyed.
    std::unique_ptr<NotificationService> service;
    // Attached to the lifecycle service so that a response can make it visible; tests check
    // isVisible to see that a response was handled.
    std::unique_ptr<QWidget> window;
    // Every log line written while a test runs, compared whole against the expected messages.
    QStringList logged;
    // The time the service's injected clock reports; tests move it to control which notification
    // ids are produced.
    std::int64_t clockMs = baseMs;

    // Feeds a user response into the recording backend as the platform would deliver it; QVERIFY
    // here returns only from this helper, so a refused response fails the test but the caller
    // keeps running.
    void respond(const QString &action, const QString &payload)
    {
        QVERIFY(RecordingNotificationBackend::respond(*record, {action, payload}));
    }

    // Runs what was queued before this call: a zero timer queued now fires after them.
    static void drainQueuedCalls()
    {
        // The flag lives on this stack frame, which outlives the timer because QTRY_VERIFY below
        // waits until it has fired.
        bool reached = false;
        QTimer::singleShot(0, [&reached] { reached = true; });
        // QTRY_VERIFY spins the event loop until the flag is set or its timeout passes, so
        // everything queued earlier has run by then.
        QTRY_VERIFY(reached);
    }

private Q_SLOTS:
    void init()
    {
        // A new record per test keeps shown notifications, registration and failure switches from
        // leaking between tests.
        record = std::make_shared<RecordingNotificationBackend::Record>();
        clockMs = baseMs;
        // The clock lambda reads clockMs at each call, so changing the field between posts changes
        // the time the service sees.
        service = std::make_unique<NotificationService>(
            std::make_unique<RecordingNotificationBackend>(record),
            [this] { return fromMillisecondsSinceEpoch(clockMs); });
        window = std::make_unique<QWidget>();
        // The lifecycle service is a singleton; cleanup() detaches the window again so a later
        // test never sees a destroyed widget.
        DesktopLifecycleService::instance().attach(window.get());
        logged.clear();
        // Captures log output so tests can compare exact messages instead of only their count.
        setLogSink([this](const QString &line) { logged << line; });
    }

    void cleanup()
    {
        // The sink captures this, so it is cleared before the fixture's members are released.
        setLogSink({});
        DesktopLifecycleService::instance().attach(nullptr);
        // The service goes before the window it may have shown.
        service.reset();
        window.reset();
    }

    // --- the payload -------------------------------------------------------------------------

    void encode_data()
    {
        // The encoded form writes fields in a fixed order, v then accountId then messageId then
        // uid, and leaves out any field that is absent.
        QTest::addColumn<MailNotificationTarget>("given");
        QTest::addColumn<QString>("payload");
        QTest::newRow("account only") << target("a1") << R"({"v":1,"accountId":"a1"})";
        QTest::newRow("uid without message id")
            << target("a1", std::nullopt, 42) << R"({"v":1,"accountId":"a1","uid":42})";
        QTest::newRow("message id before uid")
            << target("a1", "<m@x>", 7)
            << R"({"v":1,"accountId":"a1","messageId":"<m@x>","uid":7})";
        QTest::newRow("quotes escaped")
            << target("a\"1", "é")
            << QString::fromUtf8("{\"v\":1,\"accountId\":\"a\\\"1\",\"messageId\":\"é\"}");
    }
    void encode()
    {
        QFETCH(MailNotificationTarget, given);
        QFETCH(QString, payload);
        // The exact text is checked, not only its meaning, since the payload is stored by the
        // platform and compared as a string.
        QCOMPARE(given.encode(), payload);
        // Decoding the encoded text must give back the same target, so each row is also a round
        // trip.
        QCOMPARE(MailNotificationTarget::decode(payload), OptionalTarget(given));
    }

    void decode_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<OptionalTarget>("expected");
        // Valid JSON that is not an object, or an object without a string accountId, decodes to no
        // target at all.
        QTest::newRow("empty") << QString() << OptionalTarget();
        QTest::newRow("array") << "[1,2]" << OptionalTarget();
        QTest::newRow("JSON text") << "\"a1\"" << OptionalTarget();
        QTest::newRow("JSON number") << "12345" << OptionalTarget();
        QTest::newRow("no account id") << R"({"v":1,"uid":3})" << OptionalTarget();
        QTest::newRow("null account id") << R"({"accountId":null})" << OptionalTarget();
        QTest::newRow("numeric account id") << R"({"accountId":5})" << OptionalTarget();
        // Text that is not JSON is kept whole as the account id, so "acc-1" becomes a target with
        // account id "acc-1" and nothing else.
        QTest::newRow("bare account id") << "acc-1" << OptionalTarget(bare("acc-1"));
        QTest::newRow("broken JSON")
            << "{\"accountId\":\"a1\"" << OptionalTarget(bare("{\"accountId\":\"a1\""));
        // A field of the wrong type rejects the object's structure, so the whole text falls back
        // to a bare account id, as broken JSON does.
        QTest::newRow("uid as text") << R"({"accountId":"a1","uid":"42"})"
                                     << OptionalTarget(bare(R"({"accountId":"a1","uid":"42"})"));
        QTest::newRow("uid as boolean") << R"({"accountId":"a1","uid":true})"
                                        << OptionalTarget(bare(R"({"accountId":"a1","uid":true})"));
        QTest::newRow("message id as number")
            << R"({"accountId":"a1","messageId":9})"
            << OptionalTarget(bare(R"({"accountId":"a1","messageId":9})"));
        // Null fields count as absent rather than as wrong types, so the object still decodes
        // normally.
        QTest::newRow("nulls are absent")
            << R"({"accountId":"a1","messageId":null,"uid":null})" << OptionalTarget(target("a1"));
        QTest::newRow("v ignored") << R"({"v":"x","accountId":"a1","uid":3})"
                                   << OptionalTarget(target("a1", std::nullopt, 3));
        // A fractional uid is truncated toward zero: 7.9 gives 7 and -7.9 gives -7.
        QTest::newRow("real uid truncated")
            << R"({"accountId":"a1","uid":7.9})" << OptionalTarget(target("a1", std::nullopt, 7));
        QTest::newRow("negative real uid")
            << R"({"accountId":"a1","uid":-7.9})" << OptionalTarget(target("a1", std::nullopt, -7));
        QTest::newRow("largest integer uid")
            << R"({"accountId":"a1","uid":9223372036854775807})"
            << OptionalTarget(target("a1", std::nullopt, std::numeric_limits<qint64>::max()));
        // Numbers no 64-bit integer holds: absent, never a wrapped or undefined value.
        QTest::newRow("uid past int64")
            << R"({"accountId":"a1","uid":9223372036854775808})" << OptionalTarget(target("a1"));
        QTest::newRow("uid past uint64") << R"({"accountId":"a1","uid":99999999999999999999999})"
                                         << OptionalTarget(target("a1"));
        // A number out of the 64-bit range leaves uid absent while the rest of the object still
        // decodes.
        QTest::newRow("huge real uid")
            << R"({"accountId":"a1","uid":-1.5e300})" << OptionalTarget(target("a1"));
        // Beyond a double: the JSON parser refuses these outright, yet the payload is JSON.
        QTest::newRow("uid beyond double") << R"({"accountId":"a1","messageId":"<m>","uid":1e999})"
                                           << OptionalTarget(target("a1", "<m>"));
        QTest::newRow("negative uid beyond double")
            << R"({"accountId":"a1","uid":-2.5E+400})" << OptionalTarget(target("a1"));
        // A value that underflows to zero keeps uid 0 rather than dropping it.
        QTest::newRow("tiny uid is zero") << R"({"accountId":"a1","uid":1e-999})"
                                          << OptionalTarget(target("a1", std::nullopt, 0));
        // Only numbers are treated as overflowing; the same characters inside a string are left as
        // they are, so the account id keeps "1e999" followed by a quote.
        QTest::newRow("overflow inside a text stays")
            << "{\"accountId\":\"1e999\\\"\",\"uid\":1e999}" << OptionalTarget(target("1e999\""));
        // An overflowing number in place of the account id is not a string account id, so no
        // target results.
        QTest::newRow("account id beyond double") << R"({"accountId":1e999})" << OptionalTarget();
    }
    void decode()
    {
        QFETCH(QString, payload);
        QFETCH(OptionalTarget, expected);
        QCOMPARE(MailNotificationTarget::decode(payload), expected);
    }

    // A missing payload decodes to no target rather than to an empty account id.
    void decodeNone() { QCOMPARE(MailNotificationTarget::decode(std::nullopt), OptionalTarget()); }

    // --- initialising ------------------------------------------------------------------------

    void initRegistersOnce()
    {
        // A successful init comes back from runTask as an empty optional, while a failed one gives
        // false, as the next test shows.
        QCOMPARE(runTask(service->init()), std::optional<bool>());
        QVERIFY(service->isInitialized());
        QVERIFY(record->registration);
        QCOMPARE(record->registration->applicationName, QStringLiteral("Tolvane"));
        QCOMPARE(record->registration->appUserModelId, QStringLiteral("Varo.Tolvane.Mail.1"));
        QCOMPARE(record->registration->activatorGuid,
                 QStringLiteral("{5607BBE4-6F5A-4FD5-B55C-0C27D5A4CDDB}"));
        // A second init does not register again: the backend's initialize count stays at 1.
        QCOMPARE(runTask(service->init(false)), std::optional<bool>());
        QCOMPARE(record->initializeCalls, 1);
        QCOMPARE(runTask(service->systemNotificationsEnabled()), std::optional<bool>());
    }

    void failedInitIsLoggedAndRetried()
    {
        // The recording backend fails initialize while this switch is set.
        record->failInitialize = true;
        QCOMPARE(runTask(service->init()), std::optional<bool>(false));
        // The failure reason is logged once, after the fixed prefix.
        QCOMPARE(logged, QStringList{QStringLiteral(
                             "zerra: notifications unavailable: The notification service is not "
                             "running.")});
        // After a failed init, showNewMail returns false and hands nothing to the backend.
        QVERIFY(!runTask(service->showNewMail({QStringLiteral("Ann"), {}, {}, target("a1")})));
        QVERIFY(record->shown.empty());

        record->failInitialize = false;
        // A failed init is not remembered as done, so calling init again tries the backend once
        // more, making two calls in all.
        QCOMPARE(runTask(service->init()), std::optional<bool>());
        QCOMPARE(record->initializeCalls, 2);
        QVERIFY(runTask(service->showNewMail({QStringLiteral("Ann"), {}, {}, target("a1")})));
    }

    void showBeforeInitPostsNothing()
    {
        // Without init, showNewMail reports false and posts nothing.
        QVERIFY(!runTask(service->showNewMail(
            {QStringLiteral("Ann"), QStringLiteral("Hi"), QStringLiteral("Text"), target("a1")})));
        QVERIFY(record->shown.empty());
    }

    // --- posting -----------------------------------------------------------------------------

    void showNewMail_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("preview");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        // 200 characters, longer than the 80 a title keeps.
        const QString longSender(200, u's');
        QTest::newRow("all three") << "Ann Lee"
                                   << "Lunch"
                                   << "See you at noon"
                                   << "Ann Lee"
                                   << "Lunch\nSee you at noon";
        // An empty sender, or one left empty once markup is removed, gives the title "New
        // message".
        QTest::newRow("no sender") << ""
                                   << "Lunch"
                                   << "Noon"
                                   << "New message"
                                   << "Lunch\nNoon";
        QTest::newRow("sender of markup only") << "<b></b>"
                                               << "Lunch"
                                               << "Noon"
                                               << "New message"
                                               << "Lunch\nNoon";
        // The body joins subject and preview with a newline and leaves out whichever is empty, so
        // with both empty the body is empty.
        QTest::newRow("no subject") << "Ann"
                                    << ""
                                    << "Noon"
                                    << "Ann"
                                    << "Noon";
        QTest::newRow("no preview") << "Ann"
                                    << "Lunch"
                                    << ""
                                    << "Ann"
                                    << "Lunch";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "New message"
                                 << "";
        // The sender is cut to 80 characters and an ellipsis is added, so 200 's' become 80 's'
        // plus "…".
        QTest::newRow("long sender cut")
            << longSender << "S"
            << "P" << QString(80, u's') + QStringLiteral("…") << "S\nP";
        // The subject is cut to 160 characters and the preview to 180, each with its own ellipsis,
        // before they are joined.
        QTest::newRow("long subject and preview cut")
            << "Ann" << QString(170, u'a') << QString(190, u'b') << "Ann"
            << QString(160, u'a') + QStringLiteral("…\n") + QString(180, u'b') +
                   QStringLiteral("…");
    }
    void showNewMail()
    {
        QFETCH(QString, sender);
        QFETCH(QString, subject);
        QFETCH(QString, preview);
        QFETCH(QString, title);
        QFETCH(QString, body);
        runTask(service->init());
        const MailNotificationTarget about = target("a1", "<m@x>", 42);
        QVERIFY(runTask(service->showNewMail({sender, subject, preview, about})));
        QCOMPARE(record->shown.size(), std::size_t(1));
        const DesktopNotification &shown = record->shown.front();
        QCOMPARE(shown.title, title);
        QCOMPARE(shown.body, body);
        QCOMPARE(shown.payload, about.encode());
        // The first id is the clock's milliseconds kept to the low 31 bits, so it fits a positive
        // int.
        QCOMPARE(shown.id, int(baseMs & 0x7fffffff));
    }

    void platformFailureReachesCaller()
    {
        runTask(service->init());
        record->failShow = true;
        // A backend failure while posting is thrown out of the task as Error rather than turned
        // into false.
        QVERIFY_THROWS_EXCEPTION(Error,
                                 runTask(service->showNewMail({"Ann", "S", "P", target("a")})));
    }

    // A burst of new mail is posted within one millisecond; equal ids would make each
    // notification replace the one before, so only the last message would be announced.
    void idsNeverRepeat_data()
    {
        // Each id is the clock masked to 31 bits unless that is not above the last id, in which
        // case it is the last id plus one.
        QTest::addColumn<QList<qint64>>("clock");
        QTest::addColumn<QList<int>>("ids");
        const int base = int(baseMs & 0x7fffffff);
        QTest::newRow("clock ticks")
            << QList<qint64>{baseMs, baseMs + 5} << QList<int>{base, base + 5};
        QTest::newRow("same millisecond")
            << QList<qint64>{baseMs, baseMs, baseMs, baseMs + 1, baseMs + 9}
            << QList<int>{base, base + 1, base + 2, base + 3, base + 9};
        // Stepping back 1000 ms gives base minus 1000, not above base, so the id becomes base+1;
        // base+1 in the third post is then not above it either, giving base+2.
        QTest::newRow("clock stepped back") << QList<qint64>{baseMs, baseMs - 1000, baseMs + 1}
                                            << QList<int>{base, base + 1, base + 2};
        // The low 31 bits of this value are all set, so its id is 0x7fffffff; the next post in the
        // same millisecond wraps to 0, and wrap+1 masks to 0 too, which is not above 0, so it gets
        // 1.
        const qint64 wrap = (baseMs | 0x7fffffff);
        QTest::newRow("31-bit wrap")
            << QList<qint64>{wrap, wrap, wrap + 1} << QList<int>{0x7fffffff, 0, 1};
    }
    void idsNeverRepeat()
    {
        QFETCH(QList<qint64>, clock);
        QFETCH(QList<int>, ids);
        runTask(service->init());
        for (const qint64 ms : clock) {
            // Each post reads the clock once, so setting it before each call sets that
            // notification's id.
            clockMs = ms;
            QVERIFY(runTask(service->showNewMail({"Ann", "S", "P", target("a")})));
        }
        QList<int> posted;
        for (const DesktopNotification &shown : record->shown)
            posted << shown.id;
        QCOMPARE(posted, ids);
    }

    // --- responses ---------------------------------------------------------------------------

    void clickGoesToOnTapAndShowsWindow()
    {
        runTask(service->init());
        QList<MailNotificationTarget> taps;
        service->setOnTap([&](const MailNotificationTarget &t) { taps << t; });
        QVERIFY(!window->isVisible());
        // An empty action stands for a click on the notification body rather than on one of its
        // buttons.
        respond({}, target("a1", "<m>", 3).encode());
        // The handler runs from a queued call, so the test waits in the event loop for it.
        QTRY_COMPARE(taps.size(), 1);
        QCOMPARE(taps.front(), target("a1", "<m>", 3));
        QVERIFY(window->isVisible());
    }

    void actionsGoToTheirHandlers()
    {
        runTask(service->init());
        QList<MailNotificationTarget> taps, reads, replies;
        service->setOnTap([&](const MailNotificationTarget &t) { taps << t; });
        service->onMarkRead = [&](const MailNotificationTarget &t) { reads << t; };
        service->onReply = [&](const MailNotificationTarget &t) { replies << t; };
        // Actions are routed by name, mark_read to onMarkRead and reply to onReply, and neither
        // reaches onTap.
        respond(QStringLiteral("mark_read"), target("a1", {}, 1).encode());
        respond(QStringLiteral("reply"), target("a2", {}, 2).encode());
        QTRY_COMPARE(reads.size() + replies.size(), 2);
        QCOMPARE(reads, QList{target("a1", {}, 1)});
        QCOMPARE(replies, QList{target("a2", {}, 2)});
        QVERIFY(taps.isEmpty());
    }

    void actionWithoutHandlerIsLost()
    {
        runTask(service->init());
        // With no handler for the action, the response still shows the window.
        respond(QStringLiteral("mark_read"), target("a1").encode());
        QTRY_VERIFY(window->isVisible());
        QList<MailNotificationTarget> reads;
        service->onMarkRead = [&](const MailNotificationTarget &t) { reads << t; };
        QList<MailNotificationTarget> taps;
        service->setOnTap([&](const MailNotificationTarget &t) { taps << t; });
        // Handlers set afterwards must stay silent: unlike a plain click, an unhandled action is
        // not kept for later.
        drainQueuedCalls(); // nothing may arrive, not even from a queued call
        QVERIFY(reads.isEmpty());
        QVERIFY(taps.isEmpty());
    }

    // The click that launched the program comes before the store has set onTap; it must reach
    // the store once, after the caller that sets the handler has finished, and never twice.
    void heldClickReplayedOnce()
    {
        runTask(service->init());
        respond({}, target("a1").encode());
        // Only one click is held; a newer one overwrites the older.
        respond({}, target("a2").encode()); // replaces the first
        QTRY_COMPARE(service->pendingTap(), OptionalTarget(target("a2")));
        QList<MailNotificationTarget> taps;
        service->setOnTap([&](const MailNotificationTarget &t) { taps << t; });
        // setOnTap clears the held click at once but calls the handler from a queued call, so
        // nothing has arrived when it returns.
        QVERIFY(taps.isEmpty());
        QVERIFY(!service->pendingTap());
        QTRY_COMPARE(taps.size(), 1);
        QCOMPARE(taps.front(), target("a2"));

        QList<MailNotificationTarget> later;
        // The held click was used up, so a later handler gets nothing.
        service->setOnTap([&](const MailNotificationTarget &t) { later << t; });
        drainQueuedCalls();
        QVERIFY(later.isEmpty());
        QCOMPARE(taps.size(), 1);
    }

    void launchClickHeldUntilOnTap()
    {
        // The backend reports the click that launched the program, and init delivers it as a
        // response.
        record->launchResponse = NotificationResponse{{}, target("a1", {}, 9).encode()};
        runTask(service->init());
        // With no onTap yet, that click is held and the window is shown.
        QTRY_COMPARE(service->pendingTap(), OptionalTarget(target("a1", {}, 9)));
        QVERIFY(window->isVisible());
        QList<MailNotificationTarget> taps;
        service->setOnTap([&](const MailNotificationTarget &t) { taps << t; });
        QTRY_COMPARE(taps, QList{target("a1", {}, 9)});
    }

    void undecodablePayloadIgnoredAfterShowingWindow()
    {
        runTask(service->init());
        // An array decodes to no target, so the window is shown and nothing is held.
        respond({}, QStringLiteral("[]"));
        QTRY_VERIFY(window->isVisible());
        QVERIFY(!service->pendingTap());
    }

    void windowFailureEndsHandling()
    {
        runTask(service->init());
        // With no window attached, showing it fails, handling stops before the click is held, and
        // the failure is logged.
        DesktopLifecycleService::instance().attach(nullptr);
        respond({}, target("a1").encode());
        QTRY_COMPARE(logged, QStringList{QStringLiteral(
                                 "zerra: notification response failed: The main window is not "
                                 "available.")});
        QVERIFY(!service->pendingTap());
    }

    void throwingHandlerIsLogged()
    {
        runTask(service->init());
        // A handler that throws Error has its message logged after the same prefix instead of the
        // error leaving the event loop.
        service->setOnTap(
            [](const MailNotificationTarget &) { throw Error(QStringLiteral("boom")); });
        respond({}, target("a1").encode());
        QTRY_COMPARE(logged,
                     QStringList{QStringLiteral("zerra: notification response failed: boom")});
    }
};

QTEST_MAIN(TestNotificationService)
#include "tst_notification_service.moc"
