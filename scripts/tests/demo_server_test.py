#!/usr/bin/python3
"""Tests of scripts/demo-server.py: the server it starts takes the logon its settings entry
describes, through the engine as well as through ftplib, keeps the rest of the settings file,
and stops when its stdin closes.

    demo_server_test.py PATH_TO_LIBRAVLIN [unittest arguments]
"""

import ctypes
import ftplib
import io
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "demo-server.py"
LIBRAVLIN = None  # set from the command line

RAVLIN_KIND_SERVER = 2
RAVLIN_PROP_COUNT = 0
RAVLIN_SERVER_NAME = 1
RAVLIN_SERVER_PASSWORD = 3
RAVLIN_DO_LOGON = 6
RAVLIN_DO_LOGOFF = 7
RAVLIN_DO_LIST = 8
RAVLIN_DO_LOAD_SETTING = 17
RAVLIN_DO_SAVE_SETTING = 18

SINK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_size_t, ctypes.c_int,
                        ctypes.POINTER(ctypes.c_ssize_t), ctypes.POINTER(ctypes.c_int32))


class Engine:
    """The engine through its exported functions, as the program uses them."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.RAVLIN_CREATE.restype = ctypes.c_size_t
        self.lib.RAVLIN_CREATE.argtypes = [SINK]
        self.lib.RAVLIN_DESTROY.argtypes = [ctypes.c_size_t]
        self.lib.RAVLIN_FREE.argtypes = [ctypes.c_void_p]
        self.lib.RAVLIN_GET.restype = ctypes.c_ssize_t
        self.lib.RAVLIN_GET.argtypes = [ctypes.c_size_t, ctypes.c_int64, ctypes.c_int64,
                                        ctypes.c_int64, ctypes.POINTER(ctypes.c_int32),
                                        ctypes.c_void_p]
        self.lib.RAVLIN_DO.restype = ctypes.c_int64
        self.lib.RAVLIN_DO.argtypes = [ctypes.c_size_t, ctypes.c_int64,
                                       ctypes.POINTER(ctypes.c_ssize_t),
                                       ctypes.POINTER(ctypes.c_int32),
                                       ctypes.POINTER(ctypes.c_char_p)]

        def sink(handle, event_id, argv, lens):
            return 0  # the few log lines of a test are left unreleased

        self._sink = SINK(sink)  # kept alive as long as the engine may call it
        self.handle = self.lib.RAVLIN_CREATE(self._sink)

    def close(self):
        self.call(RAVLIN_DO_LOGOFF, "*")
        self.lib.RAVLIN_DESTROY(self.handle)

    def call(self, method, *texts):
        """Runs a method with text arguments; returns its output text (or None)."""
        buffers = [t.encode() for t in texts]
        argv = (ctypes.c_ssize_t * (len(buffers) + 1))()
        lens = (ctypes.c_int32 * (len(buffers) + 1))()
        for i, b in enumerate(buffers):
            argv[i] = ctypes.cast(ctypes.c_char_p(b), ctypes.c_void_p).value
            lens[i] = len(b)
        error = ctypes.c_char_p()
        code = self.lib.RAVLIN_DO(self.handle, method, argv, lens, ctypes.byref(error))
        if code != 0:
            raise RuntimeError(f"method {method}: {error.value!r}")
        out = argv[len(buffers)]
        if not out:
            return None
        text = ctypes.string_at(out, lens[len(buffers)]).decode()
        self.lib.RAVLIN_FREE(out)
        return text

    def server_text(self, index, prop):
        length = ctypes.c_int32()
        value = self.lib.RAVLIN_GET(self.handle, RAVLIN_KIND_SERVER, index, prop,
                                    ctypes.byref(length), None)
        text = ctypes.string_at(value, length.value).decode()
        self.lib.RAVLIN_FREE(value)
        return text


class DemoServer:
    def __init__(self, folder: Path):
        self.folder = folder
        self.settings = folder / "config" / "Tarnwick FTP" / "FtpClient.json"
        self.root = folder / "served"
        self.downloads = folder / "downloads"
        self.logs = folder / "logs"
        self.process = None
        self.info = None

    def start(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(SCRIPT), "--root", str(self.root), "--settings",
             str(self.settings), "--downloads", str(self.downloads), "--log-folder",
             str(self.logs)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(timeout=10)
            why = self.process.stderr.read().decode()
            self.stop()
            raise AssertionError(why)
        self.info = json.loads(line)
        return self

    def stop(self):
        if not self.process:
            return
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            pipe.close()

    def entries(self):
        return json.loads(self.settings.read_text(encoding="utf-8"))["FtpConfigs"]

    def demo_entry(self):
        return next(e for e in self.entries() if e["Name"] == "Local demo")


def port_open(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class DemoServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-server-test-")
        self.server = DemoServer(Path(self.tmp.name))
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.server.stop)

    def test_entry_logs_on_and_files_move_until_stdin_closes(self):
        server = self.server.start()
        entry = server.demo_entry()
        port = server.info["port"]
        self.assertEqual((entry["RemoteHost"], entry["RemotePort"], entry["SSLMode"]),
                         ("127.0.0.1", port, 0))
        self.assertEqual(entry["DownloadFolder"], str(server.downloads))
        self.assertTrue(server.downloads.is_dir())
        self.assertEqual(json.loads(server.settings.read_text())["LogFolder"], str(server.logs))
        # The file holds a password: nobody else may read it.
        self.assertEqual(stat.S_IMODE(server.settings.stat().st_mode), 0o600)
        self.assertNotIn(entry["Password"], json.dumps(server.info))

        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=10)
        ftp.login(entry["Username"], entry["Password"])
        self.assertIn("Documents", ftp.nlst())
        got = bytearray()
        ftp.retrbinary("RETR Large files/random-16MiB.bin", got.extend)
        self.assertEqual(bytes(got), (server.root / "Large files/random-16MiB.bin").read_bytes())
        upload = os.urandom(300_000)
        ftp.storbinary("STOR Uploads/up.bin", io.BytesIO(upload))
        self.assertEqual((server.root / "Uploads/up.bin").read_bytes(), upload)
        ftp.quit()

        wrong = ftplib.FTP()
        wrong.connect("127.0.0.1", port, timeout=10)
        with self.assertRaises(ftplib.error_perm):
            wrong.login(entry["Username"], entry["Password"] + "x")
        wrong.close()

        server.process.stdin.close()
        self.assertEqual(server.process.wait(timeout=10), 0)
        self.assertFalse(port_open(port))

    def test_engine_logs_on_with_clear_password_and_again_after_saving(self):
        server = self.server.start()
        engine = Engine(LIBRAVLIN)
        self.addCleanup(engine.close)
        engine.call(RAVLIN_DO_LOAD_SETTING, str(server.settings))
        self.assertEqual(engine.server_text(0, RAVLIN_SERVER_NAME), "Local demo")
        session = engine.call(RAVLIN_DO_LOGON, "Local demo")
        self.assertIn("Welcome.txt", engine.call(RAVLIN_DO_LIST, session))

        # The program's next save encrypts the password, and the entry still logs on.
        clear = server.demo_entry()["Password"]
        engine.call(RAVLIN_DO_SAVE_SETTING, str(server.settings))
        self.assertNotEqual(server.demo_entry()["Password"], clear)
        engine.call(RAVLIN_DO_LOAD_SETTING, str(server.settings))
        self.assertEqual(engine.server_text(0, RAVLIN_SERVER_PASSWORD), clear)
        session = engine.call(RAVLIN_DO_LOGON, "Local demo")
        self.assertIn("Documents", engine.call(RAVLIN_DO_LIST, session))

    def test_existing_settings_are_kept_and_the_demo_entry_renewed(self):
        other = {"Name": "Work", "RemoteHost": "ftp.invalid", "Password": "ab" * 20}
        stale = {"Name": "Local demo", "RemoteHost": "127.0.0.1", "RemotePort": 1,
                 "Password": "old", "DontPromptInsecureConnection": True,
                 "DownloadFolder": "/nonexistent/folder"}
        self.server.settings.parent.mkdir(parents=True)
        self.server.settings.write_text(json.dumps(
            {"FtpConfigs": [other, stale], "Language": "Chinese", "LogFolder": "/my/logs"}))
        server = self.server.start()

        data = json.loads(server.settings.read_text())
        self.assertEqual([e["Name"] for e in data["FtpConfigs"]], ["Local demo", "Work"])
        self.assertEqual(data["FtpConfigs"][1], other)
        self.assertEqual((data["Language"], data["LogFolder"]), ("Chinese", "/my/logs"))
        entry = data["FtpConfigs"][0]
        self.assertEqual(entry["RemotePort"], server.info["port"])
        self.assertNotEqual(entry["Password"], "old")
        self.assertTrue(entry["DontPromptInsecureConnection"])
        self.assertEqual(entry["DownloadFolder"], str(server.downloads))

        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.process.wait(timeout=10), 0)

    def test_refuses_a_folder_that_is_not_empty_and_unreadable_settings_start_afresh(self):
        self.server.root.mkdir(parents=True)
        (self.server.root / "mine.txt").write_text("keep")
        with self.assertRaises(AssertionError):
            self.server.start()
        self.assertEqual((self.server.root / "mine.txt").read_text(), "keep")
        self.assertFalse(self.server.settings.exists())

        (self.server.root / "mine.txt").unlink()
        self.server.settings.parent.mkdir(parents=True)
        self.server.settings.write_text("{ not json")
        server = self.server.start()
        self.assertEqual([e["Name"] for e in server.entries()], ["Local demo"])


if __name__ == "__main__":
    LIBRAVLIN = sys.argv.pop(1)
    unittest.main()
