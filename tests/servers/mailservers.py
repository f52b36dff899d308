#!/usr/bin/python3
"""Private IMAP/POP3/SMTP servers on 127.0.0.1 for the server tests.

    mailservers.py start <state-dir>     start everything, write <state-dir>/state.json
    mailservers.py stop <state-dir>      stop what start started (by pid) and remove its files
    mailservers.py status <state-dir>    exit 0 when every recorded process is alive
    mailservers.py doveadm <state-dir> <instance> ARGS...   doveadm against that instance

Each Dovecot instance is a separate `dovecot -c <conf>` with its own ports, run directory and mail
homes, so a variant with fewer features can run beside the full one. The SMTP side is
smtp_server.py (aiosmtpd): it authenticates against the same accounts, keeps every received message
in a spool and puts a copy for each local recipient into the main instance with `doveadm save`.

Ports are chosen free at start and written to state.json (and state.env for shell scripts).
Run directories live below /tmp: unix socket paths must stay short, and the mail user needs to
reach them whatever the permissions of the build tree are.
"""

import json
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "127.0.0.1"
DOMAIN = "tolvane.test"

# Test-only accounts. carol's password needs quoting in IMAP (quote, space, backslash) and
# dora's is not ASCII, so clients can be checked against both.
USERS = {
    "alice": "alice-secret",
    "bob": "bob-secret",
    "carol": 'c"arol pass\\word',
    "dora": "p\u00e4ssw\u00f6rd",
}
TEST_USER_PREFIX = "test"
TEST_PASSWORD = "test-secret"

# What Dovecot 2.3 announces after login, used to write reduced lists for the variants.
DOVECOT_CAPABILITIES = (
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
    "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
    "NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES "
    "WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW "
    "STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE"
).split()

INSTANCES = [
    # The full server: every extension, special-use flags, TLS.
    {"name": "main", "tls": True, "special_use": True, "drop": []},
    # An older server: no MOVE, UIDPLUS, IDLE or CONDSTORE (QRESYNC needs CONDSTORE).
    {"name": "no-extensions", "tls": True, "special_use": True,
     "drop": ["MOVE", "UIDPLUS", "IDLE", "CONDSTORE", "QRESYNC"]},
    # The usual folders exist but carry no special-use flags; clients must go by name.
    {"name": "no-special-use", "tls": True, "special_use": False, "drop": ["SPECIAL-USE"]},
    # No TLS at all: no implicit-TLS ports, no STARTTLS/STLS.
    {"name": "no-tls", "tls": False, "special_use": True, "drop": []},
]

SPECIAL_MAILBOXES = ["Sent", "Drafts", "Trash", "Junk", "Archive"]

START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0


class HarnessError(Exception):
    pass


def log(message):
    print(f"mailservers: {message}", file=sys.stderr, flush=True)


# --- processes ---------------------------------------------------------------------------


def process_start_time(pid):
    """The kernel's start time of pid, to tell our process from a later one with the same pid."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may contain spaces and parentheses: split after the last ')'.
    fields = stat[stat.rindex(")") + 2:].split()
    if fields[0] in ("Z", "X"):
        return None  # exited; a zombie nobody reaped is no process of ours any more
    return int(fields[19])


def process_record(pid):
    return {"pid": pid, "start_time": process_start_time(pid)}


def is_ours(record):
    if not record or not record.get("pid") or record.get("start_time") is None:
        return False
    return process_start_time(record["pid"]) == record["start_time"]


def stop_processes(records):
    """SIGTERM to each of our processes at once, then SIGKILL to any still there after
    STOP_TIMEOUT. A Dovecot master takes a few seconds to wind down, so they go in parallel."""
    pending = []
    for what, record in records:
        if not is_ours(record):
            continue
        try:
            os.kill(record["pid"], signal.SIGTERM)
            pending.append((what, record))
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_TIMEOUT
    while pending and time.monotonic() < deadline:
        for _, record in pending:
            reap(record["pid"])
        pending = [(what, record) for what, record in pending if is_ours(record)]
        time.sleep(0.05)
    for what, record in pending:
        log(f"{what} (pid {record['pid']}) did not stop; killing it")
        try:
            os.kill(record["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


# --- network ------------------------------------------------------------------------------


def free_ports(count):
    """Ports the kernel hands out now; all are held open together so none repeats."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((HOST, 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_for_greeting(port, expected, deadline, alive):
    """Waits until the server on port answers with a line starting with expected (or accepts,
    when expected is None)."""
    last_error = None
    while time.monotonic() < deadline:
        if not alive():
            raise HarnessError(f"server for port {port} exited during start")
        try:
            with socket.create_connection((HOST, port), timeout=2) as s:
                if expected is None:
                    return
                s.settimeout(2)
                data = b""
                while b"\n" not in data:
                    chunk = s.recv(1024)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(expected):
                    return
                last_error = f"unexpected greeting {data[:80]!r}"
        except OSError as error:
            last_error = str(error)
        time.sleep(0.05)
    raise HarnessError(f"port {port} not ready: {last_error}")


# --- files --------------------------------------------------------------------------------


def write_file(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise HarnessError(f"{' '.join(command)} failed ({result.returncode}): "
                           f"{result.stderr.strip() or result.stdout.strip()}")
    return result.stdout


def make_certificates(tls_dir):
    """A test CA and a server certificate for 127.0.0.1 and localhost signed by it."""
    os.makedirs(tls_dir, exist_ok=True)
    ca_key, ca_pem = os.path.join(tls_dir, "ca.key"), os.path.join(tls_dir, "ca.pem")
    key, csr, pem = (os.path.join(tls_dir, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(tls_dir, "server.ext")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
         "-out", ca_pem, "-days", "30", "-subj", "/O=Tolvane tests/CN=Tolvane Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/O=Tolvane tests/CN=localhost"])
    write_file(ext, "basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-out", pem, "-days", "30", "-extfile", ext])
    for path in (ca_key, key):
        os.chmod(path, 0o600)
    return {"ca": ca_pem, "cert": pem, "key": key}


def accounts():
    """Who runs what: as root the mail belongs to the `dovecot` user and logins run as
    `dovenull`; as anyone else, everything runs as that user."""
    if os.geteuid() == 0:
        mail = pwd.getpwnam("dovecot")
        login = pwd.getpwnam("dovenull").pw_name
        return {"mail_uid": mail.pw_uid, "mail_gid": mail.pw_gid,
                "internal_user": mail.pw_name, "internal_group": grp.getgrgid(mail.pw_gid).gr_name,
                "login_user": login}
    me = pwd.getpwuid(os.geteuid())
    return {"mail_uid": me.pw_uid, "mail_gid": me.pw_gid, "internal_user": me.pw_name,
            "internal_group": grp.getgrgid(me.pw_gid).gr_name, "login_user": me.pw_name}


def mailbox_block(special_use):
    lines = []
    for name in SPECIAL_MAILBOXES:
        lines.append(f"  mailbox {name} {{")
        if special_use:
            lines.append(f"    special_use = \\{name}")
        lines.append("    auto = subscribe")
        lines.append("  }")
    return "\n".join(lines)


def dovecot_config(instance, paths, ports, owner, tls):
    with open(os.path.join(HERE, "dovecot.conf.in"), encoding="utf-8") as f:
        text = f.read()
    ssl_files = ""
    if instance["tls"]:
        ssl_files = f"ssl_cert = <{tls['cert']}\nssl_key = <{tls['key']}"
        if os.path.exists("/usr/share/dovecot/dh.pem"):
            ssl_files += "\nssl_dh = </usr/share/dovecot/dh.pem"
    capability = ""
    if instance["drop"]:
        kept = [c for c in DOVECOT_CAPABILITIES if c not in instance["drop"]]
        capability = "protocol imap {\n  imap_capability = " + " ".join(kept) + "\n}"
    values = {
        "NAME": instance["name"],
        "RUN_DIR": paths["run"],
        "STATE_DIR": paths["state"],
        "LOG_PATH": paths["log"],
        "INTERNAL_USER": owner["internal_user"],
        "INTERNAL_GROUP": owner["internal_group"],
        "LOGIN_USER": owner["login_user"],
        "MAIL_UID": str(owner["mail_uid"]),
        "MAIL_GID": str(owner["mail_gid"]),
        "SSL": "yes" if instance["tls"] else "no",
        "SSL_FILES": ssl_files,
        "USERS_FILE": paths["users"],
        "TEST_PASSWORD": TEST_PASSWORD,
        "HOME_DIR": paths["home"],
        "MAILBOXES": mailbox_block(instance["special_use"]),
        "IMAP_CAPABILITY": capability,
        "IMAP_PORT": str(ports["imap"]),
        "IMAPS_PORT": str(ports.get("imaps", 0)),
        "POP3_PORT": str(ports["pop3"]),
        "POP3S_PORT": str(ports.get("pop3s", 0)),
    }
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    return text


# --- start / stop -------------------------------------------------------------------------


def state_path(state_dir):
    return os.path.join(state_dir, "state.json")


def load_state(state_dir):
    try:
        with open(state_path(state_dir), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def start_dovecot(instance, run_root, log_dir, ports, owner, tls, users_file):
    name = instance["name"]
    root = os.path.join(run_root, name)
    paths = {"run": os.path.join(root, "run"), "state": os.path.join(root, "state"),
             "home": os.path.join(root, "home"), "log": os.path.join(log_dir, f"dovecot-{name}.log"),
             "users": users_file, "config": os.path.join(root, "dovecot.conf")}
    for key in ("run", "state", "home"):
        os.makedirs(paths[key], exist_ok=True)
    os.chown(paths["home"], owner["mail_uid"], owner["mail_gid"])
    write_file(paths["config"], dovecot_config(instance, paths, ports, owner, tls))
    # The daemon keeps the descriptors it was started with: hand it a file, not a pipe, or
    # reading its output would wait for the server to exit.
    startup_log = os.path.join(root, "startup.log")
    with open(startup_log, "wb") as out:
        code = subprocess.call([shutil.which("dovecot") or "/usr/sbin/dovecot", "-c",
                                paths["config"]], stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT)
    if code != 0:
        with open(startup_log, errors="replace") as f:
            raise HarnessError(f"dovecot {name} did not start ({code}): {f.read().strip()}")

    pid_file = os.path.join(paths["run"], "master.pid")
    deadline = time.monotonic() + START_TIMEOUT
    while not os.path.exists(pid_file):
        if time.monotonic() > deadline:
            raise HarnessError(f"dovecot {name} wrote no pid file")
        time.sleep(0.02)
    with open(pid_file) as f:
        record = process_record(int(f.read().strip()))
    entry = {"config": paths["config"], "tls": instance["tls"],
             "special_use": instance["special_use"], "home": paths["home"], "log": paths["log"],
             "process": record, **ports}
    return entry


def wait_dovecot_ready(name, entry, deadline):
    def alive():
        return is_ours(entry["process"])
    try:
        wait_for_greeting(entry["imap"], b"* OK", deadline, alive)
        wait_for_greeting(entry["pop3"], b"+OK", deadline, alive)
        for key in ("imaps", "pop3s"):
            if key in entry:
                wait_for_greeting(entry[key], None, deadline, alive)
    except HarnessError as error:
        raise HarnessError(f"dovecot {name}: {error}")


def start_smtp(state, log_dir, spool_dir, ports, tls):
    config = {
        "host": HOST, "domain": DOMAIN, "ports": ports, "cert": tls["cert"], "key": tls["key"],
        "users": USERS, "test_user_prefix": TEST_USER_PREFIX, "test_password": TEST_PASSWORD,
        "doveadm": state["doveadm"], "dovecot_config": state["dovecot"]["main"]["config"],
        "spool": spool_dir,
    }
    config_path = os.path.join(state["run_dir"], "smtp.json")
    write_json(config_path, config)
    log_path = os.path.join(log_dir, "smtp.log")
    with open(log_path, "ab") as out:
        process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "smtp_server.py"), config_path],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            start_new_session=True)
    entry = {"spool": spool_dir, "log": log_path, "process": process_record(process.pid),
             **ports}

    def alive():
        return process.poll() is None
    deadline = time.monotonic() + START_TIMEOUT
    try:
        wait_for_greeting(ports["starttls"], b"220", deadline, alive)
        wait_for_greeting(ports["plain"], b"220", deadline, alive)
        wait_for_greeting(ports["tls"], None, deadline, alive)
    except HarnessError as error:
        raise HarnessError(f"smtp: {error}")
    return entry


def write_env(state_dir, state):
    lines = [f"TOLVANE_SERVERS_STATE={state_dir}", f"TOLVANE_SERVERS_HOST={state['host']}",
             f"TOLVANE_SERVERS_CA={state['ca']}"]
    for name, entry in state["dovecot"].items():
        prefix = "TOLVANE_" + name.upper().replace("-", "_")
        for key in ("imap", "imaps", "pop3", "pop3s"):
            if key in entry:
                lines.append(f"{prefix}_{key.upper()}={entry[key]}")
    for key in ("starttls", "tls", "plain"):
        lines.append(f"TOLVANE_SMTP_{key.upper()}={state['smtp'][key]}")
    write_file(os.path.join(state_dir, "state.env"), "\n".join(lines) + "\n")


def start(state_dir):
    # The ports are free when chosen but another process may take one before Dovecot binds it:
    # one more try with new ports covers that.
    for attempt in (1, 2):
        code = start_once(state_dir, last_try=attempt == 2)
        if code == 0:
            return 0
    return code


def start_once(state_dir, last_try):
    started = time.monotonic()
    stop(state_dir, quiet=True)  # whatever an interrupted run left behind
    os.makedirs(state_dir, exist_ok=True)
    log_dir = os.path.join(state_dir, "logs")
    spool_dir = os.path.join(state_dir, "smtp-spool")
    for path in (log_dir, spool_dir):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)

    run_root = tempfile.mkdtemp(prefix="tolvane-mail-", dir="/tmp")
    os.chmod(run_root, 0o755)
    owner = accounts()
    state = {
        "version": 1, "host": HOST, "domain": DOMAIN, "state_dir": state_dir, "run_dir": run_root,
        "users": USERS, "test_user_prefix": TEST_USER_PREFIX, "test_password": TEST_PASSWORD,
        "doveadm": shutil.which("doveadm") or "/usr/bin/doveadm",
        "mail_uid": owner["mail_uid"], "mail_gid": owner["mail_gid"], "dovecot": {}, "smtp": {},
    }
    # Written early so that `stop` can clean up after a start that failed half-way.
    write_json(state_path(state_dir), state)
    try:
        tls = make_certificates(os.path.join(run_root, "tls"))
        state["ca"] = tls["ca"]
        users_file = os.path.join(run_root, "users")
        write_file(users_file, "".join(f"{u}:{{PLAIN}}{p}\n" for u, p in USERS.items()), 0o640)
        if os.geteuid() == 0:
            os.chown(users_file, 0, owner["mail_gid"])

        wanted = 0
        for instance in INSTANCES:
            wanted += 4 if instance["tls"] else 2
        ports = iter(free_ports(wanted + 3))
        for instance in INSTANCES:
            keys = ["imap", "imaps", "pop3", "pop3s"] if instance["tls"] else ["imap", "pop3"]
            instance_ports = {key: next(ports) for key in keys}
            state["dovecot"][instance["name"]] = start_dovecot(
                instance, run_root, log_dir, instance_ports, owner, tls, users_file)
            write_json(state_path(state_dir), state)
        deadline = time.monotonic() + START_TIMEOUT
        for name, entry in state["dovecot"].items():
            wait_dovecot_ready(name, entry, deadline)

        smtp_ports = {"starttls": next(ports), "tls": next(ports), "plain": next(ports)}
        state["smtp"] = {"process": None, **smtp_ports}
        write_json(state_path(state_dir), state)
        state["smtp"] = start_smtp(state, log_dir, spool_dir, smtp_ports, tls)
        write_json(state_path(state_dir), state)
        write_env(state_dir, state)
    except (HarnessError, OSError, KeyError) as error:
        log(f"start failed: {error}")
        if last_try:
            dump_logs(log_dir)
        stop(state_dir, quiet=True)
        return 1
    log(f"started {len(state['dovecot'])} Dovecot instances and SMTP in "
        f"{time.monotonic() - started:.1f}s; state in {state_path(state_dir)}")
    return 0


def dump_logs(log_dir):
    try:
        names = sorted(os.listdir(log_dir))
    except OSError:
        return
    for name in names:
        with open(os.path.join(log_dir, name), errors="replace") as f:
            tail = f.readlines()[-20:]
        if tail:
            log(f"--- {name}")
            sys.stderr.writelines(tail)


def stop(state_dir, quiet=False):
    state = load_state(state_dir)
    if state is None:
        if not quiet:
            log("nothing to stop")
        return 0
    records = [("smtp", state.get("smtp", {}).get("process"))]
    records += [(f"dovecot {name}", entry.get("process"))
                for name, entry in state.get("dovecot", {}).items()]
    stop_processes(records)
    run_dir = state.get("run_dir", "")
    # Only ever remove a directory this harness made.
    if os.path.basename(run_dir).startswith("tolvane-mail-") and \
            os.path.dirname(run_dir) == "/tmp":
        shutil.rmtree(run_dir, ignore_errors=True)
    for name in ("state.json", "state.env"):
        try:
            os.remove(os.path.join(state_dir, name))
        except FileNotFoundError:
            pass
    if not quiet:
        log("stopped")
    return 0


def status(state_dir):
    state = load_state(state_dir)
    if state is None:
        log("not running")
        return 1
    records = [("smtp", state["smtp"].get("process"))]
    records += [(f"dovecot {n}", e["process"]) for n, e in state["dovecot"].items()]
    dead = [what for what, record in records if not is_ours(record)]
    if dead:
        log("not running: " + ", ".join(dead))
        return 1
    print(json.dumps(state, indent=2, ensure_ascii=False))
    return 0


def doveadm(state_dir, name, args):
    state = load_state(state_dir)
    if state is None or name not in state["dovecot"]:
        log(f"no running instance {name!r}")
        return 1
    return subprocess.call([state["doveadm"], "-c", state["dovecot"][name]["config"], *args])


def ensure_aiosmtpd():
    """The SMTP server needs Debian's python3-aiosmtpd, which a python3 earlier on PATH (pyenv,
    a venv) may not see: run again under the system interpreter then."""
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
            os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
        raise HarnessError("python3-aiosmtpd is not installed")


def main(argv):
    if len(argv) < 3 or argv[1] not in ("start", "stop", "status", "doveadm"):
        print(__doc__, file=sys.stderr)
        return 2
    command, state_dir = argv[1], os.path.abspath(argv[2])
    try:
        if command == "start":
            ensure_aiosmtpd()
            return start(state_dir)
        if command == "stop":
            return stop(state_dir)
        if command == "status":
            return status(state_dir)
        if len(argv) < 4:
            print(__doc__, file=sys.stderr)
            return 2
        return doveadm(state_dir, argv[3], argv[4:])
    except HarnessError as error:
        log(str(error))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
