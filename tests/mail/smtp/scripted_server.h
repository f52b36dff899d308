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
#include <QTest>

#include <QCoro/QCoroTask>

#include <chrono>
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

// The base64 text of `bytes`, as a script line carries it.
inline QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// The client wrote exactly what the scripts expect, and every script ran to its end.
#define VERIFY_SCRIPT(server)                                                                      \
    QVERIFY2((server).errors().isEmpty(), qPrintable((server).errors().join('\n')));               \
    QVERIFY((server).allScriptsDone())

// A server that accepts the connection and never says a word: connecting must fail with `Error`
// once the response time-out (200 ms here) has passed, and drop the connection.
// `settingsFor(server)` gives the client's settings for a scripted server.
template <typename Client, typename Error, typename SettingsFor>
void verifySilentGreetingTimesOut(SettingsFor settingsFor)
{
    ScriptedServer server;
    server.addScript({});
    auto settings = settingsFor(server);
    settings.responseTimeout = std::chrono::milliseconds(200);
    Client client(settings);
    bool matched = false;
    const QString text = failureOf<Error>(client.connectToServer(), &matched);
    QVERIFY2(matched && text.contains("did not answer within 0.2 seconds"), qPrintable(text));
    QTRY_VERIFY(server.clientClosed());
}
