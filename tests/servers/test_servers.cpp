/*
 * Test helpers that reach the running mail servers. Servers::load reads the state.json that
 * describes them, DovecotServer drives each Dovecot instance through doveadm subprocesses, and
 * SmtpServer reads the messages the SMTP server has spooled to disk. Every doveadm call goes
 * through runDoveadm, which passes the instance's config file and turns a failed start, a timeout
 * or a nonzero exit into error text carried by Outcome. Tabular output is parsed by column name.
 * Servers keeps its DovecotServer values in a map keyed by name, and dovecot() hands out
 * references into that map.
 */
#include "tests/servers/test_servers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>

#include <unistd.h>

namespace tolvane::testing {

namespace {

// doveadm answers in milliseconds; this only bounds a hung run.
constexpr std::chrono::milliseconds doveadmTimeout{30'000};

// doveadm's exit code when a command found no user or nothing to act on.
constexpr int doveadmNoUser = 68;

// resetUser never deletes these names, so a reset user keeps them. Their messages still go in the
// final expunge over every mailbox.
const QStringList standardMailboxes = {QStringLiteral("INBOX"),  QStringLiteral("Sent"),
                                       QStringLiteral("Drafts"), QStringLiteral("Trash"),
                                       QStringLiteral("Junk"),   QStringLiteral("Archive")};

// exitCode stays -1 when doveadm did not start, timed out or did not exit normally. An empty error
// means it exited 0.
struct DoveadmRun
{
    int exitCode = -1;
    QByteArray out;
    QString error; // set when it did not run or did not exit 0
};

DoveadmRun runDoveadm(const DovecotServer &server, const QStringList &args,
                      const QByteArray &input = {})
{
    DoveadmRun run;
    QProcess process;
    // "-c" and the config path go before the subcommand, so each call uses this instance's
    // configuration.
    QStringList all = {QStringLiteral("-c"), server.configPath};
    all += args;
    process.start(server.doveadmPath, all);
    if (!process.waitForStarted(int(doveadmTimeout.count()))) {
        run.error = QStringLiteral("doveadm did not start: %1").arg(process.errorString());
        return run;
    }
    // The write channel is closed even when there is no input, so a command that reads stdin, such
    // as save, sees end of input instead of waiting until the 30 s timeout.
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(int(doveadmTimeout.count()))) {
        // The process is killed and then waited for, so it does not outlive this run. The result
        // keeps exitCode -1.
        process.kill();
        process.waitForFinished();
        run.error = QStringLiteral("doveadm %1 did not finish").arg(args.join(u' '));
        return run;
    }
    // Stdout is kept even on a nonzero exit, so doveadm() callers get the output along with the
    // error. The error text carries the trimmed stderr.
    run.out = process.readAllStandardOutput();
    // A crash maps to -1, which is nonzero, so it also produces an error text.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (run.exitCode != 0) {
        run.error = QStringLiteral("doveadm %1 exited %2: %3")
                        .arg(args.join(u' '))
                        .arg(run.exitCode)
                        .arg(QString::fromUtf8(process.readAllStandardError()).trimmed());
    }
    return run;
}

// `doveadm -f tab` output: a header line, then one line per row.
QList<QMap<QString, QString>> parseTable(const QByteArray &out)
{
    QList<QMap<QString, QString>> rows;
    // Cells are keyed by the header line's names. For "uid\tflags\n5\t\\Seen\n" the result is one
    // row {uid: "5", flags: "\\Seen"}, and the empty piece after the last newline is skipped.
    const QList<QByteArray> lines = out.split('\n');
    if (lines.isEmpty())
        return rows;
    const QList<QByteArray> header = lines.first().split('\t');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const QList<QByteArray> cells = lines[i].split('\t');
        QMap<QString, QString> row;
        // A row shorter than the header just lacks the missing keys. row.value then gives an empty
        // string, which toUInt turns into 0.
        for (qsizetype c = 0; c < header.size() && c < cells.size(); ++c)
            row.insert(QString::fromUtf8(header[c]), QString::fromUtf8(cells[c]));
        rows.append(row);
    }
    return rows;
}

// A null pointer means the caller does not want the text, so every error path can call this
// unconditionally.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString readText(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// A value that is not an array gives an empty list, and items that are not strings become empty
// strings.
QStringList stringList(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray())
        list.append(item.toString());
    return list;
}

// The Outcome carries the run's error text, which is empty when doveadm exited 0.
Outcome outcomeOf(const DoveadmRun &run)
{
    return Outcome{run.error};
}

bool makeOwnedDir(const QString &path, uint uid, uint gid)
{
    // mkpath also succeeds when the directory already exists. The chown happens only with an
    // effective uid of 0; otherwise the directory keeps the owner it was created with.
    if (!QDir().mkpath(path))
        return false;
    // As root the directory must belong to the mail user, or Dovecot cannot write to it.
    if (::geteuid() == 0 && ::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        return false;
    return true;
}

} // namespace

// --- DovecotServer ----------------------------------------------------------------------

Outcome DovecotServer::doveadm(const QStringList &args, const QByteArray &input,
                               QByteArray *output) const
{
    // The output is filled even when the command failed, so callers can inspect what doveadm
    // printed.
    DoveadmRun run = runDoveadm(*this, args, input);
    if (output)
        *output = run.out;
    return outcomeOf(run);
}

Outcome DovecotServer::deliver(const QString &user, const QString &mailbox, const QByteArray &raw,
                               quint32 *uid) const
{
    // UIDNEXT is taken before saving, so the new message is the lowest UID at or above it. A
    // mailbox that does not exist yet counts as starting at 1.
    quint32 uidNext = 0;
    if (uid) {
        QString error;
        const auto before = status(user, mailbox, &error);
        if (!before && !error.contains(u"doesn't exist"))
            return Outcome{error};
        uidNext = before ? before->uidNext : 1;
    }
    const QStringList save = {QStringLiteral("save"), QStringLiteral("-u"), user,
                              QStringLiteral("-m"), mailbox};
    DoveadmRun run = runDoveadm(*this, save, raw);
    // A missing mailbox is recognised only by its error text. It is created once and the save is
    // retried once; a second failure is returned as is.
    if (!run.error.isEmpty() && run.error.contains(u"doesn't exist")) {
        if (Outcome made = createMailbox(user, mailbox); !made)
            return made;
        run = runDoveadm(*this, save, raw);
    }
    // When no uid was asked for, the save's outcome is the result and no search runs.
    if (!run.error.isEmpty() || !uid)
        return outcomeOf(run);

    const DoveadmRun found =
        runDoveadm(*this, {QStringLiteral("-f"), QStringLiteral("tab"), QStringLiteral("search"),
                           QStringLiteral("-u"), user, QStringLiteral("mailbox"), mailbox,
                           QStringLiteral("uid"), QStringLiteral("%1:*").arg(uidNext)});
    if (!found.error.isEmpty())
        return outcomeOf(found);
    quint32 lowest = 0;
    // Example: UIDNEXT was 17 and the save produced UID 17. The search "17:*" returns 17 and it is
    // chosen; with UIDs only up to 16, the row for 16 is ignored.
    for (const auto &row : parseTable(found.out)) {
        const quint32 value = row.value(QStringLiteral("uid")).toUInt();
        // "n:*" also matches the highest UID when all are below n; only newer ones count.
        if (value >= uidNext && (lowest == 0 || value < lowest))
            lowest = value;
    }
    // lowest stays 0 when no UID at or above uidNext came back, so the saved message could not be
    // located.
    if (lowest == 0)
        return Outcome{QStringLiteral("saved message not found in %1").arg(mailbox)};
    *uid = lowest;
    return {};
}

Outcome DovecotServer::createMailbox(const QString &user, const QString &mailbox) const
{
    return doveadm({QStringLiteral("mailbox"), QStringLiteral("create"), QStringLiteral("-s"),
                    QStringLiteral("-u"), user, mailbox});
}

Outcome DovecotServer::deleteMailbox(const QString &user, const QString &mailbox) const
{
    return doveadm({QStringLiteral("mailbox"), QStringLiteral("delete"), QStringLiteral("-s"),
                    QStringLiteral("-u"), user, mailbox});
}

Outcome DovecotServer::setUidValidity(const QString &user, const QString &mailbox,
                                      quint32 value) const
{
    // The new UIDVALIDITY is passed as a decimal string, and the mailbox name comes last.
    return doveadm({QStringLiteral("mailbox"), QStringLiteral("update"), QStringLiteral("-u"), user,
                    QStringLiteral("--uid-validity"), QString::number(value), mailbox});
}

Outcome DovecotServer::addFlags(const QString &user, const QString &mailbox, const QString &uids,
                                const QStringList &flags) const
{
    // The flags are joined by spaces into one argument, for example {"\\Seen", "\\Flagged"} gives
    // "\\Seen \\Flagged". uids is a UID set string such as "1:3,7" placed after the uid search
    // key.
    return doveadm({QStringLiteral("flags"), QStringLiteral("add"), QStringLiteral("-u"), user,
                    flags.join(u' '), QStringLiteral("mailbox"), mailbox, QStringLiteral("uid"),
                    uids});
}

Outcome DovecotServer::removeFlags(const QString &user, const QString &mailbox, const QString &uids,
                                   const QStringList &flags) const
{
    return doveadm({QStringLiteral("flags"), QStringLiteral("remove"), QStringLiteral("-u"), user,
                    flags.join(u' '), QStringLiteral("mailbox"), mailbox, QStringLiteral("uid"),
                    uids});
}

Outcome DovecotServer::expunge(const QString &user, const QString &mailbox,
                               const QString &uids) const
{
    return doveadm({QStringLiteral("expunge"), QStringLiteral("-u"), user,
                    QStringLiteral("mailbox"), mailbox, QStringLiteral("uid"), uids});
}

Outcome DovecotServer::kick(const QString &user) const
{
    const DoveadmRun run = runDoveadm(*this, {QStringLiteral("kick"), user});
    // Exit code 68 means there was no user or nothing to act on, which for kick just means nobody
    // was connected.
    if (run.exitCode == doveadmNoUser)
        return {}; // nobody was connected
    return outcomeOf(run);
}

Outcome DovecotServer::resetUser(const QString &user) const
{
    // The user's sessions are disconnected before anything is listed or deleted, and a failed kick
    // stops the reset.
    if (Outcome kicked = kick(user); !kicked)
        return kicked;
    QString error;
    auto names = mailboxes(user, &error);
    if (!names)
        return Outcome{error};
    // Children before parents, so every delete finds an empty hierarchy below it.
    std::sort(names->begin(), names->end(),
              [](const QString &a, const QString &b) { return a.count(u'/') > b.count(u'/'); });
    // Example order: "a/b/c" (two slashes) comes before "a/b" (one) and then "a". Names of equal
    // depth can come in any order, since the sort is not stable.
    for (const QString &name : *names) {
        if (standardMailboxes.contains(name))
            continue;
        // A parent that only exists through its children is gone once they are.
        if (Outcome deleted = deleteMailbox(user, name);
            !deleted && !deleted.error.contains(u"doesn't exist"))
            return deleted;
    }
    // The last step expunges every message in all remaining mailboxes, so the standard ones stay
    // but end up empty.
    return doveadm({QStringLiteral("expunge"), QStringLiteral("-u"), user,
                    QStringLiteral("mailbox"), QStringLiteral("*"), QStringLiteral("all")});
}

std::optional<MailboxStatus> DovecotServer::status(const QString &user, const QString &mailbox,
                                                   QString *error) const
{
    // The field list goes as one argument. parseTable keys the row by these names, which the
    // assignments below look up.
    const DoveadmRun run = runDoveadm(
        *this, {QStringLiteral("-f"), QStringLiteral("tab"), QStringLiteral("mailbox"),
                QStringLiteral("status"), QStringLiteral("-u"), user,
                QStringLiteral("messages unseen uidnext uidvalidity highestmodseq"), mailbox});
    if (!run.error.isEmpty()) {
        setError(error, run.error);
        return std::nullopt;
    }
    const auto rows = parseTable(run.out);
    // A successful run with no data row is still treated as a failure, with its own message.
    if (rows.isEmpty()) {
        setError(error, QStringLiteral("no status for %1").arg(mailbox));
        return std::nullopt;
    }
    const auto &row = rows.first();
    MailboxStatus status;
    // A missing or non-numeric field becomes 0 through toUInt or toULongLong.
    status.messages = row.value(QStringLiteral("messages")).toUInt();
    status.unseen = row.value(QStringLiteral("unseen")).toUInt();
    status.uidNext = row.value(QStringLiteral("uidnext")).toUInt();
    status.uidValidity = row.value(QStringLiteral("uidvalidity")).toUInt();
    status.highestModSeq = row.value(QStringLiteral("highestmodseq")).toULongLong();
    return status;
}

std::optional<QList<StoredMessage>>
DovecotServer::messages(const QString &user, const QString &mailbox, QString *error) const
{
    const DoveadmRun run =
        runDoveadm(*this, {QStringLiteral("-f"), QStringLiteral("tab"), QStringLiteral("fetch"),
                           QStringLiteral("-u"), user, QStringLiteral("uid flags"),
                           QStringLiteral("mailbox"), mailbox, QStringLiteral("all")});
    if (!run.error.isEmpty()) {
        setError(error, run.error);
        return std::nullopt;
    }
    QList<StoredMessage> list;
    for (const auto &row : parseTable(run.out)) {
        StoredMessage message;
        message.uid = row.value(QStringLiteral("uid")).toUInt();
        // Flags come as one space-separated cell; SkipEmptyParts drops the empty pieces from
        // doubled spaces.
        message.flags = row.value(QStringLiteral("flags")).split(u' ', Qt::SkipEmptyParts);
        // \Recent belongs to whichever session sees a message first, here doveadm itself.
        message.flags.removeAll(QStringLiteral("\\Recent"));
        list.append(message);
    }
    // The list is sorted by ascending UID whatever order doveadm printed.
    std::sort(list.begin(), list.end(),
              [](const StoredMessage &a, const StoredMessage &b) { return a.uid < b.uid; });
    return list;
}

std::optional<QStringList> DovecotServer::mailboxes(const QString &user, QString *error) const
{
    const DoveadmRun run = runDoveadm(
        *this, {QStringLiteral("mailbox"), QStringLiteral("list"), QStringLiteral("-u"), user});
    if (!run.error.isEmpty()) {
        setError(error, run.error);
        return std::nullopt;
    }
    // Each output line is taken as one mailbox name, as doveadm prints it, and blank lines are
    // dropped.
    QStringList names = QString::fromUtf8(run.out).split(u'\n', Qt::SkipEmptyParts);
    return names;
}

Outcome DovecotServer::enableRawlog(const QString &user) const
{
    // Only the home directory and its rawlog subdirectory are created, owned by the mail user when
    // running as root. A failure at either step gives one error naming the rawlog path.
    const QString home = homeRoot + u'/' + user;
    if (!makeOwnedDir(home, mailUid, mailGid) ||
        !makeOwnedDir(home + QStringLiteral("/rawlog"), mailUid, mailGid))
        return Outcome{QStringLiteral("cannot make %1/rawlog").arg(home)};
    return {};
}

QByteArray DovecotServer::rawlog(const QString &user, bool fromServer) const
{
    // Every *.out file (fromServer) or *.in file is joined in name order. A missing directory
    // gives empty bytes, and unreadable files are skipped.
    QDir dir(homeRoot + u'/' + user + QStringLiteral("/rawlog"));
    const QString pattern = fromServer ? QStringLiteral("*.out") : QStringLiteral("*.in");
    QByteArray all;
    for (const QString &name : dir.entryList({pattern}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

// --- SmtpServer -------------------------------------------------------------------------

QList<SpooledMessage> SmtpServer::spool() const
{
    // Files are read in name order. One that cannot be opened is skipped, but invalid JSON gives
    // an empty object, so an entry with empty fields is still appended.
    QList<SpooledMessage> list;
    QDir dir(spoolDir);
    // Only the .json marks a finished entry; the server writes it last.
    for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        SpooledMessage m;
        m.id = o.value(u"id").toString();
        m.listener = o.value(u"listener").toString();
        m.tls = o.value(u"tls").toBool();
        m.authUser = o.value(u"auth_user").toString();
        m.authMechanism = o.value(u"auth_mechanism").toString();
        m.helo = o.value(u"helo").toString();
        m.mailFrom = o.value(u"mail_from").toString();
        m.mailOptions = stringList(o.value(u"mail_options"));
        m.rcptTo = stringList(o.value(u"rcpt_to"));
        m.rcptOptions = stringList(o.value(u"rcpt_options"));
        // received must be ISO 8601 with milliseconds; any other text gives a null QDateTime.
        m.received = QDateTime::fromString(o.value(u"received").toString(), Qt::ISODateWithMs);
        const QJsonObject delivered = o.value(u"delivered").toObject();
        for (auto it = delivered.begin(); it != delivered.end(); ++it)
            m.delivered.insert(it.key(), it.value().toString());
        m.deliveryError = o.value(u"delivery_error").toString();
        // The message body lives in the file named by "file", relative to the spool directory. If
        // that file cannot be opened, data stays empty.
        QFile data(dir.filePath(o.value(u"file").toString()));
        if (data.open(QIODevice::ReadOnly))
            m.data = data.readAll();
        list.append(m);
    }
    return list;
}

QList<SpooledMessage> SmtpServer::spoolFor(const QString &rcpt) const
{
    QList<SpooledMessage> list;
    for (const SpooledMessage &m : spool()) {
        if (m.rcptTo.contains(rcpt, Qt::CaseInsensitive))
            list.append(m);
    }
    return list;
}

// --- Servers ----------------------------------------------------------------------------

std::optional<Servers> Servers::load(const QString &stateDir, QString *error)
{
    // A missing or unreadable state file is reported with a hint that the servers may not be
    // started.
    const QString path = stateDir + QStringLiteral("/state.json");
    QString readError;
    const QString text = readText(path, &readError);
    if (!readError.isEmpty()) {
        setError(error, readError + QStringLiteral(" (are the servers started?)"));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (!doc.isObject()) {
        setError(error, QStringLiteral("%1: %2").arg(path, parseError.errorString()));
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    const QJsonObject smtp = o.value(u"smtp").toObject();
    // Without a non-empty dovecot object and a nonzero STARTTLS port, the file counts as
    // describing no running servers.
    if (o.value(u"dovecot").toObject().isEmpty() || smtp.value(u"starttls").toInt() == 0) {
        setError(error, path + QStringLiteral(" describes no running servers"));
        return std::nullopt;
    }

    Servers s;
    s.stateDir = stateDir;
    s.host = o.value(u"host").toString();
    s.domain = o.value(u"domain").toString();
    s.caPath = o.value(u"ca").toString();
    s.testUserPrefix = o.value(u"test_user_prefix").toString();
    s.testPassword = o.value(u"test_password").toString();
    const QJsonObject users = o.value(u"users").toObject();
    for (auto it = users.begin(); it != users.end(); ++it)
        s.users.insert(it.key(), it.value().toString());

    // Every server shares the one top-level host.
    s.smtp.host = s.host;
    s.smtp.starttlsPort = quint16(smtp.value(u"starttls").toInt());
    s.smtp.tlsPort = quint16(smtp.value(u"tls").toInt());
    s.smtp.plainPort = quint16(smtp.value(u"plain").toInt());
    s.smtp.spoolDir = smtp.value(u"spool").toString();

    const QJsonObject dovecot = o.value(u"dovecot").toObject();
    for (auto it = dovecot.begin(); it != dovecot.end(); ++it) {
        const QJsonObject d = it.value().toObject();
        DovecotServer server;
        server.name = it.key();
        server.host = s.host;
        server.imapPort = quint16(d.value(u"imap").toInt());
        server.imapsPort = quint16(d.value(u"imaps").toInt());
        server.pop3Port = quint16(d.value(u"pop3").toInt());
        server.pop3sPort = quint16(d.value(u"pop3s").toInt());
        server.tls = d.value(u"tls").toBool();
        server.specialUse = d.value(u"special_use").toBool();
        server.configPath = d.value(u"config").toString();
        server.homeRoot = d.value(u"home").toString();
        // The doveadm path and the mail uid and gid come from the top level, so each instance gets
        // the same values.
        server.doveadmPath = o.value(u"doveadm").toString();
        server.mailUid = uint(o.value(u"mail_uid").toInt());
        server.mailGid = uint(o.value(u"mail_gid").toInt());
        s._dovecot.insert(server.name, server);
    }
    return s;
}

std::optional<Servers> Servers::fromEnvironment(QString *error)
{
    const QString dir = qEnvironmentVariable("TOLVANE_SERVERS_STATE");
    if (dir.isEmpty()) {
        setError(error, QStringLiteral("TOLVANE_SERVERS_STATE is not set"));
        return std::nullopt;
    }
    return load(dir, error);
}

QList<QSslCertificate> Servers::caCertificates() const
{
    return QSslCertificate::fromPath(caPath, QSsl::Pem);
}

QString Servers::password(const QString &user) const
{
    const QString canonical = user.section(u'@', 0, 0).toLower();
    if (users.contains(canonical))
        return users.value(canonical);
    if (!testUserPrefix.isEmpty() && canonical.startsWith(testUserPrefix))
        return testPassword;
    return {};
}

// Example: the hint "My Test!" becomes "my-test-", loses its trailing dash and gives
// "<prefix>-my-test-<8 hex digits>". The cut to 24 characters comes before trimming, so a dash it
// leaves at the end also goes. Each name starts with testUserPrefix, so password() answers it with
// the test password.
QString Servers::freshUser(const QString &hint) const
{
    static const QRegularExpression notAllowed(QStringLiteral("[^a-z0-9]+"));
    QString clean = hint.toLower();
    clean.replace(notAllowed, QStringLiteral("-"));
    clean = clean.left(24);
    while (clean.startsWith(u'-'))
        clean.remove(0, 1);
    while (clean.endsWith(u'-'))
        clean.chop(1);
    const QString tag =
        QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, u'0');
    return clean.isEmpty() ? QStringLiteral("%1-%2").arg(testUserPrefix, tag)
                           : QStringLiteral("%1-%2-%3").arg(testUserPrefix, clean, tag);
}

// An unknown name ends the process through qFatal. The reference points into _dovecot, so it stays
// valid only while this Servers object is alive and its map unchanged.
const DovecotServer &Servers::dovecot(const QString &name) const
{
    const auto it = _dovecot.constFind(name);
    if (it == _dovecot.constEnd())
        qFatal("no Dovecot instance named %s", qPrintable(name));
    return *it;
}

} // namespace tolvane::testing
