#!/usr/bin/python3
"""Times the engine against curl and lftp on a local FTP server, prints one table and
rewrites docs/performance.md with it.

    bench/run [--server vsftpd|pure-ftpd] [--runs N] [--quick] [--workloads 1,3,5]
              [--latency 20,60] [--counts 1000,10000] [--list-counts 10000,100000]

bench/run installs the dependencies and builds the two helper programs first; this driver
expects them in --build (build-bench). Workloads:

    1  one large file, plain FTP: download to disk, download to /dev/null, upload
    2  the same file over explicit FTP over TLS: download to disk, upload
    3  1000 files of 4 KiB, 5 connections, download and upload, plain and TLS
    4  200 files of 1 MiB, the same
    5  listing one folder of 10,000 entries
    6  peak resident memory of each client during workloads 1 and 3
    7  over a link with a round-trip time (each of --latency, in ms): log-on and a listing of
       100 entries; 300 files of 4 KiB down and up with 5 connections, plain and TLS; one
       64 MiB file down; and, for the engine alone, a second task on a session that has
       already finished one, with the round trips until its RETR or STOR
    8  at scale: folders of --counts small files (default 1k, 10k, 50k, 100k) in one flat
       folder, and a tree of 10,000 files three folders deep, downloaded with 5 connections:
       time, CPU and peak memory per file
    9  at scale: listings of --list-counts entries (default 10k, 100k, 300k), MLSD from
       pure-ftpd and LIST from vsftpd (the engine picks MLSD whenever a server offers it),
       the engine against curl
    10 1,000 single-file download tasks queued at once against one folder task of the same
       files (the engine alone)

Workloads 7 to 10 run only when named: they take from several minutes to half an hour.

Every client is timed the same way: wall-clock time of its whole process (start, connect,
log in, transfer, quit), with its peak resident memory and its CPU time (user + system) as
GNU time reports them. Workload 7 puts bench/latency_relay between the clients and the
server.
"""

import argparse
import contextlib
import dataclasses
import datetime
import json
import os
import platform
import re
import socket
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
FIXTURE = REPO / "engine" / "testsupport" / "fixtures" / "ftpserver.py"
SERVER_DEBS = REPO / ".cache" / "ftp-servers" / "debs"
PYTHON = "/usr/bin/python3"
# No single client process may run longer than this; a hang ends as a failed run.
CLIENT_TIMEOUT = 600
KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
CONNS = 5
MEMORY_TARGET_KIB = 64 * 1024
# Workload 7: the relay listens here and the server names this address in its passive
# replies, on a fixed range of ports below the kernel's ephemeral ones.
RELAY_HOST = "127.0.0.2"
RELAY_WINDOW = 4 * MiB
SECOND_TASK_TARGET_RTTS = 3


@dataclass
class Sizes:
    big: int
    small_count: int
    small_size: int
    medium_count: int
    medium_size: int
    list_count: int
    lat_count: int       # workload 7: files of lat_size in the folder rows
    lat_size: int
    lat_big: int         # workload 7: the large file
    lat_list: int        # workload 7: entries listed
    scale_counts: tuple  # workload 8: files in each flat folder
    scale_size: int
    tree_count: int      # workload 8: files in the tree
    list_counts: tuple   # workload 9: entries in each listing
    queue_count: int     # workload 10: files queued one by one


FULL = Sizes(big=1 * GiB, small_count=1000, small_size=4 * KiB,
             medium_count=200, medium_size=1 * MiB, list_count=10000,
             lat_count=300, lat_size=4 * KiB, lat_big=64 * MiB, lat_list=100,
             scale_counts=(1000, 10000, 50000, 100000), scale_size=1 * KiB, tree_count=10000,
             list_counts=(10000, 100000, 300000), queue_count=1000)
QUICK = Sizes(big=64 * MiB, small_count=100, small_size=4 * KiB,
              medium_count=20, medium_size=1 * MiB, list_count=1000,
              lat_count=60, lat_size=4 * KiB, lat_big=16 * MiB, lat_list=100,
              scale_counts=(1000, 5000), scale_size=1 * KiB, tree_count=1000,
              list_counts=(10000, 30000), queue_count=100)
# Workload 8: a tree of folders TREE_FANOUT wide at each of its TREE_DEPTH levels, with its
# files spread evenly over the deepest folders.
TREE_FANOUT, TREE_DEPTH = 10, 3
# Workload 9: pure-ftpd lists at most this many entries (the fixture's own limit is 100,000).
WIDE_LISTING = 1_000_000
WIDE_SERVER = REPO / "bench" / "wide_listing_server.py"

INTRO = """\
# Performance

This page compares the Tarnwick engine with curl and lftp on one machine, each talking to
a local {server} over loopback. Each workload runs the three clients one after the other,
rotating who goes first in each round, and the table shows the median wall-clock time of
the whole client process: start, connect, log in, transfer, quit. The engine runs through
`bench/ravlin_bench`, a small program that drives `libravlin.so` through its exported
functions, one transfer per process. Every client's first download and upload of each
workload is compared byte for byte with the source afterwards, outside the timed part.
Memory is each process's peak resident set, as GNU time reports it. The ceiling rows show
what the machine itself manages: raw TCP over loopback with no protocol at all, and a
plain `cp` of the large file.

To measure again, run `bench/run` as root on Debian 12 (`--quick` for a short try with
smaller files and one round, `--server vsftpd|pure-ftpd`, `--runs N`, `--workloads 1,3`,
`--workloads 7` for the rows over a link with latency below, about half an hour, and
`--latency 20,60` for their round-trip times; `--workloads 8,9,10` for the rows at scale,
with `--counts` and `--list-counts` for their sizes). It installs what it needs from
Debian's archive, builds the engine in Release in `build-bench`, and rewrites this page; a
section whose workloads did not run keeps the figures of the last run that had them.
"""


def bench_sizes(args):
    sizes = QUICK if args.quick else FULL
    if args.counts:
        sizes = dataclasses.replace(sizes, scale_counts=args.counts)
    if args.list_counts:
        sizes = dataclasses.replace(sizes, list_counts=args.list_counts)
    if args.tree_count is not None:
        sizes = dataclasses.replace(sizes, tree_count=args.tree_count)
    return sizes


def latency_prefix(rtt_ms):
    return f"{rtt_ms} ms RTT: " if rtt_ms else ""


def human_size(n):
    for unit, size in (("GiB", GiB), ("MiB", MiB), ("KiB", KiB)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    return f"{n} bytes"


def progress(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------
# Running and timing a client process


@dataclass
class Command:
    argv: list
    env: dict = field(default_factory=dict)


@dataclass
class Outcome:
    seconds: float
    rss_kib: int
    ok: bool
    error: str
    stdout: str
    cpu: float = 0.0  # user + system seconds


def run_timed(command, workdir, timeout=CLIENT_TIMEOUT):
    """Runs one client process; wall-clock seconds around it, its peak RSS and its CPU time.

    The peak comes from GNU time rather than from our own wait4(): the kernel carries a
    process's peak over into what it execs, so whatever this Python process starts would
    begin at Python's peak. time's child begins at time's, which is small."""
    out_path, err_path = workdir / "client.out", workdir / "client.err"
    rss_path = workdir / "client.rss"
    # Only root may read what a client prints: verbose logs can carry the password.
    private = {"opener": lambda path, flags: os.open(path, flags, 0o600)}
    with open(out_path, "wb", **private) as out, open(err_path, "wb", **private) as err:
        start = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "--format=%M %U %S",
                                    f"--output={rss_path}",
                                    *command.argv], env={**os.environ, **command.env},
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   start_new_session=True)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        seconds = time.monotonic() - start
    stdout = out_path.read_text(errors="replace")
    error = ""
    if seconds >= timeout:
        error = f"killed after {timeout:.0f} s"
    elif process.returncode != 0:
        tail = (stdout + err_path.read_text(errors="replace")).strip().splitlines()[-3:]
        error = f"exit code {process.returncode}: " + " / ".join(tail)
    # After a failed command, time writes a line about it before the figures.
    lines = rss_path.read_text().splitlines() if rss_path.exists() else []
    words = lines[-1].split() if lines else []
    rss_kib, cpu = 0, 0.0
    if len(words) == 3 and words[0].isdigit():
        rss_kib, cpu = int(words[0]), float(words[1]) + float(words[2])
    return Outcome(seconds, rss_kib, not error, error, stdout, cpu)


def time_wait_sockets():
    """TCP connections of the whole machine waiting out their TIME-WAIT."""
    for line in Path("/proc/net/sockstat").read_text().splitlines():
        if line.startswith("TCP:"):
            words = line.split()
            return int(words[words.index("tw") + 1])
    return 0


def settle_sockets(limit=3000, longest=65):
    """Waits (at most longest seconds) until fewer than limit connections are in TIME-WAIT.

    Every small file is a data connection of its own, and a run of 1000 of them leaves as
    many ports in TIME-WAIT for a minute; once tens of thousands pile up, the server fails
    to open its passive ports ("425 ... Address already in use") for whichever client
    comes next. Waiting for them keeps one run's leftovers out of the next one's figures."""
    deadline = time.monotonic() + longest
    while time_wait_sockets() >= limit and time.monotonic() < deadline:
        time.sleep(1)


def same_file(expected, actual):
    """None when both files hold the same bytes, else what differs."""
    if not Path(actual).is_file():
        return f"{actual} is missing"
    result = subprocess.run(["cmp", "--silent", str(expected), str(actual)], timeout=600)
    return None if result.returncode == 0 else f"{actual} differs from {expected}"


def files_under(folder):
    """Relative paths of the files in a folder and its subfolders."""
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file())


def same_folder(expected, actual):
    want = files_under(expected)
    got = files_under(actual) if actual.is_dir() else []
    if got != want:
        return f"{actual} holds {len(got)} files instead of {len(want)}"
    for name in want:
        if (expected / name).read_bytes() != (actual / name).read_bytes():
            return f"{actual / name} differs from {expected / name}"
    return None


# ---------------------------------------------------------------------------------------
# The FTP server


@dataclass
class Server:
    name: str
    tls: bool
    host: str
    port: int
    user: str
    password: str
    ca_file: str
    home: Path
    features: list


@contextlib.contextmanager
def running_server(name, mode, workdir, env=None, wide_listing=False):
    # The wide-listing launcher is the fixture with pure-ftpd's listing limit raised.
    launcher = [str(WIDE_SERVER), str(WIDE_LISTING)] if wide_listing else [str(FIXTURE)]
    process = subprocess.Popen([PYTHON, *launcher, "start", name, "--mode", mode,
                                "--workdir", str(workdir)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env={**os.environ, **(env or {})})
    try:
        # The fixture gives up on its own after a few start attempts of 15 s each.
        info = json.loads(process.stdout.readline() or "{}")
        if "port" not in info:
            raise SystemExit(f"bench: {name} ({mode}) did not start: {info}")
        yield Server(name, mode != "plain", info["host"], info["port"], info["user"],
                     info["password"], info["ca_file"], Path(info["home"]),
                     info.get("features") or [])
    finally:
        # EOF on its stdin stops the server and removes its folder.
        process.stdin.close()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)


def free_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def relayed(server, build, workdir, rtt_ms, passive):
    """The server as the clients see it through bench/latency_relay: RELAY_HOST, a
    control port of its own and the server's passive ports, each direction delayed by
    rtt_ms / 2. Yields (server, the relay's command log)."""
    log = workdir / f"relay-{rtt_ms}.log"
    port = free_port(RELAY_HOST)
    process = subprocess.Popen(
        [str(build / "bench" / "latency_relay"), "--listen", RELAY_HOST,
         "--upstream", server.host, "--control", f"{port}:{server.port}",
         "--passive", f"{passive[0]}-{passive[1]}", "--rtt-ms", str(rtt_ms),
         "--window", str(RELAY_WINDOW), "--log", str(log)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if process.stdout.readline().strip() != "ready":
            raise SystemExit(f"bench: latency_relay did not start (ports {passive[0]}-"
                             f"{passive[1]} on {RELAY_HOST} taken? see --passive-ports)")
        yield (Server(server.name, server.tls, RELAY_HOST, port, server.user,
                      server.password, server.ca_file, server.home, server.features), log)
    finally:
        # EOF on its stdin ends the relay.
        process.stdin.close()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def relay_check(server):
    """Milliseconds from connecting to the end of the greeting, and of one NOOP's round
    trip, through the relay: what the link costs before any client is timed."""
    def reply(stream):
        # Bounded: a greeting has a few lines.
        for _ in range(100):
            line = stream.readline()
            if not line or (line[:3].isdigit() and line[3:4] == b" "):
                return
    start = time.monotonic()
    with socket.create_connection((server.host, server.port), timeout=10) as sock:
        stream = sock.makefile("rb")
        reply(stream)
        greeting = time.monotonic() - start
        start = time.monotonic()
        sock.sendall(b"NOOP\r\n")
        reply(stream)
        noop = time.monotonic() - start
        sock.sendall(b"QUIT\r\n")
    return greeting * 1000, noop * 1000


def first_command_after(log, since_ns, verbs):
    """When the relay first saw one of verbs on a control connection at or after since_ns,
    in CLOCK_MONOTONIC nanoseconds, or None."""
    for line in log.read_text().splitlines() if log.exists() else []:
        words = line.split()
        if len(words) == 3 and words[2] in verbs and int(words[0]) >= since_ns:
            return int(words[0])
    return None


def forget_pam_copies(server):
    """vsftpd logs users in through pam_wrapper, which copies its service folder to a
    /tmp/pam.<letter> folder at every login and leaves it behind; once a few dozen pile up,
    new logins pick taken names and fail. The fixture clears them when the server stops;
    between runs no session of ours is open, so ours (those naming our passdb) go now."""
    if server.name != "vsftpd":
        return
    passdb = str(server.home.parent / "etc" / "passdb")
    for folder in Path("/tmp").glob("pam.?"):
        with contextlib.suppress(OSError):
            if passdb in (folder / "tarnwick-ftp").read_text():
                shutil.rmtree(folder, ignore_errors=True)


def server_version(name):
    debs = sorted(SERVER_DEBS.glob(f"{name}_*.deb"))
    return debs[0].name.split("_")[1].replace("%3a", ":") if debs else "unknown"


def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


# ---------------------------------------------------------------------------------------
# Clients: each builds the command line for one operation. Remote paths are absolute from
# the FTP home; a remote folder ends with "/".


class Client:
    name = ""

    def __init__(self, server, build, workdir):
        self.server = server
        self.build = build
        self.workdir = workdir

    def private_file(self, name, text):
        """A file only root can read, for what carries the fixture's password."""
        path = self.workdir / name
        path.touch(mode=0o600)
        path.chmod(0o600)
        path.write_text(text)
        return path


class Engine(Client):
    name = "engine"

    def _command(self, *args):
        s = self.server
        argv = [str(self.build / "bench" / "ravlin_bench"), *args, "--host", s.host,
                "--port", str(s.port), "--user", s.user, "--password", s.password]
        if s.tls:
            # The engine trusts OpenSSL's default paths; this run's CA goes in through them.
            return Command(argv + ["--tls"], {"SSL_CERT_FILE": s.ca_file})
        return Command(argv)

    def download_file(self, remote, local):
        return self._command("download", "--remote", remote, "--local", str(local))

    def upload_file(self, local, remote):
        return self._command("upload", "--remote", remote, "--local", str(local))

    def download_folder(self, remote, local, names):
        return self._command("download", "--conns", str(CONNS), "--remote", remote,
                             "--local", str(local))

    def upload_folder(self, local, remote, names):
        return self._command("upload", "--conns", str(CONNS), "--remote", remote,
                             "--local", f"{local}/")

    def list(self, remote):
        return self._command("list", "--remote", remote)

    def second_task(self, download, local, remote):
        return self._command("second-download" if download else "second-upload",
                             "--remote", remote, "--local", str(local))

    def queue_files(self, remote, local, names_file):
        return self._command("queue-download", "--conns", str(CONNS), "--remote", remote,
                             "--local", f"{local}/", "--names", str(names_file))

    def entries(self, outcome):
        return json.loads(outcome.stdout)["entries"]


class Curl(Client):
    name = "curl"

    def __init__(self, *args):
        super().__init__(*args)
        s = self.server
        auth = self.private_file("curl-auth.conf", f'user = "{s.user}:{s.password}"\n')
        self.base = ["curl", "--silent", "--show-error", "--no-progress-meter", "-K", str(auth)]
        if s.tls:
            self.base += ["--ssl-reqd", "--cacert", s.ca_file]
        self.lists = 0

    def url(self, remote):
        return f"ftp://{self.server.host}:{self.server.port}{remote}"

    def _config(self, lines):
        # curl has no folder transfer: it gets every file as its own URL, 5 at a time.
        self.lists += 1
        path = self.workdir / f"curl-list-{self.lists}.conf"
        path.write_text("".join(f'{key} = "{value}"\n' for key, value in lines))
        return path

    def download_file(self, remote, local):
        return Command(self.base + ["-o", str(local), self.url(remote)])

    def upload_file(self, local, remote):
        return Command(self.base + ["-T", str(local), self.url(remote)])

    def download_folder(self, remote, local, names):
        config = self._config(pair for name in names for pair in
                              (("url", self.url(remote + name)), ("output", f"{local}/{name}")))
        return Command(self.base + ["-Z", "--parallel-max", str(CONNS), "--create-dirs",
                                    "-K", str(config)])

    def upload_folder(self, local, remote, names):
        config = self._config(pair for name in names for pair in
                              (("upload-file", f"{local}/{name}"),
                               ("url", self.url(f"{remote}/{name}"))))
        return Command(self.base + ["-Z", "--parallel-max", str(CONNS), "--ftp-create-dirs",
                                    "-K", str(config)])

    def list(self, remote):
        if "MLSD" in self.server.features:
            return Command(self.base + ["-X", "MLSD", self.url(remote)])
        return Command(self.base + [self.url(remote)])

    def entries(self, outcome):
        return count_names(outcome.stdout)

    def tls_probe(self, remote, local):
        """A verbose download, and the file its log goes to."""
        return (Command(self.download_file(remote, local).argv + ["-v"]),
                self.workdir / "client.err")


class Lftp(Client):
    name = "lftp"

    def __init__(self, *args):
        super().__init__(*args)
        self.scripts = 0

    def _script(self, command):
        s = self.server
        settings = ["set cmd:fail-exit yes", "set net:max-retries 2", "set net:timeout 60",
                    "set xfer:clobber on"]
        if s.tls:
            settings += ["set ftp:ssl-force true", "set ftp:ssl-protect-data true",
                         f"set ssl:ca-file {s.ca_file}", "set ssl:verify-certificate true"]
        else:
            # Some servers offer AUTH TLS even without a certificate; plain means plain.
            settings += ["set ftp:ssl-allow no"]
        self.scripts += 1
        script = self.private_file(
            f"lftp-{self.scripts}.lftp",
            "\n".join(settings + [f"open -u {s.user},{s.password} ftp://{s.host}:{s.port}",
                                  command, "bye"]) + "\n")
        return Command(["lftp", "-f", str(script)])

    def download_file(self, remote, local):
        return self._script(f"get {remote} -o {local}")

    def upload_file(self, local, remote):
        return self._script(f"put {local} -o {remote}")

    def download_folder(self, remote, local, names):
        return self._script(f"mirror --parallel={CONNS} {remote.rstrip('/')} {local}")

    def upload_folder(self, local, remote, names):
        return self._script(f"mirror -R --parallel={CONNS} {local} {remote}")

    def list(self, remote):
        return self._script(f"cls -l {remote.rstrip('/')}")

    def entries(self, outcome):
        return count_names(outcome.stdout)

    def tls_probe(self, remote, local):
        """A download with lftp's protocol log on, and the file that log goes to."""
        command = self.download_file(remote, local)
        return Command(command.argv[:1] + ["-d"] + command.argv[1:]), self.workdir / "client.err"


class QueuedEngine(Engine):
    """The engine with every file of a folder queued as a download task of its own."""
    name = "queued"

    def download_folder(self, remote, local, names):
        Path(local).mkdir()
        names_file = self.workdir / "queued-names.txt"
        names_file.write_text("".join(f"{name}\n" for name in names))
        return self.queue_files(remote, local, names_file)


def count_names(listing):
    """Entries in a listing, without the folder itself and its parent."""
    return sum(1 for line in listing.splitlines()
               if line.strip() and not line.rstrip().endswith((" .", " ..", "/.", "/..")))


# ---------------------------------------------------------------------------------------
# Results


@dataclass
class Row:
    workload: str
    label: str
    size: int = 0          # bytes moved, for MB/s; 0 when rates mean nothing
    factor: float = 1.0    # the engine's target: at most factor x the faster peer's time
    rtt_ms: int = 0        # workload 7: the link's round-trip time
    seconds: dict = field(default_factory=dict)
    trips: list = field(default_factory=list)  # second-task rows: round trips to RETR/STOR
    rss_kib: dict = field(default_factory=dict)
    failed: dict = field(default_factory=dict)
    count: int = 0         # workloads 8 to 10: files or entries
    cpu: dict = field(default_factory=dict)    # client -> user + system seconds per run
    info: dict = field(default_factory=dict)   # client -> the engine's JSON line, last run
    text_bytes: int = 0    # workload 9: size of the listing's text (curl's output)

    def median(self, client):
        times = self.seconds.get(client)
        return statistics.median(times) if times and client not in self.failed else None

    def median_cpu(self, client):
        times = self.cpu.get(client)
        return statistics.median(times) if times and client not in self.failed else None


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.sizes = bench_sizes(args)
        self.runs_big = args.runs or (1 if args.quick else 3)
        self.runs_small = args.runs or (1 if args.quick else 5)
        # One round of workload 7 at 20 and 60 ms takes about 11 minutes on the shared
        # 2-core machine; three make its medians, a little over half an hour.
        self.runs_latency = args.runs or (1 if args.quick else 3)
        # Workloads 8 to 10: a row of 10,000 files or more leaves tens of thousands of
        # connections in TIME-WAIT, a minute's wait before the next client; one run each.
        self.runs_scale_small = args.runs or (1 if args.quick else 3)
        self.runs_scale_big = args.runs or 1
        self.build = Path(args.build).resolve()
        self.workdir = workdir
        self.rows = []
        self.notes = []
        self.ceilings = {}
        self.failures = []
        self.latency_done = []  # round-trip times measured, in ms
        self.relay_checks = {}  # round-trip time -> (greeting ms, NOOP ms) through the relay

    # -- data --------------------------------------------------------------------------

    def make_data(self):
        """The local sources: what the selected workloads send and compare with."""
        s, w = self.sizes, self.args.workloads
        self.source = self.lat_source = None
        self.folders = {}
        if w & {"1", "2"}:
            progress(f"making a {human_size(s.big)} file of random bytes")
            self.source = self.workdir / "source.bin"
            chunk = 8 * MiB
            with open(self.source, "wb") as f:
                for offset in range(0, s.big, chunk):
                    f.write(os.urandom(min(chunk, s.big - offset)))
        if "7" in w:
            progress(f"making a {human_size(s.lat_big)} file of random bytes")
            self.lat_source = self.workdir / "lat-source.bin"
            self.lat_source.write_bytes(os.urandom(s.lat_big))
        for workload, name, count, size in (("3", "small", s.small_count, s.small_size),
                                            ("4", "medium", s.medium_count, s.medium_size),
                                            ("7", "lat", s.lat_count, s.lat_size)):
            if workload in w:
                progress(f"making {count} files of {human_size(size)}")
                folder = self.workdir / name
                folder.mkdir()
                for i in range(count):
                    (folder / f"f{i:04d}.bin").write_bytes(os.urandom(size))
                self.folders[name] = folder
        os.sync()

    def stock(self, server):
        """Puts the test data into the server's home."""
        if self.source:
            link_or_copy(self.source, server.home / "big.bin")
        if self.lat_source:
            link_or_copy(self.lat_source, server.home / "lat.bin")
            listing = server.home / "list100"
            listing.mkdir()
            for i in range(self.sizes.lat_list):
                (listing / f"entry{i:03d}").touch()
        for name, folder in self.folders.items():
            (server.home / name).mkdir()
            for f in folder.iterdir():
                link_or_copy(f, server.home / name / f.name)
        if not server.tls and "5" in self.args.workloads:
            listing = server.home / "list10k"
            listing.mkdir()
            for i in range(self.sizes.list_count):
                (listing / f"entry{i:05d}").touch()

    def clients(self, server):
        return [cls(server, self.build, self.workdir) for cls in (Engine, Curl, Lftp)
                if cls.name in self.args.clients]

    # -- the measuring loop ------------------------------------------------------------

    def measure(self, row, clients, runs, step):
        """step(client, run) -> (Command, check, cleanup[, timing]); check() returns None or
        an error and runs once per client, after its first run, outside the timed part.
        timing(outcome), when given, returns (seconds, error): the time to record in place
        of the whole process's."""
        self.rows.append(row)
        for run in range(runs):
            shift = run % len(clients)
            for client in clients[shift:] + clients[:shift]:
                if client.name in row.failed:
                    continue
                command, check, cleanup, *timing = step(client, run)
                settle_sockets()
                try:
                    # Rows of many files get longer: 30 ms a file is ten times the usual.
                    outcome = run_timed(command, self.workdir,
                                        max(CLIENT_TIMEOUT, row.count * 0.03))
                    error = outcome.error
                    if outcome.ok and run == 0:
                        error = check(outcome)
                    seconds = outcome.seconds
                    if not error and timing:
                        seconds, error = timing[0](outcome)
                    if error:
                        row.failed[client.name] = error
                        self.failures.append(f"{row.label}, {client.name}: {error}")
                        progress(f"FAILED: {row.label}: {client.name}: {error}")
                        continue
                    row.seconds.setdefault(client.name, []).append(seconds)
                    row.cpu.setdefault(client.name, []).append(outcome.cpu)
                    row.rss_kib[client.name] = max(row.rss_kib.get(client.name, 0),
                                                   outcome.rss_kib)
                    if isinstance(client, Engine):
                        with contextlib.suppress(ValueError):
                            row.info[client.name] = json.loads(outcome.stdout)
                    progress(f"run {run + 1}/{runs} workload {row.workload} {row.label}: "
                             f"{client.name} {seconds:.2f} s")
                finally:
                    cleanup()
                    forget_pam_copies(client.server)
                    # Dirty pages of one run must not be written back during the next.
                    os.sync()

    # -- workloads ---------------------------------------------------------------------

    def big_file(self, server, workload, tls_label, to_null=True):
        clients = self.clients(server)
        big = human_size(self.sizes.big)

        def download(client, run):
            local = self.workdir / f"down-{client.name}-{run}.bin"
            return (client.download_file("/big.bin", local),
                    lambda _: same_file(self.source, local),
                    lambda: local.unlink(missing_ok=True))

        def download_null(client, run):
            return client.download_file("/big.bin", "/dev/null"), lambda _: None, lambda: None

        def upload(client, run):
            name = f"up-{client.name}-{run}.bin"
            stored = server.home / name
            return (client.upload_file(self.source, f"/{name}"),
                    lambda _: same_file(self.source, stored),
                    lambda: stored.unlink(missing_ok=True))

        self.measure(Row(workload, f"{big} download to disk{tls_label}", self.sizes.big),
                     clients, self.runs_big, download)
        if to_null:
            self.measure(Row(workload, f"{big} download to /dev/null{tls_label}",
                             self.sizes.big), clients, self.runs_big, download_null)
        self.measure(Row(workload, f"{big} upload{tls_label}", self.sizes.big),
                     clients, self.runs_big, upload)

    def folder(self, server, workload, name, tls_label, factor, rtt_ms=0, runs=0):
        clients = self.clients(server)
        runs = runs or self.runs_small
        prefix = latency_prefix(rtt_ms)
        source = self.folders[name]
        names = sorted(p.name for p in source.iterdir())
        what = f"{len(names)} x {human_size(source.joinpath(names[0]).stat().st_size)}"

        def download(client, run):
            local = self.workdir / f"{name}-down-{client.name}-{run}"
            return (client.download_folder(f"/{name}/", local, names),
                    lambda _: same_folder(source, local),
                    lambda: shutil.rmtree(local, ignore_errors=True))

        def upload(client, run):
            remote = f"{name}-up-{client.name}-{run}"
            stored = server.home / remote
            return (client.upload_folder(source, f"/{remote}", names),
                    lambda _: same_folder(source, stored),
                    lambda: shutil.rmtree(stored, ignore_errors=True))

        label = f"{prefix}{what} download, {CONNS} connections{tls_label}"
        self.measure(Row(workload, label, factor=factor, rtt_ms=rtt_ms), clients, runs,
                     download)
        label = f"{prefix}{what} upload, {CONNS} connections{tls_label}"
        self.measure(Row(workload, label, factor=factor, rtt_ms=rtt_ms), clients, runs,
                     upload)

    def listing(self, server):
        clients = self.clients(server)
        expected = self.sizes.list_count
        seen = {}

        def check(client, outcome):
            seen[client.name] = client.entries(outcome)
            if seen[client.name] != expected:
                return f"listed {seen[client.name]} entries, expected {expected}"
            return None

        def step(client, run):
            return client.list("/list10k/"), lambda o: check(client, o), lambda: None

        self.measure(Row("5", f"list one folder of {self.sizes.list_count:,} entries"),
                     clients, self.runs_small, step)
        if "MLSD" in server.features:
            how = ("all three use `MLSD` (the engine and lftp pick it from the server's "
                   "features, curl is told `-X MLSD`)")
        else:
            how = f"all three use `LIST`, because {server.name} has no `MLSD`"
        self.notes.append(f"Listing: lftp runs `cls -l`; {how}.")

    # -- workload 7: over a link with a round-trip time -----------------------------------

    def latency(self, rtt_ms):
        first, last = self.args.passive_ports
        # The server names the relay's address in its passive replies and takes the data
        # connections on the ports the relay listens on, there and on the server's address.
        env = {"TARNWICK_FTP_PASSIVE_PORTS": f"{first}:{last}",
               "TARNWICK_FTP_PASSIVE_ADDRESS": RELAY_HOST}
        with running_server(self.args.server, "plain", self.workdir, env) as direct:
            self.stock(direct)
            with relayed(direct, self.build, self.workdir, rtt_ms, (first, last)) as (
                    server, log):
                self.relay_checks[rtt_ms] = relay_check(server)
                progress("relay at {} ms: greeting after {:.1f} ms, NOOP {:.1f} ms".format(
                    rtt_ms, *self.relay_checks[rtt_ms]))
                self.latency_listing(server, rtt_ms)
                self.folder(server, "7", "lat", "", 0.7, rtt_ms, self.runs_latency)
                self.latency_big_file(server, rtt_ms)
                self.second_tasks(server, log, rtt_ms)
        with running_server(self.args.server, "explicit", self.workdir, env) as direct:
            self.stock(direct)
            with relayed(direct, self.build, self.workdir, rtt_ms, (first, last)) as (
                    server, _):
                self.check_tls(server)
                self.folder(server, "7", "lat", ", TLS", 0.7, rtt_ms, self.runs_latency)
        self.latency_done.append(rtt_ms)

    def latency_listing(self, server, rtt_ms):
        clients = self.clients(server)
        expected = self.sizes.lat_list

        def check(client, outcome):
            listed = client.entries(outcome)
            return None if listed == expected else \
                f"listed {listed} entries, expected {expected}"

        def step(client, run):
            return client.list("/list100/"), lambda o: check(client, o), lambda: None

        self.measure(Row("7", f"{latency_prefix(rtt_ms)}log on + list {expected} entries",
                         rtt_ms=rtt_ms), clients, self.runs_latency, step)

    def latency_big_file(self, server, rtt_ms):
        def download(client, run):
            local = self.workdir / f"lat-down-{client.name}-{run}.bin"
            return (client.download_file("/lat.bin", local),
                    lambda _: same_file(self.lat_source, local),
                    lambda: local.unlink(missing_ok=True))

        size = self.sizes.lat_big
        self.measure(Row("7", f"{latency_prefix(rtt_ms)}one {human_size(size)} download",
                         size, rtt_ms=rtt_ms), self.clients(server), self.runs_latency,
                     download)

    def second_tasks(self, server, log, rtt_ms):
        """The engine alone: a second one-file task on a session that has finished one.
        Its time runs from queuing to the end; its round trips from queuing until the relay
        sees the RETR or STOR."""
        engine = Engine(server, self.build, self.workdir)
        source = sorted(self.folders["lat"].iterdir())[0]
        for download in (True, False):
            verb = "RETR" if download else "STOR"
            what = "download" if download else "upload"
            row = Row("7", f"{latency_prefix(rtt_ms)}second task on an open session: one "
                      f"{human_size(source.stat().st_size)} {what}", rtt_ms=rtt_ms)

            def step(client, run, download=download, verb=verb, row=row):
                if download:
                    target = self.workdir / f"second-{run}.bin"
                    command = client.second_task(True, target, f"/lat/{source.name}")
                    leftovers = (target, Path(f"{target}.first"))
                else:
                    target = server.home / f"second-{run}.bin"
                    command = client.second_task(False, source, f"/{target.name}")
                    leftovers = (target, Path(f"{target}.first"))

                def timing(outcome):
                    result = json.loads(outcome.stdout)
                    seen = first_command_after(log, result["queued_ns"], {verb})
                    if seen is None:
                        return None, f"the relay saw no {verb} after the second task was queued"
                    row.trips.append((seen - result["queued_ns"]) / (rtt_ms * 1e6))
                    return result["seconds"], None

                def cleanup():
                    for path in leftovers:
                        path.unlink(missing_ok=True)
                return command, lambda _: same_file(source, target), cleanup, timing

            self.measure(row, [engine], self.runs_latency, step)

    def check_tls(self, server):
        """curl and lftp must really speak TLS on both connections; the server itself
        refuses USER before AUTH TLS and data without PROT P, which covers the engine."""
        probe = server.home / "probe.bin"
        probe.write_bytes(os.urandom(64 * KiB))
        for client in (c for c in self.clients(server) if c.name != "engine"):
            local = self.workdir / f"probe-{client.name}.bin"
            command, log = client.tls_probe("/probe.bin", local)
            outcome = run_timed(command, self.workdir)
            text = log.read_text(errors="replace") if log.exists() else ""
            # curl asks "AUTH SSL" first, the older name that vsftpd accepts.
            auth = "AUTH SSL" if "AUTH SSL" in text and "AUTH TLS" not in text else "AUTH TLS"
            markers = (auth, "PROT P")
            missing = [m for m in markers if m not in text]
            # The protocol logs hold the password, so they go now and are never shown.
            log.unlink(missing_ok=True)
            why = ("the download failed" if not outcome.ok else
                   f"no {' or '.join(missing)} in its log" if missing else
                   same_file(probe, local))
            if why:
                raise SystemExit(f"bench: {client.name} over TLS: {why}")
            local.unlink()
            progress(f"{client.name} uses TLS: {', '.join(markers)} seen")
        probe.unlink()

    def ceilings_rows(self):
        runs = self.runs_big
        tcp, copy = [], []
        for run in range(runs):
            outcome = run_timed(Command([str(self.build / "bench" / "tcp_ceiling"),
                                         str(self.sizes.big)]), self.workdir)
            if not outcome.ok:
                raise SystemExit(f"bench: tcp_ceiling failed: {outcome.error}")
            tcp.append(outcome.seconds)
            target = self.workdir / "copy.bin"
            outcome = run_timed(Command(["cp", str(self.source), str(target)]), self.workdir)
            target.unlink(missing_ok=True)
            os.sync()
            if not outcome.ok:
                raise SystemExit(f"bench: cp failed: {outcome.error}")
            copy.append(outcome.seconds)
            progress(f"run {run + 1}/{runs} ceilings: raw TCP {tcp[-1]:.2f} s, "
                     f"cp {copy[-1]:.2f} s")
        self.ceilings = {"tcp": statistics.median(tcp), "cp": statistics.median(copy)}

    # -- workloads 8 to 10: at scale -----------------------------------------------------

    def make_scale_data(self):
        """Flat folders of small files for workloads 8 and 10, and the tree of workload 8."""
        s, w = self.sizes, self.args.workloads
        counts = set(s.scale_counts if "8" in w else ()) | \
            ({s.queue_count} if "10" in w else set())
        self.scale_folders = {}
        for count in sorted(counts):
            progress(f"making {count:,} files of {human_size(s.scale_size)}")
            folder = self.workdir / f"flat{count}"
            folder.mkdir()
            for i in range(count):
                (folder / f"f{i:06d}.bin").write_bytes(os.urandom(s.scale_size))
            self.scale_folders[count] = folder
        self.tree = None
        if "8" in w and s.tree_count:
            progress(f"making a tree of {s.tree_count:,} files, {TREE_DEPTH} folders deep")
            self.tree = self.workdir / "tree"
            leaves = TREE_FANOUT ** TREE_DEPTH
            for i in range(s.tree_count):
                leaf, path = i % leaves, self.tree
                for _ in range(TREE_DEPTH):
                    path = path / f"d{leaf % TREE_FANOUT}"
                    leaf //= TREE_FANOUT
                path.mkdir(parents=True, exist_ok=True)
                (path / f"f{i:06d}.bin").write_bytes(os.urandom(s.scale_size))
        os.sync()

    @contextlib.contextmanager
    def lent(self, server, folders):
        """Moves folders of the test data into the server's home while it runs, and back:
        one rename each, where linking 100,000 files one by one takes a while. The server
        reads them as the files' owner lets everyone (0644 files, 0755 folders). Yields each
        folder's place in the home, where the downloads are compared with it."""
        moved = []
        try:
            for folder in folders:
                target = server.home / folder.name
                folder.rename(target)
                moved.append((folder, target))
            yield dict(moved)
        finally:
            for folder, target in moved:
                target.rename(folder)

    def scale_download(self, server, source, label, runs):
        clients = self.clients(server)
        names = files_under(source)

        def download(client, run):
            local = self.workdir / f"{source.name}-down-{client.name}-{run}"
            return (client.download_folder(f"/{source.name}/", local, names),
                    lambda _: same_folder(source, local),
                    lambda: shutil.rmtree(local, ignore_errors=True))

        self.measure(Row("8", label, count=len(names)), clients, runs, download)

    def queued_singles(self, server, source):
        names = files_under(source)
        clients = [Engine(server, self.build, self.workdir),
                   QueuedEngine(server, self.build, self.workdir)]

        def download(client, run):
            local = self.workdir / f"{source.name}-queued-{client.name}-{run}"
            return (client.download_folder(f"/{source.name}/", local, names),
                    lambda _: same_folder(source, local),
                    lambda: shutil.rmtree(local, ignore_errors=True))

        size = human_size(self.sizes.scale_size)
        self.measure(Row("10", f"{len(names):,} files of {size}", count=len(names)), clients,
                     self.runs_scale_small, download)

    def scale(self):
        s, w = self.sizes, self.args.workloads
        folders = list(self.scale_folders.values()) + ([self.tree] if self.tree else [])
        with running_server(self.args.server, "plain", self.workdir) as server, \
                self.lent(server, folders) as lent:
            if "8" in w:
                for count in s.scale_counts:
                    runs = self.runs_scale_small if count <= 1000 else self.runs_scale_big
                    self.scale_download(server, lent[self.scale_folders[count]],
                                        f"{count:,} x {human_size(s.scale_size)}, one folder",
                                        runs)
                if self.tree:
                    self.scale_download(server, lent[self.tree],
                                        f"{s.tree_count:,} x {human_size(s.scale_size)}, a "
                                        f"tree {TREE_DEPTH} folders deep, {TREE_FANOUT} wide",
                                        self.runs_scale_big)
            if "10" in w:
                self.queued_singles(server, lent[self.scale_folders[s.queue_count]])

    def big_listings(self):
        """MLSD from pure-ftpd, LIST from vsftpd: the engine lists with MLSD wherever the
        server offers it, so LIST needs a server without it."""
        folders = {}
        for count in self.sizes.list_counts:
            progress(f"making a folder of {count:,} entries")
            folder = self.workdir / f"list{count}"
            folder.mkdir()
            for i in range(count):
                (folder / f"entry{i:06d}").touch()
            folders[count] = folder
        for name in ("pure-ftpd", "vsftpd"):
            with running_server(name, "plain", self.workdir, wide_listing=True) as server, \
                    self.lent(server, folders.values()):
                clients = [c for c in self.clients(server) if c.name != "lftp"]
                how = "MLSD" if "MLSD" in server.features else "LIST"
                for count, folder in folders.items():
                    row = Row("9", f"{how} of {count:,} entries ({name})", count=count)

                    def check(client, outcome, row=row, count=count):
                        if client.name == "curl":
                            row.text_bytes = len(outcome.stdout.encode())
                        listed = client.entries(outcome)
                        return None if listed == count else \
                            f"listed {listed} entries, expected {count}"

                    def step(client, run, folder=folder, check=check):
                        return (client.list(f"/{folder.name}/"), lambda o: check(client, o),
                                lambda: None)

                    self.measure(row, clients, self.runs_scale_small, step)

    # -- the whole run -----------------------------------------------------------------

    def run(self):
        w = self.args.workloads
        self.make_data()
        if w & {"1", "2"}:
            self.ceilings_rows()
        if w & {"1", "3", "4", "5"}:
            with running_server(self.args.server, "plain", self.workdir) as server:
                self.stock(server)
                if "1" in w:
                    self.big_file(server, "1", "")
                if "3" in w:
                    self.folder(server, "3", "small", "", 1.0)
                if "4" in w:
                    self.folder(server, "4", "medium", "", 1.0)
                if "5" in w:
                    self.listing(server)
        if w & {"2", "3", "4"}:
            with running_server(self.args.server, "explicit", self.workdir) as server:
                self.stock(server)
                self.check_tls(server)
                if "2" in w:
                    self.big_file(server, "2", ", TLS", to_null=False)
                if "3" in w:
                    self.folder(server, "3", "small", ", TLS", 0.5)
                if "4" in w:
                    self.folder(server, "4", "medium", ", TLS", 0.5)
        if "7" in w:
            for rtt_ms in self.args.latency:
                self.latency(rtt_ms)
        if w & {"8", "10"}:
            self.make_scale_data()
            self.scale()
        if "9" in w:
            self.big_listings()


# ---------------------------------------------------------------------------------------
# The table


def time_cell(row, client):
    if client in row.failed:
        return "**FAILED**"
    median = row.median(client)
    if median is None:
        return "—"
    if row.size:
        return f"{median:.2f} s ({row.size / median / 1e6:.0f} MB/s)"
    return f"{median:.2f} s"


def time_line(row):
    engine = row.median("engine")
    peers = {c: row.median(c) for c in ("curl", "lftp") if row.median(c) is not None}
    faster = min(peers, key=peers.get) if peers else None
    cells = [f"{row.workload}: {row.label}",
             *(time_cell(row, c) for c in ("engine", "curl", "lftp"))]
    if engine is None or faster is None:
        return cells + [faster or "—", "—", "**FAILED**" if "engine" in row.failed else "—"]
    ratio = engine / peers[faster]
    met = "yes" if ratio <= row.factor else "**no**"
    # A third decimal when two would hide which side of the target the ratio is on.
    shown = f"{ratio:.2f}" if f"{ratio:.2f}" != f"{row.factor:.2f}" else f"{ratio:.3f}"
    return cells + [faster, shown, f"{met} (≤ {row.factor:.1f})"]


def memory_lines(rows):
    lines = []
    for row in rows:
        if row.workload not in ("1", "3") or "TLS" in row.label:
            continue
        rss = {c: row.rss_kib.get(c) for c in ("engine", "curl", "lftp")}
        cells = [f"6: peak memory, {row.label}",
                 *(f"{v / 1024:.1f} MiB" if v else "—" for v in rss.values())]
        peers = {c: v for c, v in rss.items() if c != "engine" and v}
        if rss["engine"] and peers:
            smaller = min(peers, key=peers.get)
            met = "yes" if rss["engine"] < MEMORY_TARGET_KIB else "**no**"
            cells += [f"{smaller} (smaller)", f"{rss['engine'] / peers[smaller]:.2f}",
                      f"{met} (< 64 MiB)"]
        else:
            cells += ["—", "—", "—"]
        lines.append(cells)
    return lines


def ceiling_lines(bench):
    if not bench.ceilings:
        return []
    big, tcp, cp = bench.sizes.big, bench.ceilings["tcp"], bench.ceilings["cp"]
    size = human_size(big)
    dash = ["—"] * 5
    lines = [[f"ceiling: raw loopback TCP, {size}, no protocol: {tcp:.2f} s "
              f"({big / tcp / 1e6:.0f} MB/s)", *dash, "—"],
             [f"ceiling: local copy (`cp`) of the {size} file: {cp:.2f} s "
              f"({big / cp / 1e6:.0f} MB/s)", *dash, "—"]]
    null_row = next((r for r in bench.rows if "/dev/null" in r.label), None)
    if null_row and null_row.median("engine"):
        # The peers' shares beside the engine's tell whether the server is what limits.
        shares = {c: tcp / null_row.median(c) * 100 if null_row.median(c) else None
                  for c in ("engine", "curl", "lftp")}
        met = "yes" if shares["engine"] >= 80 else "**no**"
        lines.append(["1: download to /dev/null as % of raw TCP",
                      *(f"{s:.0f} %" if s else "—" for s in shares.values()),
                      "—", "—", f"{met} (≥ 80 %)"])
    return lines


def table(bench):
    header = ["Workload", "Engine", "curl", "lftp", "Faster peer",
              "Engine ÷ faster peer", "Target met?"]
    rows = sorted((r for r in bench.rows if r.workload in LOOPBACK_WORKLOADS),
                  key=lambda r: r.workload)
    lines = [time_line(r) for r in rows] + ceiling_lines(bench) + \
        (memory_lines(bench.rows) if "6" in bench.args.workloads else [])
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(cells) + " |" for cells in lines]
    return "\n".join(out) + "\n"


def latency_line(row):
    if row.trips:
        # Second-task rows: the engine alone, judged by its round trips.
        engine = row.median("engine")
        if engine is None:
            return [row.label, time_cell(row, "engine"), "—", "—", "—", "—", "**FAILED**"]
        trips = statistics.median(row.trips)
        verb = "RETR" if "download" in row.label else "STOR"
        met = "yes" if trips <= SECOND_TASK_TARGET_RTTS else "**no**"
        return [row.label, f"{engine:.2f} s, first {verb} after {trips:.1f} round trips",
                "—", "—", "—", "—", f"{met} (≤ {SECOND_TASK_TARGET_RTTS} round trips)"]
    return [row.label, *time_line(row)[1:]]


def latency_table(bench):
    header = ["Workload", "Engine", "curl", "lftp", "Faster peer",
              "Engine ÷ faster peer", "Target met?"]
    # Python's sort is stable: within one round-trip time, the order they ran in.
    rows = sorted((r for r in bench.rows if r.rtt_ms), key=lambda r: r.rtt_ms)
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(latency_line(r)) + " |" for r in rows]
    return "\n".join(out) + "\n"


LATENCY_INTRO = """\
Users are not on loopback. For workload 7 the clients reach the same local {server}
through `bench/latency_relay`, a relay of this project's own (the kernel's traffic shaping
is not available on these machines): it carries the control connection and every passive
data connection, delays each direction by half the round-trip time, makes each new
connection pay its handshake round trip before the server sees it, and lets at most
{window} per direction be in flight (from being read until its acknowledgement would be
back), so a large file moves like a window-limited TCP flow. The server names the relay's
address ({host}) in its passive replies, which works over TLS too, where the relay cannot
read them. Times are medians of whole client processes as above, except for the second-task
rows: the engine alone (curl and lftp have nothing like a task queued on an open session)
times a second one-file task from queuing to its end, after a first task on the same
session has ended, and the relay's record of each command line tells how many round trips
passed between queuing and the task's RETR or STOR on the wire.
"""


def latency_section(bench, started):
    minutes = (datetime.datetime.now(datetime.timezone.utc) - started).total_seconds() / 60
    s = bench.sizes
    runs = f"{bench.runs_latency} per row"
    facts = {
        "Date": started.strftime("%Y-%m-%d %H:%M UTC"),
        "Round-trip times": ", ".join(f"{r} ms" for r in bench.latency_done),
        "Server": f"{bench.args.server} {server_version(bench.args.server)}",
        "Runs": runs + (" (quick run: smaller sizes, not comparable with a full run)"
                        if bench.args.quick else ""),
        "Duration": f"{minutes:.1f} minutes for the whole benchmark run",
    }
    text = "## Over a link with latency\n\n"
    text += LATENCY_INTRO.format(server=bench.args.server, window=human_size(RELAY_WINDOW),
                                 host=RELAY_HOST) + "\n"
    text += "".join(f"- {k}: {v}\n" for k, v in facts.items())
    text += "\n" + latency_table(bench)
    failures = [f for f in bench.failures if LATENCY_LABEL.match(f)]
    if failures:
        text += "\n**Failed:**\n\n" + "".join(f"- {f}\n" for f in failures)
    notes = [
        f"Targets: every row at most as long as the faster peer (≤ 1.0), the folder rows "
        f"at most 0.7 times it; a second task on an open session sends its first RETR or "
        f"STOR within {SECOND_TASK_TARGET_RTTS} round trips of being queued.",
        f"Sizes: log-on and a listing of {s.lat_list} entries (engine: log-on, change "
        f"folder, list; curl `-X MLSD`; lftp `cls -l`), {s.lat_count} files of "
        f"{human_size(s.lat_size)} with {CONNS} connections (plain and explicit TLS), one "
        f"{human_size(s.lat_big)} file to disk, and a {human_size(s.lat_size)} file for the "
        "second task (its first task moves the same file under another name; a second's "
        "pause separates them, as a user's would).",
        "The round trips of a second task count from the moment the engine was asked to "
        "queue it until the relay received the RETR or STOR from the engine, on the one "
        "clock both share (CLOCK_MONOTONIC).",
        *(f"The relay at {rtt} ms, checked before the clients ran: connect and greeting "
          f"{greeting:.1f} ms (two round trips, the handshake and the greeting, plus the "
          f"server's own time to greet), one NOOP "
          f"{noop:.1f} ms (one round trip)."
          for rtt, (greeting, noop) in bench.relay_checks.items()),
    ]
    text += "\nNotes:\n\n" + "".join(f"- {n}\n" for n in notes)
    return text


LATENCY_LABEL = re.compile(r"^\d+ ms RTT: ")


def mib(kib):
    return f"{kib / 1024:.1f} MiB" if kib else "—"


def markdown(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(cells) + " |" for cells in lines]
    return "\n".join(out) + "\n"


def scale_folder_table(rows):
    clients = ("engine", "lftp", "curl")
    lines = []
    for row in rows:
        times = {c: row.median(c) for c in clients}
        peers = {c: v for c, v in times.items() if c != "engine" and v is not None}
        faster = min(peers, key=peers.get) if peers else None
        ratio = f"{times['engine'] / peers[faster]:.2f} ({faster})" \
            if times["engine"] is not None and faster else "—"
        cpu = " / ".join(f"{row.median_cpu(c) / row.count * 1000:.3f}"
                         if row.median_cpu(c) is not None else "—" for c in clients)
        rss = " / ".join(f"{row.rss_kib[c] * 1024 / row.count:,.0f}"
                         if row.rss_kib.get(c) and c not in row.failed else "—"
                         for c in clients)
        lines.append([row.label, *(time_cell(row, c) for c in clients), ratio, cpu, rss,
                      " / ".join(mib(row.rss_kib.get(c)) if c not in row.failed else "—"
                                 for c in clients)])
    return markdown(["Workload", "Engine", "lftp", "curl", "Engine ÷ faster peer",
                     "CPU ms per file (engine / lftp / curl)",
                     "Peak RSS bytes per file (engine / lftp / curl)",
                     "Peak RSS (engine / lftp / curl)"], lines)


def engine_memory_table(rows):
    lines = []
    for row in rows:
        info = row.info.get("engine")
        if not info or "base_rss_kib" not in info or "engine" in row.failed:
            continue
        base, peak, after = info["base_rss_kib"], info["peak_rss_kib"], info["after_rss_kib"]
        lines.append([row.label, mib(base), mib(peak),
                      f"{(peak - base) * 1024 / row.count:,.0f} bytes", mib(after)])
    return markdown(["Workload", "After log-on", "Peak", "(Peak − after log-on) ÷ files",
                     "After the task was removed"], lines) if lines else ""


def listing_table(rows):
    lines = []
    for row in rows:
        engine, curl = row.median("engine"), row.median("curl")
        info = row.info.get("engine") or {}
        mem = row.rss_kib.get("engine"), row.rss_kib.get("curl")
        base = info.get("base_rss_kib")
        lines.append([
            row.label, time_cell(row, "engine"), time_cell(row, "curl"),
            f"{engine / curl:.2f}" if engine and curl else "—",
            mib(mem[0]), mib(mem[1]),
            f"{mem[0] / mem[1]:.1f}" if all(mem) else "—",
            f"{row.text_bytes / MiB:.1f} MiB" if row.text_bytes else "—",
            f"{(mem[0] - base) * 1024 / row.text_bytes:.1f}"
            if mem[0] and base and row.text_bytes else "—",
            f"{(info['after_rss_kib'] - base) / 1024:+.1f} MiB"
            if base and "after_rss_kib" in info else "—"])
    return markdown(["Listing", "Engine", "curl", "Engine ÷ curl", "Engine peak RSS",
                     "curl peak RSS", "Engine ÷ curl (memory)", "Listing text",
                     "Engine (peak − after log-on) ÷ text",
                     "Engine kept after the call"], lines)


def queue_table(rows):
    lines = []
    for row in rows:
        folder, queued = row.median("engine"), row.median("queued")
        lines.append([row.label, time_cell(row, "engine"), time_cell(row, "queued"),
                      f"{queued / folder:.2f}" if folder and queued else "—"])
    return markdown(["Files", "One folder task", "Each file a task of its own, all queued "
                     "at once", "Queued ÷ folder task"], lines)


def scale_tables(bench):
    text = ""
    folders = [r for r in bench.rows if r.workload == "8"]
    if folders:
        text += "\nFolder downloads, 5 connections:\n\n" + scale_folder_table(folders)
        memory = engine_memory_table(folders)
        if memory:
            text += "\nThe engine's own memory during those downloads:\n\n" + memory
    listings = [r for r in bench.rows if r.workload == "9"]
    if listings:
        text += "\nListings:\n\n" + listing_table(listings)
    queued = [r for r in bench.rows if r.workload == "10"]
    if queued:
        text += "\nQueued single files against one folder task:\n\n" + queue_table(queued)
    return text


SCALE_INTRO = """\
Workloads 8 to 10 (`bench/run --workloads 8,9,10`, about half an hour; `--counts` and
`--list-counts` choose the sizes) grow the work until per-file and per-entry costs show.
Times are medians of whole client processes as above; CPU is user plus system time of the
whole process, as GNU time reports it, divided by the files; peak RSS likewise. For the
engine, `ravlin_bench` also reports its resident memory after the log-on, before the work,
and after the work once the finished task was removed from its list (or the listing's text
released), which tells what the engine keeps.
"""


def scale_section(bench, started):
    minutes = (datetime.datetime.now(datetime.timezone.utc) - started).total_seconds() / 60
    s = bench.sizes
    facts = {
        "Date": started.strftime("%Y-%m-%d %H:%M UTC"),
        "Server": f"{bench.args.server} {server_version(bench.args.server)} (folders, MLSD "
                  f"listings); vsftpd {server_version('vsftpd')} (LIST listings)",
        "Runs": f"{bench.runs_scale_small} for 1,000 files or fewer, the listings and the "
                f"queued files, {bench.runs_scale_big} for the rest" +
                (" (quick run: smaller sizes, not comparable with a full run)"
                 if bench.args.quick else ""),
        "Duration": f"{minutes:.1f} minutes for the whole benchmark run",
    }
    text = "## At scale\n\n" + SCALE_INTRO + "\n"
    text += "".join(f"- {k}: {v}\n" for k, v in facts.items())
    text += scale_tables(bench)
    failures = row_failures(bench, SCALE_WORKLOADS)
    if failures:
        text += "\n**Failed:**\n\n" + "".join(f"- {f}\n" for f in failures)
    notes = [
        f"Folders: the engine downloads the folder as one task; lftp runs `mirror "
        f"--parallel={CONNS}`; curl, which has no folder transfer, gets every file's URL in "
        f"a list with `-Z --parallel-max {CONNS} --create-dirs`. Each file holds "
        f"{human_size(s.scale_size)} of random bytes; the tree has {TREE_FANOUT} folders "
        f"in each of its {TREE_DEPTH} levels and its files in the deepest ones.",
        "Listings: the engine logs on, changes to the folder and lists it; curl is told "
        "`-X MLSD` for pure-ftpd and lists with its default `LIST` from vsftpd. The text is "
        "curl's output. pure-ftpd runs with its listing limit raised "
        "(`bench/wide_listing_server.py`, the test fixture with one option more).",
        "Queued files: the same files, once as one folder task and once as one single-file "
        "task each, all queued at once on one session with 5 connections.",
    ]
    text += "\nNotes:\n\n" + "".join(f"- {n}\n" for n in notes)
    return text


def row_failures(bench, workloads):
    return [f"{row.label}, {client}: {error}" for row in bench.rows
            if row.workload in workloads for client, error in row.failed.items()]


SCALE_SECTION = "At scale"
SCALE_WORKLOADS = {"8", "9", "10"}
LOOPBACK_WORKLOADS = set("123456")


def target_notes(bench):
    notes = [
        "Times are medians of whole client processes, in seconds; MB/s is 10^6 bytes per "
        "second. \"Engine ÷ faster peer\" below 1 means the engine was faster than the "
        "faster of curl and lftp.",
        "Targets: the engine takes at most as long as the faster peer (ratio ≤ 1.0); for "
        "the folders over TLS (workloads 3 and 4) at most half as long (≤ 0.5); its download to "
        "/dev/null reaches at least 80 % of the raw TCP ceiling; its peak memory stays "
        "below 64 MiB. The memory rows compare with the smaller of the two peers.",
        f"Folders: the engine and lftp (`mirror --parallel={CONNS}`) transfer the folder "
        f"with {CONNS} connections; curl has no folder transfer and gets a list of every "
        f"file's URL with `-Z --parallel-max {CONNS}`.",
        "Plain rows use passive mode without TLS; TLS rows use explicit FTP over TLS "
        "(AUTH TLS, PROT P) with the certificate checked against the run's own CA.",
        "Log-ons: the engine logs its session on before a transfer and then the task "
        "connections, where curl and lftp log on once. With pure-ftpd a log-on takes about "
        "25 ms here (most of it the server checking the password), which on a 1 GiB row "
        "of about half a second shows as a few hundredths in the ratio.",
        "The /dev/null row is bounded by the server: curl and lftp reach about the same "
        "share of the raw TCP ceiling as the engine, since pure-ftpd has to read, copy and "
        "send every byte while the raw pair only moves memory.",
        "The machine is shared: the same workload can vary by a third between runs, so "
        "ratios near 1.0 flip either way; compare ratios taken in one run.",
    ]
    return notes + bench.notes


def machine():
    model = next((line.split(":", 1)[1].strip() for line in
                  Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.processor() or "unknown")
    mem_kib = next(int(line.split()[1]) for line in Path("/proc/meminfo").read_text().splitlines()
                   if line.startswith("MemTotal:"))
    debian = Path("/etc/debian_version")
    return {"CPU": f"{model}, {os.cpu_count()} cores",
            "RAM": f"{mem_kib / 1024 / 1024:.1f} GiB",
            "Kernel": platform.release(),
            "Debian": debian.read_text().strip() if debian.exists() else "unknown"}


def tool_version(argv):
    try:
        first = subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout
        return first.splitlines()[0] if first else "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def report(bench, started, old_page):
    lftp = tool_version(["lftp", "--version"]).split("|")
    def plural(n):
        return f"{n} run" if n == 1 else f"{n} runs"
    runs = (f"{plural(bench.runs_big)} for the large file and {bench.runs_small} for the rest"
            if bench.runs_big != bench.runs_small else plural(bench.runs_big))
    minutes = (datetime.datetime.now(datetime.timezone.utc) - started).total_seconds() / 60
    facts = {
        "Date": started.strftime("%Y-%m-%d %H:%M UTC"),
        **machine(),
        "Server": f"{bench.args.server} {server_version(bench.args.server)} "
                  "(Debian package, run by the engine's test fixture)",
        "curl": (tool_version(["curl", "--version"]).split() + ["", "unknown"])[1],
        "lftp": lftp[1].replace("Version", "").strip() if len(lftp) > 1 else "unknown",
        "Runs": runs + (" (quick run: smaller sizes, not comparable with a full run)"
                        if bench.args.quick else ""),
        "Duration": f"{minutes:.1f} minutes for the whole benchmark",
    }
    old = page_sections(old_page)
    text = INTRO.format(server=bench.args.server)
    if bench.args.workloads & LOOPBACK_WORKLOADS:
        text += "\n## This run\n\n"
        text += "".join(f"- {k}: {v}\n" for k, v in facts.items())
        text += "\n## Results\n\n" + table(bench)
        failures = row_failures(bench, LOOPBACK_WORKLOADS)
        if failures:
            text += "\n**Failed:**\n\n" + "".join(f"- {f}\n" for f in failures)
        text += "\n## Notes\n\n" + "".join(f"- {n}\n" for n in target_notes(bench))
    else:
        # None of workloads 1 to 6 ran: the loopback figures of the last run stay.
        text += "".join("\n" + old[h] for h in LOOPBACK_SECTIONS if h in old)
    if "7" in bench.args.workloads:
        text += "\n" + latency_section(bench, started)
    elif LATENCY_SECTION in old:
        text += "\n" + old[LATENCY_SECTION]
    if bench.args.workloads & SCALE_WORKLOADS:
        text += "\n" + scale_section(bench, started)
    elif SCALE_SECTION in old:
        text += "\n" + old[SCALE_SECTION]
    # Sections written by hand (the desktop program's figures) stay as they are.
    text += "".join("\n" + body for heading, body in old.items()
                    if heading not in (*LOOPBACK_SECTIONS, LATENCY_SECTION, SCALE_SECTION,
                                       ""))
    return text


LOOPBACK_SECTIONS = ("This run", "Results", "Notes")
LATENCY_SECTION = "Over a link with latency"


def page_sections(text):
    """The page's "## " sections by heading, each with its heading line; "" holds what
    comes before the first."""
    sections, heading = {"": ""}, ""
    for line in text.splitlines(keepends=True):
        if line.startswith("## "):
            heading = line[3:].strip()
            sections[heading] = ""
        sections[heading] += line
    return {h: body.rstrip("\n") + "\n" for h, body in sections.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=("pure-ftpd", "vsftpd"), default="pure-ftpd")
    parser.add_argument("--runs", type=int, default=0,
                        help="runs per workload (default 3 for the large file, 5 for the rest)")
    parser.add_argument("--quick", action="store_true",
                        help="one run with smaller files, to try the benchmark out")
    parser.add_argument("--workloads", default="1,2,3,4,5,6",
                        help="comma-separated workload numbers (default: 1 to 6; workloads "
                             "7 to 10, each up to half an hour, run when named)")
    parser.add_argument("--counts", default=None,
                        help="files in each flat folder of workload 8 (default "
                             "1000,10000,50000,100000)")
    parser.add_argument("--tree-count", type=int, default=None,
                        help="files in the tree of workload 8 (default 10000; 0 leaves the "
                             "tree out)")
    parser.add_argument("--clients", default="engine,curl,lftp",
                        help="the clients to run (default engine,curl,lftp); a large row of "
                             "the engine alone, for instance, is much shorter")
    parser.add_argument("--list-counts", default=None,
                        help="entries in each listing of workload 9 (default "
                             "10000,100000,300000)")
    parser.add_argument("--latency", default="20,60",
                        help="round-trip times in ms for workload 7 (default 20,60)")
    parser.add_argument("--passive-ports", default="29100-29299",
                        help="fixed passive port range of workload 7, free on 127.0.0.1 "
                             "and 127.0.0.2 (default 29100-29299)")
    parser.add_argument("--build", default=str(REPO / "build-bench"),
                        help="build folder holding bench/ravlin_bench and bench/tcp_ceiling")
    parser.add_argument("--workdir", default=None,
                        help="parent of the temporary folder for the test data (default /tmp)")
    parser.add_argument("--output", default=str(REPO / "docs" / "performance.md"),
                        help="Markdown file to rewrite; '-' writes none")
    args = parser.parse_args()
    args.workloads = {w.strip() for w in args.workloads.split(",") if w.strip()}
    if not args.workloads <= LOOPBACK_WORKLOADS | {"7"} | SCALE_WORKLOADS:
        parser.error("workloads are numbers from 1 to 10")
    try:
        args.latency = [int(v) for v in args.latency.split(",") if v.strip()]
        args.passive_ports = tuple(int(v) for v in args.passive_ports.split("-"))
        counts = tuple(int(v) for v in (args.counts or "").split(",") if v.strip())
        list_counts = tuple(int(v) for v in (args.list_counts or "").split(",") if v.strip())
    except ValueError:
        parser.error("--latency takes whole milliseconds, --passive-ports FIRST-LAST, "
                     "--counts and --list-counts whole numbers")
    args.counts, args.list_counts = counts, list_counts
    args.clients = {c.strip() for c in args.clients.split(",") if c.strip()}
    if not args.clients or not args.clients <= {"engine", "curl", "lftp"}:
        parser.error("--clients names some of engine, curl and lftp")
    # Bounded: every file and entry is made on disk, and the server lists at most this many.
    if not all(1 <= v <= 200_000 for v in counts) or \
            not 0 <= (args.tree_count or 0) <= 200_000 or \
            not all(1 <= v <= WIDE_LISTING for v in list_counts):
        parser.error("--counts and --tree-count take up to 200,000 files, --list-counts 1 "
                     "to 1,000,000 entries")
    if not all(1 <= v <= 1000 for v in args.latency) or len(args.passive_ports) != 2 or \
            not 1024 <= args.passive_ports[0] <= args.passive_ports[1] < 32768:
        parser.error("--latency takes 1 to 1000 ms; --passive-ports a range below 32768")
    if "7" in args.workloads and args.server != "pure-ftpd":
        # The fixture sets the passive address of no other server.
        progress(f"bench: workload 7 runs with pure-ftpd only; left out for {args.server}")
        args.workloads.discard("7")
    if os.getuid() != 0:
        parser.error("run as root: the test fixture runs vsftpd and pure-ftpd as root")
    for program in ("ravlin_bench", "tcp_ceiling", "latency_relay"):
        if not (Path(args.build) / "bench" / program).exists():
            parser.error(f"{args.build}/bench/{program} is missing; bench/run builds it")

    # SIGTERM unwinds like Ctrl-C, so that the servers stop and the data goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = datetime.datetime.now(datetime.timezone.utc)
    workdir = Path(tempfile.mkdtemp(prefix="tarnwick-bench-", dir=args.workdir))
    try:
        # The servers' homes live in here too, and pure-ftpd serves them as nobody.
        workdir.chmod(0o755)
        sizes = bench_sizes(args)
        # A small file takes a 4 KiB block; the flat folders and the tree are on disk once,
        # and one client's download of the largest beside them.
        scale_files = sum(sizes.scale_counts) + sizes.tree_count + max(sizes.scale_counts)
        need = 4 * sizes.big + scale_files * 4 * KiB + 3 * (sizes.small_count * sizes.small_size +
                                    sizes.medium_count * sizes.medium_size) + \
            3 * (sizes.lat_big + sizes.lat_count * sizes.lat_size)
        free = shutil.disk_usage(workdir).free
        if free < need:
            raise SystemExit(f"bench: {workdir.parent} has {free / GiB:.1f} GiB free; the "
                             f"benchmark needs about {need / GiB:.1f} GiB (see --workdir)")
        bench = Bench(args, workdir)
        bench.run()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    output = Path(args.output) if args.output != "-" else None
    text = report(bench, started,
                  output.read_text() if output and output.exists() else "")
    if args.workloads & LOOPBACK_WORKLOADS:
        print(table(bench), end="")
    if "7" in args.workloads:
        print(latency_table(bench), end="")
    if args.workloads & SCALE_WORKLOADS:
        print(scale_tables(bench), end="")
    if args.output != "-":
        Path(args.output).write_text(text)
        progress(f"wrote {args.output}")
    if bench.failures:
        progress("\nFAILED:\n" + "\n".join(f"  {f}" for f in bench.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
