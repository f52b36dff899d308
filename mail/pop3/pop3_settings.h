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
    std::chrono::milliseconds connectTimeout{20'000};
    std::chrono::milliseconds responseTimeout{30'000};
    QList<QSslCertificate> extraCaCertificates; // added to the system store (tests)
};

} // namespace mail
