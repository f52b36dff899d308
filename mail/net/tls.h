#pragma once

#include <QList>
#include <QSslCertificate>

class QSslSocket;

namespace mail::net {

// Gives `socket` the one TLS set-up every mail connection uses: the system's CA store plus
// `extraCaCertificates` (tests add their own CA that way), and the peer's certificate verified,
// its name checked against the host the socket connects to. There is deliberately no way to
// relax any of it. Call before connecting.
void applyVerifiedTls(QSslSocket &socket, const QList<QSslCertificate> &extraCaCertificates);

} // namespace mail::net
