"""The steps a person takes, for tests/e2e/run."""

import json
import os
import subprocess
import time

USER = "e2e"
STEP_SECONDS = 20  # the limit of any single wait


class Failure(Exception):
    pass


def wait_for(what, check, seconds=STEP_SECONDS, interval=0.1):
    """Polls check() until it returns something true; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def menu_pick(s, first):
    """Opens the connect menu with Alt+C and activates its first or last entry."""
    s.key("alt+c")
    time.sleep(0.7)
    # The menu opens with no entry chosen: Down chooses the first, Up the last.
    s.key("Down" if first else "Up")
    time.sleep(0.3)
    s.key("Return")


def add_server(s, name="E2E server", port=None):
    menu_pick(s, True)  # add a new server
    s.wait_active("Server")
    s.key("alt+n")
    s.key("ctrl+a")
    s.type(name)
    s.key("Tab", "Tab")  # past the protocol selector to the host
    s.type("127.0.0.1")
    s.key("Tab", "ctrl+a")
    s.type(str(port or s.ftp_port))
    s.key("alt+u")
    s.type(USER)
    s.key("alt+p")
    s.type(s.password)
    s.key("alt+e")
    s.key("Home")  # plain FTP
    s.key("Return")
    settings = s.config / "Tarnwick FTP" / "FtpClient.json"

    def saved():
        try:
            return name in settings.read_text()
        except OSError:
            return False

    wait_for("the new server in the settings file", saved)
    s.wait_active("Tarnwick FTP")


def listings(s):
    """How many listings the server has sent so far."""
    log = s.ftp_log()
    return log.count("<- MLSD") + log.count("<- LIST")


def listed(s, count):
    """True once the server has sent `count` listings."""
    return listings(s) >= count


# Places in the main window's client area (1100x660, see Session.start_program).
DOWNLOAD_BUTTON = (40, 140)
BACK_BUTTON = (112, 64)
QUEUED_TAB = (205, 603)
LOGS_TAB = (125, 603)
FIRST_TASK = (400, 420)


def row(index):
    """The place of a row of the file table, sorted by name with folders first."""
    return (144, 116 + 30 * index)


def connect(s):
    menu_pick(s, False)  # the only server
    s.wait_active("Insecure")
    s.key("Return")  # continue
    wait_for("the listing of the home folder", lambda: listed(s, 1))
    s.wait_active("Tarnwick FTP")


def browse_and_download(s, served):
    s.click(s.window, *row(0), double=True)  # docs
    wait_for("the listing of docs", lambda: listed(s, 2))
    time.sleep(0.5)
    s.click(s.window, *row(1))  # data.bin, after ".."
    s.click(s.window, *DOWNLOAD_BUTTON)
    target = s.downloads / "data.bin"
    expected = (served / "docs" / "data.bin").read_bytes()
    wait_for("data.bin downloaded whole",
             lambda: target.exists() and target.read_bytes() == expected)


def upload(s, served):
    # A drag from another program needs a second program that offers files by drag and drop;
    # the upload menu and its file dialog are driven instead.
    source = s.work / "upload-me.bin"
    source.write_bytes(os.urandom(200 * 1024 + 17))
    s.key("alt+u")
    time.sleep(0.7)
    s.key("Down")
    time.sleep(0.3)
    s.key("Return")
    time.sleep(1.5)
    s.type(str(source))
    s.key("Return")
    target = served / "docs" / source.name
    wait_for("the upload on the server, whole",
             lambda: target.exists() and target.read_bytes() == source.read_bytes())


def cancel_large(s, served):
    s.click(s.window, *BACK_BUTTON)
    wait_for("the listing of the home folder again", lambda: listed(s, 4))
    time.sleep(0.5)
    s.click(s.window, *row(1))  # large.bin, after docs
    s.click(s.window, *DOWNLOAD_BUTTON)
    wait_for("the large download under way", lambda: "<- RETR /large.bin" in s.ftp_log())
    time.sleep(1)
    s.click(s.window, *QUEUED_TAB)
    time.sleep(0.5)
    s.click(s.window, *FIRST_TASK)
    s.key("Delete")
    wait_for("the server to see the abort", lambda: "Transfer aborted" in s.ftp_log())
    whole = (served / "large.bin").stat().st_size
    # What is left of the download is gone or partial, never passed off as whole.
    partial = s.downloads / "large.bin"
    wait_for("the cancelled download to stop growing short of the whole",
             lambda: not partial.exists() or partial.stat().st_size < whole)
    s.click(s.window, *LOGS_TAB)
    time.sleep(0.5)


RECONNECT_TITLE = "^Reconnect$"


def cut_and_refresh(s):
    """The relay cuts the connection and holds new ones silent; the person refreshes the
    listing. Returns the reconnect dialog's window and the relay's count of held attempts."""
    held = s.relay.counts()[1]
    s.relay.cut()
    s.key("F5")
    dialog = wait_for("the reconnect dialog", lambda: s.find_window(RECONNECT_TITLE))
    wait_for("a reconnect attempt held by the relay", lambda: s.relay.counts()[1] > held)
    return dialog, held


def click_cancel(s, dialog):
    """Cancel, the dialog's one button, at the right end of its bottom row."""
    geometry = s.run(["xdotool", "getwindowgeometry", "--shell", dialog])
    size = dict(line.split("=") for line in geometry.split() if "=" in line)
    s.click(dialog, int(size["WIDTH"]) - 55, int(size["HEIGHT"]) - 25)


def reconnect_through_relay(s):
    """A second server entry goes through a relay that cuts the control connection: the
    reconnect dialog shows, is waited out once and cancelled once, and the session lists
    again after each outage."""
    add_server(s, "Relayed server", s.relay.port)
    before = listings(s)
    menu_pick(s, False)  # the last entry: "Relayed server" sorts after "E2E server"
    s.wait_active("Insecure")
    s.key("Return")
    wait_for("the listing through the relay", lambda: listings(s) > before)
    s.wait_active("Tarnwick FTP")
    time.sleep(0.5)
    s.click(s.window, *row(0))  # the focus in the remote files, for F5

    # Waited out: the server is reachable again during the attempts, the dialog goes by
    # itself and the refresh it interrupted arrives.
    dialog, _ = cut_and_refresh(s)
    time.sleep(0.6)  # the animated status line under way
    s.run(["import", "-window", dialog, str(s.shots / "reconnect-en.png")])
    before = listings(s)
    s.relay.reopen()
    wait_for("the reconnect dialog to go by itself", lambda: not s.find_window(RECONNECT_TITLE))
    wait_for("the interrupted listing", lambda: listings(s) > before)
    s.wait_active("Tarnwick FTP")

    # Cancelled: the attempts stop and the listing fails with a message; the next refresh,
    # once the server is reachable again, connects anew.
    dialog, held = cut_and_refresh(s)
    click_cancel(s, dialog)
    wait_for("the reconnect dialog closed", lambda: not s.find_window(RECONNECT_TITLE))
    s.wait_active("Error", seconds=2 * STEP_SECONDS)
    attempts = s.relay.counts()[1] - held
    if attempts >= 5:
        raise Failure(f"{attempts} reconnect attempts went on after Cancel")
    s.key("Return")
    s.wait_active("Tarnwick FTP")
    s.relay.reopen()
    before = listings(s)
    s.key("F5")
    wait_for("a listing after the cancelled reconnect", lambda: listings(s) > before)
    wait_for("no reconnect dialog left", lambda: not s.find_window(RECONNECT_TITLE))


def switch_to_chinese(s):
    s.screenshot_window("main-window-en.png")
    s.key("alt+s")
    s.wait_active("Settings")
    s.key("alt+l")
    s.key("Down")  # the language after English: Chinese
    s.key("Return")
    settings = s.config / "Tarnwick FTP" / "FtpClient.json"
    wait_for("the language in the settings file",
             lambda: json.loads(settings.read_text()).get("Language") not in (None, "English"))
    # Changed settings close the open connections, after a word.
    s.wait_active("Tarnwick FTP")
    time.sleep(0.7)
    s.key("Return")
    time.sleep(0.7)
    # Connected again, in Chinese.
    before = listings(s)
    menu_pick(s, False)
    s.wait_active("FTP")
    time.sleep(0.5)
    s.key("Return")  # the plain-FTP warning once more
    wait_for("the listing in Chinese", lambda: listings(s) > before)
    s.wait_active("Tarnwick FTP")
    time.sleep(1)
    s.screenshot_window("main-window-zh.png")


def second_start_and_quit(s):
    # A second start on the same profile ends at once and brings back the one window.
    s.run(["xdotool", "windowminimize", "--sync", s.window])
    wait_for("the window minimised",
             lambda: s.run(["xdotool", "getactivewindow"], check=False).strip() != s.window)
    second = subprocess.run([s.program], env=s.program_env, capture_output=True, timeout=20)
    if second.returncode != 0:
        raise Failure(f"the second start failed: {second.stderr!r}")
    windows = s.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarnwick FTP$"],
                    check=False).split()
    if len(windows) != 1:
        raise Failure(f"{len(windows)} main windows after a second start")
    if s.app.poll() is not None:
        raise Failure("the running program ended on a second start")
    wait_for("the running window raised",
             lambda: s.run(["xdotool", "getactivewindow"], check=False).strip() == s.window)

    # Ctrl+Q asks first; Escape keeps the program.
    s.run(["xdotool", "windowactivate", "--sync", s.window])
    s.key("ctrl+q")
    time.sleep(1)
    # A message box keeps its size: the window manager offers no maximising.
    box = s.run(["xdotool", "getactivewindow"]).strip()
    allowed = s.run(["xprop", "-id", box, "_NET_WM_ALLOWED_ACTIONS"])
    if "_NET_WM_ACTION_CLOSE" not in allowed or "MAXIMIZE" in allowed:
        raise Failure(f"the close question allows {allowed.strip()}")
    s.key("Escape")
    time.sleep(1)
    if s.app.poll() is not None:
        raise Failure("the program ended although the close question was cancelled")
    s.key("ctrl+q")
    time.sleep(1)
    s.key("shift+Tab", "space")  # from Cancel to Close
    try:
        code = s.app.wait(timeout=STEP_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after the close question") from None
    if code != 0:
        raise Failure(f"the program ended with {code}")
    if not (s.config / "Tarnwick FTP" / "window.ini").exists():
        raise Failure("the window state was not saved")


def run_all(s, served):
    add_server(s)
    connect(s)
    browse_and_download(s, served)
    upload(s, served)
    cancel_large(s, served)
    reconnect_through_relay(s)
    switch_to_chinese(s)
    second_start_and_quit(s)
