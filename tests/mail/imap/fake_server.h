#pragma once

#include "mail/imap/transport.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <memory>

// A scripted IMAP peer over an in-memory transport:
//   "S: * OK ready"   a line the server sends (CRLF added)
//   "C: A1 LOGIN ..." a line the client must write next, byte for byte (CRLF added)
//   "X"               the server closes the connection
// Server lines after a client line are sent once that client line has arrived. A script that
// runs out simply goes silent. `chunkSize` feeds server bytes in pieces of that size, each in its
// own read, to show that responses may be split anywhere.
class FakeServer
{
public:
    // One script per connection, used in order.
    void addScript(QStringList script);
    // The connection whose open() fails as a refused connection would.
    void addRefusedConnection();
    void setChunkSize(int size) { _chunkSize = size; }

    mail::imap::TransportFactory factory();

    int connectionCount() const { return _opened; }
    // Every mismatch between what the client wrote and what the script expected.
    QStringList errors() const;
    // Whether every script handed out has been played to its end.
    bool allScriptsDone() const;
    // The bytes written by the client on connection `index`.
    QByteArray written(int index) const;

    struct Session;

private:
    QList<std::shared_ptr<Session>> _sessions;
    int _next = 0;
    int _opened = 0;
    int _chunkSize = 0;
};
