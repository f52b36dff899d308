// Message identity: canonical Message-IDs, comparable addresses, the mailbox index and the
// duplicate filters, and the sender helpers.

#include "app/models/mailbox_message_index.h"
#include "app/models/message_identity.h"

#include <QTest>

using namespace tolvane;
using Text = std::optional<QString>;

namespace {

// Describes one test message. Each optional field that is unset is left off the message, so a test
// can build a message with any subset of identifiers, and `from` defaults to a named sender so
// that only the sender tests need to change it.
struct Sample
{
    // make() sets this as the Message-ID header only when it has a value.
    Text messageId;  // the Message-ID header, when there is one
    // When set, make() attaches a whole envelope carrying only this Message-ID.
    Text envelopeId; // the envelope's Message-ID
    // make() passes the UID and the sequence number to the message even when they are unset.
    std::optional<qint64> uid;
    std::optional<qint64> seq;
    // make() skips the From header when this is empty, which the sender tests use for a message
    // with no sender.
    QString from = QStringLiteral("Ann <ann@example.org>");
};

// Builds a message from a Sample. Headers are added only for present values and an envelope only
// when envelopeId is set. Brace initialisation such as {id, {}, 7, {}} fills messageId,
// envelopeId, uid and seq in declaration order and leaves `from` at its default.
mail::MessagePtr make(const Sample &sample)
{
    auto message = mail::Message::create();
    if (sample.messageId)
        message->setHeader(QStringLiteral("Message-ID"), *sample.messageId);
    if (!sample.from.isEmpty())
        message->setHeader(QStringLiteral("From"), sample.from);
    if (sample.envelopeId) {
        mail::Envelope envelope;
        envelope.messageId = sample.envelopeId;
        message->setEnvelope(envelope);
    }
    message->setUid(sample.uid);
    message->setSequenceNumber(sample.seq);
    return message;
}

// Shorthand for a message with a Message-ID header and an optional UID, with no envelope and no
// sequence number.
mail::MessagePtr withId(const QString &id, std::optional<qint64> uid = {})
{
    return make({id, {}, uid, {}});
}

} // namespace

class TestIdentity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows show the header winning over the envelope. The envelope is used only when the
    // header is absent, blank, or "<>" with nothing inside. White space is dropped everywhere and
    // the text is lower-cased. A bracket pair is added unless the text already starts with "<" and
    // ends with ">", so "<<a@x>>" stays as it is while a lone "<" becomes "<<>".
    void canonicalisesMessageIds_data()
    {
        QTest::addColumn<Text>("header");
        QTest::addColumn<Text>("envelope");
        QTest::addColumn<Text>("expected");
        QTest::newRow("mixed case with blanks")
            << Text("  <AbC.123@Example.ORG>  ") << Text() << Text("<abc.123@example.org>");
        QTest::newRow("envelope without brackets")
            << Text() << Text("abc.123@example.org") << Text("<abc.123@example.org>");
        QTest::newRow("inner white space") << Text("<a b\t@x>") << Text() << Text("<ab@x>");
        QTest::newRow("one pair only") << Text("<<a@x>>") << Text() << Text("<<a@x>>");
        QTest::newRow("no brackets") << Text("a@x") << Text() << Text("<a@x>");
        QTest::newRow("empty brackets fall back") << Text("<>") << Text("Env@X") << Text("<env@x>");
        QTest::newRow("blank falls back") << Text("   ") << Text("<e@x>") << Text("<e@x>");
        QTest::newRow("header wins") << Text("<h@x>") << Text("<e@x>") << Text("<h@x>");
        QTest::newRow("none") << Text() << Text() << Text();
        QTest::newRow("lone bracket") << Text("<") << Text() << Text("<<>");
    }
    void canonicalisesMessageIds()
    {
        QFETCH(Text, header);
        QFETCH(Text, envelope);
        QFETCH(Text, expected);
        QCOMPARE(canonicalMessageId(*make({header, envelope, {}, {}})), expected);
    }

    // The identity falls back in order: canonical Message-ID, then "uid:N", then "seq:N", then
    // "object:" plus the message's serial. The last check shows that two bare messages never share
    // an identity.
    void namesMessageIdentities()
    {
        QCOMPARE(mailboxMessageIdentity(*make({"<X@Y>", {}, 3, 4})), QStringLiteral("<x@y>"));
        QCOMPARE(mailboxMessageIdentity(*make({{}, {}, 3, 4})), QStringLiteral("uid:3"));
        QCOMPARE(mailboxMessageIdentity(*make({{}, {}, {}, 4})), QStringLiteral("seq:4"));
        // Kept in a variable so that both the expected string and the identity read the serial of
        // the same object.
        const auto bare = make({});
        QCOMPARE(mailboxMessageIdentity(*bare),
                 QStringLiteral("object:") + QString::number(bare->serial()));
        QVERIFY(mailboxMessageIdentity(*bare) != mailboxMessageIdentity(*make({})));
    }

    // Addresses are trimmed and lower-cased, and a plus tag is cut from the local part on any
    // domain. Dots in the local part are removed only on the gmail domains, and googlemail becomes
    // gmail. An address with no at sign is only lower-cased. A plus tag is kept when nothing
    // follows the at sign. A leading plus empties the local part, so the "plus first" row gives
    // just the at sign and the domain.
    void comparesAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("expected");
        QTest::newRow("case and blanks") << "  Ann@Example.ORG "
                                         << "ann@example.org";
        QTest::newRow("plus tag any domain") << "ann+lists@example.org"
                                             << "ann@example.org";
        QTest::newRow("gmail dots") << "A.n.N+x@Gmail.com"
                                    << "ann@gmail.com";
        QTest::newRow("googlemail") << "a.nn@googlemail.com"
                                    << "ann@gmail.com";
        QTest::newRow("dots elsewhere stay") << "a.nn@example.org"
                                             << "a.nn@example.org";
        QTest::newRow("last at sign") << "\"a@b\"@example.org"
                                      << "\"a@b\"@example.org";
        QTest::newRow("no at sign") << "Someone"
                                    << "someone";
        QTest::newRow("at sign first") << "@example.org"
                                       << "@example.org";
        QTest::newRow("at sign last") << "a+b@"
                                      << "a+b@";
        QTest::newRow("plus first") << "+x@example.org"
                                    << "@example.org";
    }
    void comparesAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, expected);
        QCOMPARE(canonicalMailboxAddress(address), expected);
    }

    // Traces one index through matching by UID, by the same object and by case-folded Message-ID.
    // add() returns true only when no equivalent message was already indexed.
    void findsEquivalentMessages()
    {
        // Two copies of one message: one from the server page with its Message-ID and UID, one
        // from an envelope-less cache entry with only the UID.
        MailboxMessageIndex index;
        const auto full = withId("<m1@x>", 7);
        const auto uidOnly = make({{}, {}, 7, {}});
        QVERIFY(index.add(full));
        // The UID-only copy has no Message-ID, so it matches through UID 7.
        QCOMPARE(index.equivalentTo(*uidOnly), full);
        QVERIFY(!index.add(uidOnly));
        QCOMPARE(index.equivalentTo(*full), full);
        QVERIFY(!index.add(full)); // the same object again
        // Message-IDs are compared after canonicalisation, so the upper-case form finds the same
        // entry.
        QCOMPARE(index.equivalentTo(*withId("<M1@X>")), full);
        QVERIFY(!index.equivalentTo(*withId("<other@x>")));
    }

    // Two messages with different Message-IDs claim UID 7. The second is not equivalent to the
    // first, so it is added, and from then on UID 7 identifies neither of them.
    void dropsAmbiguousUids()
    {
        MailboxMessageIndex index;
        const auto first = withId("<a@x>", 7);
        const auto second = withId("<b@x>", 7);
        QVERIFY(index.add(first));
        QVERIFY(!index.equivalentTo(*second));
        QVERIFY(index.add(second));
        // UID 7 now matches nothing, not even a copy without a Message-ID.
        QVERIFY(!index.equivalentTo(*make({{}, {}, 7, {}})));
        // Because the UID is ambiguous, this UID-only copy is stored as a new entry rather than
        // merged.
        QVERIFY(index.add(make({{}, {}, 7, {}})));
        // Lookups by Message-ID still work after the UID has been dropped.
        QCOMPARE(index.equivalentTo(*withId("<b@x>")), second);
    }

    void keepsUidWhenOneLacksAnId()
    {
        // The first copy has no Message-ID; a second with a Message-ID and the same UID joins
        // it (and its Message-ID now names the first copy) without making the UID ambiguous.
        const auto first = make({{}, {}, 9, {}});
        // The constructor seeds the index with the listed messages.
        MailboxMessageIndex index({first});
        QVERIFY(!index.add(withId("<c@x>", 9)));
        QCOMPARE(index.equivalentTo(*withId("<c@x>")), first);
        // UID 9 still points at the first copy even for a different Message-ID, which shows that
        // the join left the UID unambiguous.
        QCOMPARE(index.equivalentTo(*withId("<d@x>", 9)), first);
        QVERIFY(!index.add(make({{}, {}, 9, {}})));
    }

    // A sequence number is used only when the looked-up message has neither a Message-ID nor a
    // UID, and only an exact number matches.
    void matchesSequenceNumbersOnlyWithoutIdAndUid()
    {
        MailboxMessageIndex index;
        const auto bySeq = make({{}, {}, {}, 3});
        QVERIFY(index.add(bySeq));
        QCOMPARE(index.equivalentTo(*make({{}, {}, {}, 3})), bySeq);
        QVERIFY(!index.equivalentTo(*make({{}, {}, 5, 3})));       // has a UID
        QVERIFY(!index.equivalentTo(*make({"<s@x>", {}, {}, 3}))); // has a Message-ID
        QVERIFY(!index.equivalentTo(*make({{}, {}, {}, 4})));
        // A message with no identifiers at all matches nothing.
        QVERIFY(!index.equivalentTo(*make({})));
    }

    // The first occurrence wins and the input order is kept. b joins a through UID 1, the second a
    // is the same object, and d joins a through its case-folded Message-ID, which leaves {a, c}.
    void deduplicatesMailboxMessages()
    {
        const auto a = withId("<a@x>", 1);
        const auto b = make({{}, {}, 1, {}});
        const auto c = withId("<c@x>", 2);
        const auto d = make({"<A@X>", {}, {}, {}});
        const QList<mail::MessagePtr> kept = deduplicateMailboxMessages({a, b, c, a, d});
        QCOMPARE(kept, (QList<mail::MessagePtr>{a, c}));
    }

    // Duplicates collapse only within one account. Messages without a Message-ID are never merged
    // here, even when they share UID 1 and an account.
    void deduplicatesPerAccount()
    {
        const auto first = withId("<same@x>");
        const auto second = withId("<SAME@x>");
        const auto otherAccount = withId("<same@x>");
        const auto noIdOne = make({{}, {}, 1, {}});
        const auto noIdTwo = make({{}, {}, 1, {}});
        QHash<const mail::Message *, QString> accounts{{first.get(), "a1"},
                                                       {second.get(), "a1"},
                                                       {otherAccount.get(), "a2"},
                                                       {noIdOne.get(), "a1"},
                                                       {noIdTwo.get(), "a1"}};
        // Looks up accounts by object address and returns nullopt for messages the table does not
        // list.
        const AccountIdOf accountIdOf = [&](const mail::Message &message) -> Text {
            if (accounts.contains(&message))
                return accounts.value(&message);
            return std::nullopt;
        };
        const auto kept = deduplicateRfcMessages(
            {first, second, otherAccount, first, noIdOne, noIdTwo}, accountIdOf);
        QCOMPARE(kept, (QList<mail::MessagePtr>{first, otherAccount, noIdOne, noIdTwo}));
        // Without an account the empty account id is used.
        const auto untagged = deduplicateRfcMessages({withId("<u@x>"), withId("<u@x>")}, nullptr);
        QCOMPARE(untagged.size(), 1);
    }

    // The display name is trimmed of blanks inside the quotes and falls back to the address when
    // it is empty. Only the first of several senders is used. With no From header the email is
    // nullopt and the display text is "Unknown".
    void describesSenders_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<Text>("email");
        QTest::addColumn<QString>("display");
        QTest::newRow("name with blanks")
            << "\"  Ann Lee  \" <ann@example.org>" << Text("ann@example.org") << "Ann Lee";
        QTest::newRow("empty name")
            << "\"\" <ann@example.org>" << Text("ann@example.org") << "ann@example.org";
        QTest::newRow("bare address")
            << "ann@example.org" << Text("ann@example.org") << "ann@example.org";
        QTest::newRow("first of several")
            << "Bob <bob@x.org>, Ann <ann@x.org>" << Text("bob@x.org") << "Bob";
        QTest::newRow("no From") << "" << Text() << "Unknown";
    }
    void describesSenders()
    {
        QFETCH(QString, from);
        QFETCH(Text, email);
        QFETCH(QString, display);
        Sample sample;
        sample.from = from;
        const auto message = make(sample);
        QCOMPARE(fromEmail(*message), email);
        QCOMPARE(fromDisplay(*message), display);
    }

    // Both sides are compared as canonical addresses, so case, surrounding blanks and plus tags on
    // either side are ignored.
    void recognisesOwnMessages()
    {
        Sample sample;
        sample.from = QStringLiteral("Me <Me+News@Example.org>");
        const auto message = make(sample);
        QVERIFY(isFromMe(*message, u"me@example.org"));
        QVERIFY(isFromMe(*message, u" ME+other@EXAMPLE.ORG"));
        QVERIFY(!isFromMe(*message, u"you@example.org"));
        // An empty `from` makes make() leave out the From header, so no sender can match.
        sample.from.clear();
        QVERIFY(!isFromMe(*make(sample), u"me@example.org"));
    }
};

// Runs the tests without a GUI application object. The moc include below is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
