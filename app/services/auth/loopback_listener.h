#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tolvane {

// The parameters of the browser's redirect back to the application, percent-decoded; absent
// parameters are none, present but empty ones are empty texts.
struct LoopbackRedirect
{
    std::optional<QString> code;
    std::optional<QString> state;
    std::optional<QString> error;
};

// The one-shot HTTP listener that receives the OAuth redirect at "http://localhost:<port>".
// It takes exactly one redirect: the first GET of "/" that carries "code", "state" or "error".
// Every other request (a favicon, a stray local connection, a second redirect) gets 404 and the
// wait goes on. Lives on the thread that made it; close() (also run by the destructor) stops
// listening and drops every connection.
class LoopbackListener : public QObject
{
    Q_OBJECT

public:
    LoopbackListener();
    ~LoopbackListener() override;

    // Binds 127.0.0.1 on a port of the system's choosing and, where the system allows, [::1] on the
    // same port, since browsers may resolve "localhost" to either. Throws tolvane::Error when no
    // loopback port can be bound.
    void listen();
    quint16 port() const { return _port; }
    bool listensOnIpv6() const;

    // Waits for the redirect at most `limit`; throws TimeoutError when none comes in time.
    QCoro::Task<LoopbackRedirect> waitForRedirect(std::chrono::milliseconds limit);

    // Answers the redirect with status 200 and the HTML page, then closes that connection once the
    // page is written (waiting at most `limit` for a slow reader). Does nothing without a redirect.
    QCoro::Task<> answer(QByteArray html,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

    void close();

Q_SIGNALS:
    void redirectReceived();

private:
    void acceptFrom(QTcpServer *server);
    void readFrom(QTcpSocket *socket);
    void refuse(QTcpSocket *socket, const QByteArray &statusLine);

    std::vector<QPointer<QTcpServer>>
        _servers; // children; deleted later, never inside their signals
    quint16 _port = 0;
    QHash<QTcpSocket *, QByteArray> _pending; // connections whose request head is not complete
    QPointer<QTcpSocket> _redirectSocket;
    std::optional<LoopbackRedirect> _redirect;
};

} // namespace tolvane
