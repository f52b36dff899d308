/*
 * Runs scripted conversations over real local TCP connections: each accepted connection takes the
 * next script added, and its Session walks that script with one position shared by two loops.
 * play() sends server steps until it reaches a client step; match() runs on every read, consumes
 * buffered client bytes against C:, D and R steps, and calls play() after each step it completes.
 * A paced step stops both loops until a 30 ms timer sends it and restarts them. A mismatch is
 * recorded and closes the connection; the query methods read the sessions afterwards.
 */
#include "scripted_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

struct ScriptedServer::Session
{
    QStringList script;
    int position = 0;
    QPointer<QTcpSocket> socket;
    QByteArray written;
    QByteArray pending; // client bytes not yet matched
    QByteArray data;
    QStringList errors;
    bool clientClosed = false;
    bool serverClosed = false;
    bool pacing = false; // a split write is scheduled

    // Past the end this is an empty string, which matches no step, so both loops stop and the
    // server goes silent.
    QString next() const { return position < script.size() ? script.at(position) : QString(); }

    void play()
    {
        QByteArray batch;
        while (!serverClosed && !pacing && position < script.size()) {
            const QString line = next();
            if (line.startsWith(QLatin1String("S: "))) {
                batch += line.mid(3).toUtf8() + "\r\n";
                ++position;
            } else if (line.startsWith(QLatin1String("S| ")) ||
                       line.startsWith(QLatin1String("S~ "))) {
                flush(batch);
                batch.clear();
                pacing = true;
                const QByteArray bytes =
                    line.mid(3).toUtf8() + (line.startsWith(QLatin1String("S|")) ? "\r\n" : "");
                // position advances only when the timer fires, so until then next() still returns
                // the paced line; the socket as context drops the timer if the socket goes first.
                // Afterwards match() handles client bytes that arrived during the pause.
                QTimer::singleShot(30, socket, [this, bytes] {
                    pacing = false;
                    ++position;
                    flush(bytes);
                    play();
                    match();
                });
            } else if (line == QLatin1String("X")) {
                flush(batch);
                batch.clear();
                ++position;
                serverClosed = true;
                if (socket)
                    socket->disconnectFromHost();
            } else {
                break;
            }
        }
        flush(batch);
    }

    void flush(const QByteArray &bytes)
    {
        if (!bytes.isEmpty() && socket && !serverClosed) {
            socket->write(bytes);
            socket->flush();
        }
    }

    // Consumes client bytes against C:, D and R steps.
    void match()
    {
        while (!serverClosed && !pacing) {
            const QString line = next();
            if (line.startsWith(QLatin1String("C: "))) {
                const QByteArray expected = line.mid(3).toUtf8() + "\r\n";
                // A short buffer waits only while it is still a prefix of the expected line: "EHLO
                // cl" against "EHLO client.test" waits, "HELO" fails at once.
                if (pending.size() < expected.size()) {
                    if (!expected.startsWith(pending))
                        mismatch(expected);
                    return;
                }
                if (!pending.startsWith(expected)) {
                    mismatch(expected);
                    return;
                }
                pending.remove(0, expected.size());
            } else if (line == QLatin1String("D")) {
                // For pending "Hi\r\n.\r\nQUIT", end is 2 and bodyEnd 4: data gets "Hi\r\n", still
                // dot-stuffed and with its last CRLF, and seven bytes go, leaving "QUIT".
                const qsizetype end =
                    pending.startsWith(".\r\n") ? 0 : pending.indexOf("\r\n.\r\n");
                if (end < 0)
                    return;
                const qsizetype bodyEnd = end == 0 ? 0 : end + 2;
                data += pending.left(bodyEnd);
                pending.remove(0, bodyEnd + 3);
            } else if (line.startsWith(QLatin1String("R "))) {
                const qsizetype count = line.mid(2).toLongLong();
                if (pending.size() < count)
                    return;
                data += pending.left(count);
                pending.remove(0, count);
            } else {
                break;
            }
            ++position;
            play();
        }
        // Bytes left when the next step is no client step, as after the script has ended, are an
        // error; once any error exists the buffer is dropped, though written keeps every byte.
        if (!pending.isEmpty() && !serverClosed && !pacing) {
            const QString line = next();
            if (!line.startsWith(QLatin1String("C: ")) && line != QLatin1String("D") &&
                !line.startsWith(QLatin1String("R ")))
                errors << QStringLiteral("unexpected client bytes: %1")
                              .arg(QString::fromUtf8(pending));
            if (!errors.isEmpty())
                pending.clear();
        }
    }

    void mismatch(const QByteArray &expected)
    {
        errors << QStringLiteral("expected %1 got %2")
                      .arg(QString::fromUtf8(expected).trimmed(), QString::fromUtf8(pending));
        pending.clear();
        serverClosed = true;
        if (socket)
            socket->disconnectFromHost();
    }
};

ScriptedServer::ScriptedServer()
{
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, &ScriptedServer::onConnection);
}

ScriptedServer::~ScriptedServer()
{
    // _sessions is destroyed before the QObject base deletes the sockets, its children, so their
    // connections are cut first and no late signal reaches a lambda whose Session is gone.
    for (const auto &session : _sessions)
        if (session->socket)
            session->socket->disconnect();
}

void ScriptedServer::addScript(QStringList script)
{
    // Scripts go to connections in the order added, so they must be added before the client
    // connects.
    auto session = std::make_shared<Session>();
    session->script = std::move(script);
    _sessions.append(std::move(session));
}

void ScriptedServer::onConnection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        // Connections beyond the scripts are counted, then aborted.
        const int index = _connections++;
        if (index >= _sessions.size()) {
            socket->abort();
            continue;
        }
        Session *session = _sessions[index].get();
        session->socket = socket;
        connect(socket, &QTcpSocket::readyRead, socket, [session, socket] {
            const QByteArray bytes = socket->readAll();
            session->written += bytes;
            session->pending += bytes;
            session->match();
        });
        connect(socket, &QTcpSocket::disconnected, socket,
                [session] { session->clientClosed = true; });
        session->play();
    }
}

QStringList ScriptedServer::errors() const
{
    QStringList out;
    for (int i = 0; i < _sessions.size(); ++i)
        for (const QString &e : _sessions[i]->errors)
            out << QStringLiteral("connection %1: %2").arg(i).arg(e);
    return out;
}

bool ScriptedServer::allScriptsDone() const
{
    // Only sessions that got a connection count; an unused or empty script counts as done.
    for (int i = 0; i < std::min<int>(_connections, _sessions.size()); ++i)
        if (_sessions[i]->position < _sessions[i]->script.size())
            return false;
    return true;
}

QByteArray ScriptedServer::written(int index) const
{
    return index < _sessions.size() ? _sessions[index]->written : QByteArray();
}

QByteArray ScriptedServer::data(int index) const
{
    return index < _sessions.size() ? _sessions[index]->data : QByteArray();
}

bool ScriptedServer::clientClosed(int index) const
{
    return index < _sessions.size() && _sessions[index]->clientClosed;
}
