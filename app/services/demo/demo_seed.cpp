// The seeded mail of the demo account: who writes, what, and how long ago.
#include "app/services/demo/demo_mail_session.h"

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <chrono>

namespace tolvane {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Fixed sender addresses for the seed, built anew on each call.
mail::Address friendAddress()
{
    return mail::Address(QStringLiteral("maya.lindqvist@example.com"),
                         QStringLiteral("Maya Lindqvist"));
}
mail::Address designerAddress()
{
    return mail::Address(QStringLiteral("giulia@ferrarostudio.example"),
                         QStringLiteral("Giulia Ferraro"));
}
// Used as the signature of the invoice message.
const QString designerFirstName = QStringLiteral("Giulia");
mail::Address newsletterAddress()
{
    return mail::Address(QStringLiteral("issues@weeklydispatch.example"),
                         QStringLiteral("The Dispatch"));
}
mail::Address airlineAddress()
{
    return mail::Address(QStringLiteral("no-reply@jetstreamairways.example"),
                         QStringLiteral("Jetstream Airways"));
}
mail::Address momAddress()
{
    return mail::Address(QStringLiteral("mom@lindenfamily.example"), QStringLiteral("Mom"));
}
// The build sender uses the demo domain, as the default Message-IDs do.
mail::Address buildBotAddress()
{
    return mail::Address(QStringLiteral("buildbot@") + demoDomain, QStringLiteral("BuildBot"));
}

// The target of the newsletter's button, filled in as %1.
const QString newsletterLink = QStringLiteral("https://weeklydispatch.example/issues/142");

QString newsletterHtml(const QString &accountAddress)
{
    // One arg call fills both markers: %1 with the link and %2 with the account address,
    // HTML-escaped so special characters in it cannot break the markup.
    return QStringLiteral(
               "<!DOCTYPE html>\n"
               "<html><head><meta charset=\"utf-8\"><title>The Weekly Dispatch</title></head>\n"
               "<body style=\"margin:0;padding:24px 0;background:#f1f3f5;"
               "font-family:Helvetica,Arial,sans-serif;color:#1f2933;\">\n"
               "<table role=\"presentation\" width=\"520\" align=\"center\" cellpadding=\"0\" "
               "cellspacing=\"0\" style=\"width:520px;margin:0 auto;background:#ffffff;"
               "border-radius:10px;overflow:hidden;\">\n"
               "<tr><td style=\"background:#2563eb;padding:28px 32px;color:#ffffff;\">\n"
               "<h1 style=\"margin:0;font-size:26px;\">The Weekly Dispatch</h1>\n"
               "<p style=\"margin:6px 0 0;font-size:14px;opacity:0.85;\">Issue #142 — design, "
               "code, coffee</p>\n"
               "</td></tr>\n"
               "<tr><td style=\"padding:28px 32px;\">\n"
               "<h2 style=\"margin:0 0 12px;font-size:20px;\">Why email clients still matter</h2>\n"
               "<p style=\"margin:0 0 24px;font-size:15px;line-height:1.55;\">Everyone said chat "
               "would kill email. Twenty years later, email is still where real work gets "
               "decided. The tooling just needed to catch up.</p>\n"
               "<a href=\"%1\" style=\"display:inline-block;background:#2563eb;color:#ffffff;"
               "text-decoration:none;padding:12px 22px;border-radius:6px;font-weight:bold;\">"
               "Read the full issue</a>\n"
               "</td></tr>\n"
               "<tr><td style=\"padding:18px 32px;background:#f8f9fa;font-size:12px;"
               "color:#6b7280;\">You subscribed with %2. Unsubscribe anytime.</td></tr>\n"
               "</table>\n"
               "</body></html>\n")
        .arg(newsletterLink, accountAddress.toHtmlEscaped());
}

QString bookingHtml()
{
    // Each row is a label cell and a bold value cell; values go in unescaped, so they must be
    // plain text without markup characters.
    const auto row = [](const QString &label, const QString &value) {
        return QStringLiteral("<tr><td style=\"padding:10px 0;color:#6b7280;width:90px;\">%1</td>"
                              "<td style=\"padding:10px 0;font-weight:bold;\">%2</td></tr>\n")
            .arg(label, value);
    };
    // The page head is not passed through arg, so the literal percent sign in its table width
    // stays as written.
    return QStringLiteral(
               "<!DOCTYPE html>\n"
               "<html><head><meta charset=\"utf-8\"><title>Your trip is booked</title></head>\n"
               "<body style=\"margin:0;padding:24px 0;background:#eef1f4;"
               "font-family:Helvetica,Arial,sans-serif;color:#111827;\">\n"
               "<table role=\"presentation\" width=\"500\" align=\"center\" cellpadding=\"0\" "
               "cellspacing=\"0\" style=\"width:500px;margin:0 auto;background:#ffffff;"
               "border-radius:10px;overflow:hidden;\">\n"
               "<tr><td style=\"background:#111827;padding:24px 28px;color:#ffffff;\">\n"
               "<div style=\"font-size:12px;letter-spacing:3px;font-weight:bold;\">JETSTREAM "
               "AIRWAYS</div>\n"
               "<div style=\"font-size:30px;font-weight:bold;margin:10px 0 4px;\">SFO → SLC</div>\n"
               "<div style=\"font-size:14px;opacity:0.8;\">Friday, February 20 · Confirmation "
               "QX7194</div>\n"
               "</td></tr>\n"
               "<tr><td style=\"padding:18px 28px;\">\n"
               "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
               "style=\"font-size:14px;\">\n") +
           row(QStringLiteral("Departs"), QStringLiteral("7:05 AM · San Francisco (SFO)")) +
           row(QStringLiteral("Arrives"), QStringLiteral("9:58 AM · Salt Lake City (SLC)")) +
           row(QStringLiteral("Seat"), QStringLiteral("14A · Window")) +
           row(QStringLiteral("Bags"), QStringLiteral("1 checked · ski gear waived")) +
           QStringLiteral("</table>\n"
                          "</td></tr>\n"
                          "<tr><td style=\"padding:16px 28px;background:#f9fafb;font-size:12px;"
                          "color:#6b7280;\">Check in opens 24 hours before departure.</td></tr>\n"
                          "</table>\n"
                          "</body></html>\n");
}

// Text needs the font database of a GUI application; without one (a command-line tool) the
// picture keeps its layout and colours and leaves the words out.
QImage drawInvoice()
{
    // 8-bit RGB with no alpha channel; the white fill is the page background.
    QImage image(720, 460, QImage::Format_RGB888);
    image.fill(QColor(0xff, 0xff, 0xff));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // qobject_cast gives null both for a plain QCoreApplication and when there is no application
    // object, so text is drawn only under a GUI application.
    const bool withText = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
    const auto text = [&](const QRect &box, int flags, const QString &words, int pixelSize,
                          bool bold, const QColor &colour) {
        if (!withText)
            return;
        // Font and pen are set on every call because each piece of text has its own size, weight
        // and colour.
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(pixelSize);
        font.setBold(bold);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(box, flags, words);
    };

    const QColor ink(0x1f, 0x29, 0x33);
    const QColor muted(0x6b, 0x72, 0x80);
    const QColor accent(0xc2, 0x41, 0x0c);
    const QColor rule(0xe5, 0xe7, 0xeb);

    // A tinted band across the top 96 pixels and a 12-pixel accent stripe down the left edge.
    painter.fillRect(QRect(0, 0, 720, 96), QColor(0xfd, 0xf2, 0xe9));
    painter.fillRect(QRect(0, 0, 12, 460), accent);
    text(QRect(48, 24, 400, 34), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Ferraro Studio"),
         26, true, ink);
    text(QRect(48, 58, 400, 22), Qt::AlignLeft | Qt::AlignVCenter,
         QStringLiteral("Design · Identity · Web"), 14, false, muted);
    text(QRect(420, 24, 252, 34), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("INVOICE"), 26,
         true, accent);
    text(QRect(420, 58, 252, 22), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("No. 2026-081"),
         14, false, ink);

    text(QRect(48, 120, 300, 20), Qt::AlignLeft, QStringLiteral("Billed to"), 13, false, muted);
    text(QRect(48, 142, 300, 22), Qt::AlignLeft, QStringLiteral("You"), 16, true, ink);
    text(QRect(420, 120, 252, 20), Qt::AlignRight, QStringLiteral("Terms: net 30"), 13, false,
         muted);
    text(QRect(420, 142, 252, 22), Qt::AlignRight, QStringLiteral("June engagement"), 16, true,
         ink);

    // The column header bar covers y 190 to 224, where the first line item starts.
    painter.fillRect(QRect(48, 190, 624, 34), QColor(0xf3, 0xf4, 0xf6));
    text(QRect(60, 190, 400, 34), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Description"),
         13, true, muted);
    text(QRect(460, 190, 200, 34), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Amount"), 13,
         true, muted);
    const struct
    {
        const char *what;
        const char *amount;
    } lines[] = {
        {"Brand refresh — logo and type system", "EUR 950"},
        {"Landing page design, two rounds", "EUR 650"},
        {"Illustration set (6 spots)", "EUR 250"},
    };
    // Each item row is 40 pixels tall with a one-pixel rule on its last row: items at 224, 264 and
    // 304, rules at 263, 303 and 343.
    int y = 224;
    for (const auto &line : lines) {
        text(QRect(60, y, 400, 40), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(line.what),
             15, false, ink);
        text(QRect(460, y, 200, 40), Qt::AlignRight | Qt::AlignVCenter,
             QString::fromUtf8(line.amount), 15, false, ink);
        painter.fillRect(QRect(48, y + 39, 624, 1), rule);
        y += 40;
    }

    // The total's accent rule sits below the last item rule at 343.
    painter.fillRect(QRect(420, 362, 252, 2), accent);
    text(QRect(420, 370, 120, 36), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Total"), 16,
         true, ink);
    text(QRect(520, 370, 152, 36), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("EUR 1.850"),
         20, true, accent);
    text(QRect(48, 416, 624, 24), Qt::AlignLeft | Qt::AlignVCenter,
         QStringLiteral("Grazie! Payment by bank transfer within 30 days."), 13, false, muted);
    // Painting is ended before the image is returned, so every drawing call has reached the image
    // first.
    painter.end();
    return image;
}

} // namespace

const QByteArray &demoInvoicePngBase64()
{
    // The lambda runs once, on first use; C++ initialises a function-local static only once even
    // with concurrent callers, and every later call returns the same bytes.
    static const QByteArray encoded = [] {
        QByteArray png;
        // The buffer writes into png, so after save the PNG bytes are already in png and only need
        // Base64 encoding.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        drawInvoice().save(&buffer, "PNG");
        return png.toBase64();
    }();
    return encoded;
}

void DemoMailSession::_seed()
{
    // Read once, so every seeded date is an offset from the same moment.
    const Instant now = _clock();
    // The fixed seed gives the same jitter sequence every time; bounded(50) yields 0 to 49
    // seconds, so a message 51 hours old lands up to 49 seconds further back.
    QRandomGenerator jitterSource(7);
    // One draw per message, in creation order, so the dates are the same on every start.
    const auto dated = [&](hours age) { return now - age - seconds(jitterSource.bounded(50)); };
    const QString id = _account.id;
    // The Message-ID carries the conversation, the position and the account id: for account
    // "demo", threadId("ski", 2) gives <ski-2-demo@demo>.
    const auto threadId = [&](const char *conversation, int n) {
        return QStringLiteral("<%1-%2-%3@demo>").arg(QLatin1String(conversation)).arg(n).arg(id);
    };
    // These options set only the threading headers; everything else keeps the defaults of a seen
    // plain message to the account.
    const auto inThread = [&](QString messageId, std::optional<QString> inReplyTo = std::nullopt,
                              std::optional<QString> references = std::nullopt) {
        DemoMessageOptions options;
        options.messageId = std::move(messageId);
        options.inReplyTo = std::move(inReplyTo);
        options.references = std::move(references);
        return options;
    };
    // The account's own address, named "You", is the sender of the Sent messages.
    const mail::Address you = _you();
    auto &inbox = _pool(PoolId::inbox);
    auto &sent = _pool(PoolId::sent);

    // Messages are appended in creation order, not date order, and each takes the next UID, so
    // this first one gets UID 1000.
    inbox.append(_message(dated(hours(51)), friendAddress(),
                          QStringLiteral("Ski trip in February?"),
                          QStringLiteral("Hey! A few of us are looking at Palisades the third "
                                         "weekend of February.\nYou in? Cabin sleeps eight and "
                                         "we have two spots left."),
                          inThread(threadId("ski", 1))));

    // The answer points at the first message as both In-Reply-To and References, and is addressed
    // to the friend instead of the account.
    DemoMessageOptions skiAnswer =
        inThread(threadId("ski", 2), threadId("ski", 1), threadId("ski", 1));
    skiAnswer.to = mail::AddressList{friendAddress()};
    sent.append(_message(dated(hours(49)), you, QStringLiteral("Re: Ski trip in February?"),
                         QStringLiteral("Absolutely in. Do you need me to book anything?"),
                         skiAnswer));

    // References lists both earlier IDs, oldest first, separated by a space.
    DemoMessageOptions skiFollowUp = inThread(threadId("ski", 3), threadId("ski", 2),
                                              threadId("ski", 1) + u' ' + threadId("ski", 2));
    // Left unseen so the inbox starts with unread mail.
    skiFollowUp.seen = false;
    inbox.append(_message(dated(hours(44)), friendAddress(),
                          QStringLiteral("Re: Ski trip in February?"),
                          QStringLiteral("Nope, just Venmo me for your share when I send the "
                                         "total.\nBring the good speaker this time 🔊"),
                          skiFollowUp));

    DemoMessageOptions newsletter;
    // The account's address goes into the HTML footer; the plain-text part is only a short
    // summary.
    newsletter.html = newsletterHtml(_account.email);
    newsletter.seen = false;
    inbox.append(
        _message(dated(hours(26)), newsletterAddress(),
                 QStringLiteral("The Weekly Dispatch #142 — why email clients still matter"),
                 QStringLiteral("Why email clients still matter — read the full issue online."),
                 newsletter));

    DemoMessageOptions invoice;
    // The PNG is drawn on first use and shared by every session; this message is flagged but stays
    // seen.
    invoice.attachmentBase64 = demoInvoicePngBase64();
    invoice.attachmentFileName = QStringLiteral("invoice-2026-081.png");
    invoice.flagged = true;
    inbox.append(_message(
        dated(hours(28)), designerAddress(), QStringLiteral("Invoice 2026-081 — June design work"),
        QStringLiteral("Ciao,\n\nFinal invoice for the June engagement is attached: EUR 1.850, "
                       "net 30.\n\nAlways a pleasure — let me know when the next project kicks "
                       "off.\n\nGrazie,\n") +
            designerFirstName,
        invoice));

    DemoMessageOptions booking;
    // An HTML booking that keeps the default seen state and has no thread headers.
    booking.html = bookingHtml();
    inbox.append(_message(dated(hours(79)), airlineAddress(),
                          QStringLiteral("Your trip is booked: SFO → SLC, Feb 20"),
                          QStringLiteral("Confirmation QX7194. SFO to SLC, Feb 20, 7:05 AM."),
                          booking));

    inbox.append(_message(dated(hours(98)), momAddress(), QStringLiteral("Dinner Saturday?"),
                          QStringLiteral("We are doing roast chicken Saturday. Come at six and "
                                         "bring nothing but yourself."),
                          inThread(threadId("dinner", 1))));

    // Built like the ski answer: it replies to the first dinner message and is addressed to its
    // sender.
    DemoMessageOptions dinnerAnswer =
        inThread(threadId("dinner", 2), threadId("dinner", 1), threadId("dinner", 1));
    dinnerAnswer.to = mail::AddressList{momAddress()};
    sent.append(_message(dated(hours(96)), you, QStringLiteral("Re: Dinner Saturday?"),
                         QStringLiteral("Wouldn't miss it. I'll bring dessert anyway — the lemon "
                                        "tart you pretend not to like."),
                         dinnerAnswer));

    // No options: a seen plain-text message without thread headers.
    inbox.append(_message(
        dated(hours(9)), buildBotAddress(),
        QStringLiteral("Nightly build finished ✅ 412 tests passed"),
        QStringLiteral("main @ 4e2c91b\nAll targets green. Artifacts uploaded.\n\n— BuildBot")));

    // Seven inbox messages, two of them unseen (the ski follow-up and the newsletter), so the
    // counts start at 7 and 2.
    _inboxBox.messageCount = inbox.size();
    _countInboxUnseen();
}

} // namespace tolvane
