#pragma once

#include "mail/net/line_socket.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>

namespace mail {

struct Pop3Settings
{
    QString label; // names the client in log lines only
    QString host;
    quint16 port = 995;
    net::Security security = net::Security::Tls;
    QString userName;
    QString password;
    QString oauthAccessToken; // when set, signs in with SASL XOAUTH2 instead of the password
    // Full-when-within-size fetches download complete messages up to this size (RETR) and only
    // the header of larger ones, or of ones whose size the server does not report (TOP n 0).
    qint64 downloadSizeLimit = 262'144;
    // Bounds on what the server may send, so that a broken or hostile one cannot make the client
    // hold unbounded data; each lies far above real mail, and crossing one drops the connection.
    // One line (an unbroken line of several MiB is no mail that passed through an MTA).
    qsizetype maxLineLength = net::defaultMaxLineLength;
    // What one multi-line answer may hold beyond the download-size limit: LIST and UIDL of a
    // maildrop of several hundred thousand messages (about 80 bytes each), a large header.
    qint64 answerHeadroom = 64 << 20;
    // A RETR may hold twice the size the server announced for the message (servers that count
    // bare LF line ends), at least the download-size limit, plus the headroom; never more than
    // this, and this much when no size is known. Opening a message fetches it whatever its
    // size, so the download-size limit alone cannot bound a RETR.
    qint64 maxMessageSize = 512 << 20;
    std::chrono::milliseconds connectTimeout{20'000};
    std::chrono::milliseconds responseTimeout{30'000};
    QList<QSslCertificate> extraCaCertificates; // added to the system store (tests)
};

} // namespace mail
