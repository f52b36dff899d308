#include "mail/net/tls.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace mail::net {

void applyVerifiedTls(QSslSocket &socket, const QList<QSslCertificate> &extraCaCertificates)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!extraCaCertificates.isEmpty())
        config.addCaCertificates(extraCaCertificates);
    // VerifyPeer also checks the certificate's names against the host given to
    // connectToHost / connectToHostEncrypted (no peerVerifyName is set, so that host counts).
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(config);
}

} // namespace mail::net
