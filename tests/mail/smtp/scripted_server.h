#pragma once

// A scripted mail server on 127.0.0.1 (a real QTcpServer on a free port), in the style of
// KIMAP's FakeServer, for what a real server cannot be made to do:
//   "S: text"  the server sends the line (CRLF added); consecutive S: lines go out in one write
//   "S| text"  the line goes out on its own, a moment after what came before, so that the client
//              reads it separately (split replies)
//   "S~ text"  like S| but without CRLF: half a line
//   "C: text"  the client must write this line next, byte for byte (CRLF added)
//   "D"        the client sends a DATA body: lines up to the "." line are kept in data()
//   "R n"      the client sends n raw bytes (a BDAT chunk), kept in data()
//   "X"        the server closes the connection
// A script that runs out goes silent. One script per connection, in order.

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

// Runs a task to its end in a nested event loop; rethrows its failure. (QCoro 0.8's waitFor
// never returns when the task throws, so the failure is caught inside.)
template <typename T> T awaitTask(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    std::optional<T> value;
    auto wrapper = [](QCoro::Task<T> inner, std::exception_ptr &error,
                      std::optional<T> &out) -> QCoro::Task<void> {
        try {
            out = co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper(std::move(task), failure, value));
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

inline void awaitTask(QCoro::Task<void> task)
{
    std::exception_ptr failure;
    auto wrapper = [](QCoro::Task<void> inner, std::exception_ptr &error) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper(std::move(task), failure));
    if (failure)
        std::rethrow_exception(failure);
}

// The failure text of a task that must fail, or "" when it succeeded; `E` checks the type.
template <typename E, typename T> QString failureOf(QCoro::Task<T> task, bool *matched = nullptr)
{
    try {
        static_cast<void>(awaitTask(std::move(task)));
    } catch (const E &error) {
        if (matched)
            *matched = true;
        return QString::fromUtf8(error.what());
    } catch (const std::exception &error) {
        if (matched)
            *matched = false;
        return QStringLiteral("unexpected failure: ") + QString::fromUtf8(error.what());
    }
    if (matched)
        *matched = false;
    return {};
}
