#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace mail {

// One complete SMTP reply (RFC 5321 section 4.2): its lines as received, and the code of the
// last line. A reply whose lines carry different codes ("250-..." then "550 ...") is decided by
// its last line, so such a reply never reads as a success.
struct SmtpReply
{
    int code = 0; // 0 when the last line does not start with three digits
    QStringList lines;

    static SmtpReply fromLines(QStringList lines);

    bool isPositive() const { return code >= 200 && code < 300; }
    // The text of each line after its code and separator, in order.
    QStringList texts() const;
    // The reply on one line: the code, then the texts joined with blanks ("550 5.1.1 No such
    // user").
    QString text() const;
};

// What an EHLO reply announces (RFC 5321 section 4.1.1.1): keywords in upper case, each with
// its parameters as sent. Also reads the old "AUTH=PLAIN LOGIN" spelling.
class SmtpCapabilities
{
public:
    static SmtpCapabilities fromEhlo(const SmtpReply &reply);

    bool has(const QString &keyword) const { return _keywords.contains(keyword.toUpper()); }
    QString parameters(const QString &keyword) const { return _keywords.value(keyword.toUpper()); }
    // The SASL mechanisms of AUTH, upper case, in the server's order.
    const QStringList &authMechanisms() const { return _mechanisms; }
    bool offersAuth(const QString &mechanism) const { return _mechanisms.contains(mechanism); }
    bool isEmpty() const { return _keywords.isEmpty(); }

private:
    QMap<QString, QString> _keywords;
    QStringList _mechanisms;
};

} // namespace mail
