/*
 * Drives scripted IMAP conversations over an in-memory transport. Each factory call takes the next
 * queued Session, or a refusing one once the queue runs out, and wraps it in a FakeTransport.
 * FakeServer keeps a shared_ptr to every queued Session, so errors, written bytes and script
 * position stay readable after the transport is gone. The work runs on zero-delay timers. open()
 * schedules play(), which batches server lines up to the next client line. Each write() schedules
 * matchClient(), which consumes matching client lines and calls play() again.
 */
#include "fake_server.h"

#include "mail/imap/errors.h"

#include <QTimer>

// State of one scripted connection, shared by FakeServer and its FakeTransport.
struct FakeServer::Session
{
    QStringList script;
    // Index of the next script line to play or match; it equals script.size() once the script is
    // done.
    int position = 0;
    bool refuse = false;
    QByteArray written;
    // Client bytes received but not yet matched against a C: line; they may hold only part of a
    // line.
    QByteArray pendingClient;
    QStringList errors;
    // Either end can set this. Once it is true, writes are dropped and queued deliveries are
    // skipped.
    bool closed = false;
};

namespace {

class FakeTransport final : public mail::imap::Transport
{
public:
    FakeTransport(std::shared_ptr<FakeServer::Session> session, int chunkSize)
        : _session(std::move(session)), _chunkSize(chunkSize)
    {}

    QCoro::Task<void> open(const QString &, quint16, bool tls) override
    {
        // A refusing session throws before any timer is set, so nothing is ever delivered on it.
        if (_session->refuse)
            throw mail::ImapConnectionError(
                QStringLiteral("Connection refused by the fake server."));
        _encrypted = tls;
        // Deferred to the event loop so the greeting arrives after open() has returned.
        QTimer::singleShot(0, this, [this] { play(); });
        co_return;
    }
    QCoro::Task<void> startTls() override
    {
        _encrypted = true;
        co_return;
    }
    void write(const QByteArray &bytes) override
    {
        if (_session->closed)
            return;
        _session->written += bytes;
        _session->pendingClient += bytes;
        QTimer::singleShot(0, this, [this] { matchClient(); });
    }
    QByteArray readAll() override { return std::exchange(_incoming, {}); }
    void close() override { _session->closed = true; }
    bool isEncrypted() const override { return _encrypted; }

private:
    QString nextLine() const
    {
        return _session->position < _session->script.size() ? _session->script[_session->position]
                                                            : QString();
    }

    void matchClient()
    {
        while (!_session->closed && nextLine().startsWith(QLatin1String("C: "))) {
            // The script line plus CRLF; for the line C: Hi\r\nyou this is 9 bytes: H, i, CR, LF,
            // y, o, u, CR, LF.
            const QByteArray expected = nextLine().mid(3).toUtf8() + "\r\n";
            QByteArray &pending = _session->pendingClient;
            // A short but matching prefix, such as A1 NO of A1 NOOP plus CRLF, waits for the next
            // write; a short non-prefix is a mismatch.
            if (pending.size() < expected.size()) {
                if (!expected.startsWith(pending))
                    fail(expected, pending);
                return;
            }
            if (!pending.startsWith(expected)) {
                fail(expected, pending);
                return;
            }
            pending.remove(0, expected.size());
            // Advancing past the client line lets play() send the replies that follow it.
            ++_session->position;
            play();
        }
        // Bytes left over when the script expects no client line, at X or at its end, are
        // reported.
        if (!_session->pendingClient.isEmpty() && !_session->closed &&
            !nextLine().startsWith(QLatin1String("C: "))) {
            _session->errors << QStringLiteral("unexpected client bytes: %1")
                                    .arg(QString::fromUtf8(_session->pendingClient));
            _session->pendingClient.clear();
        }
    }

    void fail(const QByteArray &expected, const QByteArray &actual)
    {
        _session->errors << QStringLiteral("expected %1 got %2")
                                .arg(QString::fromUtf8(expected).trimmed(),
                                     QString::fromUtf8(actual).trimmed());
        // Dropping the pending bytes reports a mismatch once instead of again on every later
        // write.
        _session->pendingClient.clear();
    }

    // Sends every server line up to the next client line.
    void play()
    {
        QByteArray out;
        bool closeAfter = false;
        while (_session->position < _session->script.size()) {
            const QString line = nextLine();
            if (line.startsWith(QLatin1String("S: "))) {
                out += line.mid(3).toUtf8() + "\r\n";
                ++_session->position;
            } else if (line == QLatin1String("X")) {
                ++_session->position;
                closeAfter = true;
                break;
            } else {
                break;
            }
        }
        deliver(out, closeAfter);
    }

    void deliver(const QByteArray &bytes, bool closeAfter)
    {
        // Chunk size 0 sends the batch as one piece; the max with 1 keeps the step positive when
        // the batch is empty. With chunk 1, a 10-byte batch gives ten timers and ten readyRead
        // signals.
        const int chunk = _chunkSize > 0 ? _chunkSize : int(std::max<qsizetype>(bytes.size(), 1));
        QPointer<FakeTransport> self(this);
        for (qsizetype offset = 0; offset < bytes.size(); offset += chunk) {
            const QByteArray piece = bytes.mid(offset, chunk);
            QTimer::singleShot(0, this, [this, piece] {
                if (_session->closed)
                    return;
                _incoming += piece;
                Q_EMIT readyRead();
            });
        }
        if (closeAfter)
            QTimer::singleShot(0, this, [this] {
                if (_session->closed)
                    return;
                _session->closed = true;
                Q_EMIT closed(QStringLiteral("Connection closed by the server."));
            });
    }

    std::shared_ptr<FakeServer::Session> _session;
    int _chunkSize;
    QByteArray _incoming;
    bool _encrypted = false;
};

} // namespace

void FakeServer::addScript(QStringList script)
{
    auto session = std::make_shared<Session>();
    session->script = std::move(script);
    _sessions << session;
}

void FakeServer::addRefusedConnection()
{
    auto session = std::make_shared<Session>();
    session->refuse = true;
    _sessions << session;
}

mail::imap::TransportFactory FakeServer::factory()
{
    return [this]() -> std::unique_ptr<mail::imap::Transport> {
        std::shared_ptr<Session> session;
        if (_next < _sessions.size()) {
            session = _sessions[_next++];
        } else {
            session = std::make_shared<Session>();
            session->refuse = true;
        }
        ++_opened;
        return std::make_unique<FakeTransport>(session, _chunkSize);
    };
}

QStringList FakeServer::errors() const
{
    QStringList out;
    // Connections are numbered from 1 in these messages, while written() takes a 0-based index.
    for (int i = 0; i < _sessions.size(); ++i)
        for (const QString &e : _sessions[i]->errors)
            out << QStringLiteral("connection %1: %2").arg(i + 1).arg(e);
    return out;
}

bool FakeServer::allScriptsDone() const
{
    // Only sessions handed out count, so a script that was never opened does not make this false.
    for (int i = 0; i < _next; ++i)
        if (_sessions[i]->position < _sessions[i]->script.size())
            return false;
    return true;
}

QByteArray FakeServer::written(int index) const
{
    return index < _sessions.size() ? _sessions[index]->written : QByteArray();
}
