#!/usr/bin/python3
"""The local FTP server that scripts/run starts for the demo profile.

    demo-server.py --root DIR --settings FILE --downloads DIR [--log-folder DIR]

Fills DIR (which must be empty or missing) with a few demo files and folders, starts
pyftpdlib on 127.0.0.1 on a free port with user "demo" and a new random password, and
puts a "Local demo" server entry for it into the settings file FILE (created when missing;
other entries and settings in it are kept). The password is written in clear; the program
stores it encrypted the next time it saves its settings. DIR of --downloads is created and
becomes the entry's download folder; --log-folder, when given, becomes the log folder of a
settings file that has none yet.

Once the server accepts connections, one JSON line goes to stdout:
    {"host": "127.0.0.1", "port": N, "user": "demo", "root": DIR}
The password is not printed. The server runs until stdin reaches end of file or the
process gets SIGTERM/SIGINT, so it stops with whoever holds the other end of its stdin.
"""

import argparse
import json
import logging
import os
import secrets
import signal
import sys
import tempfile
import threading
from pathlib import Path

try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
except ImportError as e:
    print(f"demo-server: {e}; install python3-pyftpdlib (scripts/setup-deps)", file=sys.stderr)
    sys.exit(1)

DEMO_ENTRY = "Local demo"
DEMO_USER = "demo"
HOST = "127.0.0.1"
BIG_FILE_SIZE = 16 * 1024 * 1024

WELCOME = """\
Welcome to the Tarnwick FTP demo server.

This server runs on your own machine (127.0.0.1) for as long as the program that
scripts/run started is open. Browse the folders, download a file, or upload one into
"Uploads". Everything here is made afresh at the next start of scripts/run.
"""

CHINESE_NOTE = "这是一个演示文件。\n文件名和内容都是中文，用来检查中文字体是否已安装。\n"


def make_demo_folder(root: Path, icon: Path) -> None:
    root.mkdir(parents=True, exist_ok=True)
    if any(root.iterdir()):
        raise SystemExit(f"demo-server: {root} is not empty")
    (root / "Welcome.txt").write_text(WELCOME, encoding="utf-8")
    docs = root / "Documents"
    docs.mkdir()
    (docs / "shopping list.txt").write_text("bread\nmilk\napples\n", encoding="utf-8")
    (docs / "中文说明.txt").write_text(CHINESE_NOTE, encoding="utf-8")
    nested = docs / "Archive" / "2023"
    nested.mkdir(parents=True)
    (nested / "notes.md").write_text("# Notes\n\nA file three folders deep.\n", encoding="utf-8")
    pictures = root / "Pictures"
    pictures.mkdir()
    if icon.is_file():
        (pictures / "tarnwick.svg").write_bytes(icon.read_bytes())
    big = root / "Large files"
    big.mkdir()
    # Random bytes, large enough that a transfer shows its progress for a moment.
    with open(big / "random-16MiB.bin", "wb") as f:
        remaining = BIG_FILE_SIZE
        while remaining > 0:
            chunk = min(remaining, 1024 * 1024)
            f.write(os.urandom(chunk))
            remaining -= chunk
    (root / "Uploads").mkdir()


def read_settings(path: Path) -> dict:
    """The settings as the file holds them, or an empty object for a missing, empty or
    unreadable file (the demo profile is ours to rewrite)."""
    try:
        text = path.read_text(encoding="utf-8")
    except (FileNotFoundError, UnicodeDecodeError):
        return {}
    if not text.strip():
        return {}
    try:
        data = json.loads(text)
    except ValueError:
        print(f"demo-server: {path} is not valid JSON; starting it afresh", file=sys.stderr)
        return {}
    return data if isinstance(data, dict) else {}


def demo_entry(old: dict, port: int, password: str, downloads: Path) -> dict:
    # Choices the user made on the entry (active mode, no plain-FTP question, ...) survive;
    # where and how to log on is this run's.
    entry = dict(old)
    entry.update({
        "Name": DEMO_ENTRY,
        "RemoteHost": HOST,
        "RemotePort": port,
        "SSLMode": 0,
        "Username": DEMO_USER,
        "Password": password,
        "UseProxy": False,
    })
    folder = entry.get("DownloadFolder")
    if not isinstance(folder, str) or not os.path.isdir(folder):
        entry["DownloadFolder"] = str(downloads)
    return entry


def write_settings(path: Path, port: int, password: str, downloads: Path,
                   log_folder: Path | None) -> None:
    data = read_settings(path)
    servers = data.get("FtpConfigs")
    servers = [s for s in servers if isinstance(s, dict)] if isinstance(servers, list) else []
    old = next((s for s in servers if s.get("Name") == DEMO_ENTRY), {})
    servers = [s for s in servers if s.get("Name") != DEMO_ENTRY]
    servers.insert(0, demo_entry(old, port, password, downloads))
    data["FtpConfigs"] = servers
    if log_folder is not None and not data.get("LogFolder"):
        log_folder.mkdir(parents=True, exist_ok=True)
        data["LogFolder"] = str(log_folder)

    # The file holds a password: private from the first byte, replaced in one step.
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    fd, temp = tempfile.mkstemp(prefix="." + path.name + ".", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=4, ensure_ascii=False)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True)
    parser.add_argument("--settings", type=Path, required=True)
    parser.add_argument("--downloads", type=Path, required=True)
    parser.add_argument("--log-folder", type=Path)
    args = parser.parse_args()

    root = args.root.resolve()
    downloads = args.downloads.resolve()
    log_folder = args.log_folder.resolve() if args.log_folder else None
    icon = Path(__file__).resolve().parent.parent / "client/resources/icons/tarnwick.svg"
    make_demo_folder(root, icon)
    downloads.mkdir(parents=True, exist_ok=True)

    # pyftpdlib would otherwise log every command to the terminal the program runs in.
    logging.basicConfig(level=logging.WARNING, format="demo-server: %(message)s")
    password = secrets.token_urlsafe(18)
    authorizer = DummyAuthorizer()
    authorizer.add_user(DEMO_USER, password, str(root), perm="elradfmwMT")

    class DemoHandler(FTPHandler):
        banner = "Tarnwick FTP demo server ready."
        permit_foreign_addresses = False

    DemoHandler.authorizer = authorizer
    server = FTPServer((HOST, 0), DemoHandler)
    port = server.address[1]
    write_settings(args.settings.resolve(), port, password, downloads, log_folder)

    stop = threading.Event()

    def watch_stdin() -> None:
        # The raw descriptor: a buffered reader still busy in this daemon thread would make
        # the interpreter abort at exit.
        try:
            while os.read(sys.stdin.fileno(), 4096):
                pass
        except OSError:
            pass
        stop.set()

    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=watch_stdin, daemon=True).start()

    print(json.dumps({"host": HOST, "port": port, "user": DEMO_USER, "root": str(root)}),
          flush=True)
    try:
        # One poll at a time, so that the stop request is seen within the poll's time-out.
        while not stop.is_set():
            server.ioloop.loop(timeout=0.2, blocking=False)
    finally:
        server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
