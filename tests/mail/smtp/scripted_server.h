#pragma once

// A scripted mail server on 127.0.0.1 (a real QTcpServer on a free port), for what a real server
// cannot be made to do:
//   "S: text"  the server sends the line (CRLF added); consecutive S: lines go out in one write
//   "S| text"  the line goes out on its own, a moment after what came before, so that the client
//              reads it separately (split replies)
//   "S~ text"  like S| but without CRLF: half a line
//   "C: text"  the client must write this line next, byte for byte (CRLF added)
//   "D"        the client sends a DATA body: lines up to the "." line are kept in data()
//   "R n"      the client sends n raw bytes (a BDAT chunk), kept in data()
//   "X"        the server closes the connection
// A script that runs out goes silent. One script per connection, in order.

#include "tests/support/run_task.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    ScriptedServer();
    ~ScriptedServer() override;

    quint16 port() const { return _server.serverPort(); }
    void addScript(QStringList script);

    int connectionCount() const { return _connections; }
    // Mismatches between what the client wrote and the script.
    QStringList errors() const;
    bool allScriptsDone() const;
    // Every byte the client wrote on connection `index`.
    QByteArray written(int index = 0) const;
    // What "D" and "R" collected on connection `index`.
    QByteArray data(int index = 0) const;
    // Whether the client has closed connection `index`.
    bool clientClosed(int index = 0) const;

    struct Session;

private:
    void onConnection();

    QTcpServer _server;
    QList<std::shared_ptr<Session>> _sessions;
    int _connections = 0;
};
