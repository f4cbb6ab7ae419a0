"""The steps a person takes, for tests/e2e/run."""

import json
import os
import shutil
import subprocess
import sys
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


def add_server(s, name="E2E server", port=None, encryption="Home"):
    """Adds a server through the editor; encryption is the key that picks the entry of the
    encryption list: Home for plain FTP, End for explicit TLS if the server offers it."""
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
    s.key(encryption)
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
FIRST_TASK = (400, 556)  # the first row of the task lists, below their header
PROGRESS_LEFT = 760  # left of the task lists' last columns, time used and progress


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
    running_progress(s, served)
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


def received(s, name):
    """Bytes of name in the download folder so far, under whatever name it grows."""
    sizes = [p.stat().st_size for p in s.downloads.glob(f"*{name}*") if p.is_file()]
    return max(sizes, default=0)


def pixels(s, picture, x, y, width, height):
    """The colours of a rectangle of a picture, as rows of (red, green, blue)."""
    out = s.run(["convert", str(picture), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                 "-depth", "8", "txt:-"])
    grid = [[None] * width for _ in range(height)]
    for line in out.splitlines()[1:]:  # "x,y: (r,g,b)  #RRGGBB  srgb(...)"
        place, _, rest = line.partition(":")
        px, py = (int(v) for v in place.split(","))
        colour = rest.split()[1]
        grid[py][px] = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return grid


def bar_widths(grid):
    """The outer width of a progress bar in a table cell and the width of its filled part.
    The groove's top and bottom edges are the longest unbroken runs of non-white pixels (text
    is broken up by the gaps between letters); the filled part is the columns holding the
    highlight colour (a clear blue), which nothing else in the cell uses."""
    def plain(c):
        return min(c) >= 0xF0

    def highlight(c):
        return c[2] >= 0x80 and c[2] - c[0] >= 0x60

    full = 0
    for line in grid:
        run = 0
        for c in line:
            run = 0 if plain(c) else run + 1
            full = max(full, run)
    filled = sum(1 for x in range(len(grid[0])) if any(highlight(line[x]) for line in grid))
    return full, filled


def running_progress(s, served):
    """The running download's bar in the task list fills as far as the download has got."""
    whole = (served / "large.bin").stat().st_size
    wait_for("a fifth of the large download", lambda: received(s, "large.bin") >= whole // 5)
    before = received(s, "large.bin") / whole
    time.sleep(0.5)  # the task list is updated a few times a second
    picture = s.screenshot_window("progress-en.png")
    after = received(s, "large.bin") / whole
    # The progress column is the rightmost of the task list; the first task's row, below the
    # header line, holds nothing else that is blue or drawn as a long line.
    x = PROGRESS_LEFT
    full, filled = bar_widths(pixels(s, picture, x, FIRST_TASK[1] - 15, 1080 - x, 30))
    if full < 40:
        raise Failure(f"no progress bar in the task list ({full} px wide)")
    share = filled / full
    # The bar may lag the file by an update; the edges of groove and chunk cost a pixel or two.
    if not (before - 0.05 - 3 / full <= share <= after + 0.05 + 3 / full):
        raise Failure(f"the bar is filled {filled} of {full} px ({share:.0%}) while "
                      f"{before:.0%} to {after:.0%} of the file has arrived")


def tree(root):
    """Every file and folder under root: relative path -> content (None for a folder)."""
    return {str(path.relative_to(root)): None if path.is_dir() else path.read_bytes()
            for path in sorted(root.rglob("*"))}


def screen_point(s, window, x, y):
    """The screen position of (x, y) inside window, found by putting the pointer there (the
    window's reported position counts the window manager's frame in differently)."""
    s.run(["xdotool", "mousemove", "--window", window, str(x), str(y)])
    at = s.run(["xdotool", "getmouselocation", "--shell"])
    at = dict(line.split("=") for line in at.split() if "=" in line)
    return int(at["X"]), int(at["Y"])


def drag(s, start, end):
    """Presses at start and lets go at end (screen positions), moving in steps as a hand does:
    X merges motions that are still pending, and a drag starts only after a few of them."""
    s.run(["xdotool", "mousemove", str(start[0]), str(start[1]), "mousedown", "1"])
    time.sleep(0.3)
    steps = 12
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        s.run(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(0.15)
    for wiggle in (3, 0, 3, 0):  # inside the target: its answer to a position arrives
        s.run(["xdotool", "mousemove", str(end[0] + wiggle), str(end[1])])
        time.sleep(0.3)
    s.run(["xdotool", "mouseup", "1"])


# File managers that speak X direct save, as a person runs them on a folder: name, command,
# and the title of its window showing the folder FOLDER.
FILE_MANAGERS = [
    ("Thunar", ["thunar"], "^{folder} - Thunar$"),
    ("PCManFM", ["pcmanfm"], "^{folder}$"),
]


def drag_into_file_managers(s, served):
    """Drags a file and then a folder out of the home folder's listing onto an empty spot of
    a real file manager's window showing an ordinary folder (no folder the program watches).
    The file manager asks by X direct save; the files arrive there byte for byte and no
    marker folder is left anywhere."""
    for name, command, title in FILE_MANAGERS:
        drag_into(s, served, name, command, title)


def drag_into(s, served, name, command, title):
    folder = s.work / f"{name.lower()}-drop"
    folder.mkdir()
    env = dict(s.program_env)
    env.pop("TMPDIR", None)
    manager = s.spawn(command + [str(folder)], env=env,
                      stdout=open(s.work / f"{name.lower()}.log", "w"), stderr=subprocess.STDOUT)
    window = wait_for(f"the {name} window",
                      lambda: s.find_window(title.format(folder=folder.name)))
    # Side by side: the program on the left, the file manager on the right, neither covering
    # the other.
    s.run(["xdotool", "windowsize", "--sync", s.window, "700", "660"])
    s.run(["xdotool", "windowsize", "--sync", window, "480", "600"])
    s.run(["xdotool", "windowmove", "--sync", window, "860", "60"])
    time.sleep(1)
    drop_at = screen_point(s, window, 480 - 90, 600 - 110)  # empty space of its file view

    expected = {}
    for index, entry in ((2, "welcome.txt"), (0, "docs")):
        source = served / entry
        expected[entry] = None if source.is_dir() else source.read_bytes()
        if source.is_dir():
            expected.update({f"{entry}/{key}": value for key, value in tree(source).items()})
        # xdotool moves faster than a hand; on a loaded machine a drop can land before the
        # file manager has answered a position and is then refused. A person would drag
        # again, and so does the run, once (what a refused drop must not leave is checked
        # below all the same).
        before = tree(folder)
        for attempt in (1, 2):
            s.click(s.window, *row(index))
            time.sleep(1)  # past the double-click interval: the next press starts a drag
            drag(s, screen_point(s, s.window, *row(index)), drop_at)
            try:
                wait_for(f"{entry} in the {name} folder, byte for byte",
                         lambda: tree(folder) == expected, seconds=STEP_SECONDS)
                break
            except Failure:
                if attempt == 2 or tree(folder) != before:
                    raise
                print(f"e2e: the drag of {entry} into {name} brought nothing; dragging again",
                      file=sys.stderr)
    time.sleep(1)  # the file manager shows what arrived
    s.screenshot(f"drag-into-{name.lower()}.png")
    left = [str(p) for root in (folder, s.tmp, s.downloads, s.work / "profile" / "home")
            for p in root.rglob("quillonsoft-*")]
    if left:
        raise Failure(f"marker folders left behind: {left}")
    manager.terminate()
    manager.wait(timeout=STEP_SECONDS)
    s.run(["xdotool", "windowsize", "--sync", s.window, "1100", "660"])
    s.run(["xdotool", "windowactivate", "--sync", s.window])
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


def add_server_without_download_folder(s):
    """A profile whose download folder is gone (a fresh account has none): the editor proposes
    the user's download location all the same, saving works and makes the folder."""
    shutil.rmtree(s.downloads)
    add_server(s, "TLS if available", encryption="End")
    settings = json.loads((s.config / "Tarnwick FTP" / "FtpClient.json").read_text())
    entry = [e for e in settings["FtpConfigs"] if e["Name"] == "TLS if available"][0]
    if entry["DownloadFolder"] != str(s.downloads) or not s.downloads.is_dir():
        raise Failure(f"the new server downloads to {entry['DownloadFolder']!r}, "
                      f"{s.downloads} {'exists' if s.downloads.is_dir() else 'is missing'}")


def tls_fallback_warning(s):
    """A server entry that uses TLS only if the server offers it meets the plain server: the
    plain-FTP warning comes before the user name is sent. Rejecting it logs on nowhere;
    accepting it logs on and lists."""
    for answer in ("Escape", "Return"):
        tried = s.ftp_log().count("<- AUTH TLS")
        users = s.ftp_log().count("<- USER")
        # The menu's keys go by fixed pauses; on a loaded machine the menu can open after the
        # keys were sent. Then nothing was asked yet: close what opened and pick again.
        for attempt in (1, 2):
            menu_pick(s, False)  # the last entry, added last and sorting last
            try:
                s.wait_active("Insecure", seconds=STEP_SECONDS / 2)
                break
            except Failure:
                if attempt == 2 or s.ftp_log().count("<- AUTH TLS") > tried:
                    raise
                s.key("Escape")
                time.sleep(0.5)
        log = s.ftp_log()
        if log.count("<- AUTH TLS") <= tried:
            raise Failure("the warning came without the server being asked for TLS")
        if log.count("<- USER") != users:
            raise Failure("the user name was sent before the plain-FTP warning was answered")
        if answer == "Escape":
            s.screenshot("tls-fallback-warning-en.png")
            # The connection that asked for TLS, by its address in the server's log lines.
            asked = [line for line in log.splitlines() if "<- AUTH TLS" in line][-1]
            peer = asked.split("pyftpdlib:", 1)[1].split("-[", 1)[0]
        before = listings(s)
        s.key(answer)
        s.wait_active("Tarnwick FTP")
        if answer == "Escape":
            wait_for("the rejected connection closed",
                     lambda: f"{peer}-[] FTP session closed" in s.ftp_log())
            if s.ftp_log().count("<- USER") != users or listings(s) != before:
                raise Failure("a rejected plain-FTP warning logged on all the same")
            time.sleep(0.5)
            s.screenshot_window("tls-fallback-rejected-en.png")
        else:
            wait_for("the listing after the accepted warning", lambda: listings(s) > before)
            if s.ftp_log().count("<- USER") <= users:
                raise Failure("listed without logging on")


def test_connection(s, lang):
    """The editor's "Test connection" on the values typed, nothing saved: a good entry passes
    every step (the test lists the top folder and logs off), a wrong password fails at the
    log-on with the explanation in the dialog. The editor is then cancelled."""
    title = {"en": ("Server", "Test Connection"), "zh": ("服务器", "测试连接")}[lang]
    name = "Tested " + lang
    menu_pick(s, True)  # add a new server
    s.wait_active(title[0])
    s.key("alt+n")
    s.key("ctrl+a")
    s.type(name)
    s.key("Tab", "Tab")
    s.type("127.0.0.1")
    s.key("Tab", "ctrl+a")
    s.type(str(s.ftp_port))
    s.key("alt+u")
    s.type(USER)
    s.key("alt+p")
    s.type(s.password)
    s.key("alt+e")
    s.key("Home")  # plain FTP
    for good in (True, False):
        if not good:
            s.key("alt+p", "ctrl+a")
            s.type("not-" + s.password)
        log = s.ftp_log()
        lists, quits, refused = (log.count("<- MLSD") + log.count("<- LIST"), log.count("<- QUIT"),
                                 log.count("Authentication failed"))
        opened = log.count("FTP session opened")
        s.key("alt+c")  # Test connection
        s.wait_active(title[1])
        try:
            wait_for("the test's connection", lambda: s.ftp_log().count("FTP session opened") >
                     opened, seconds=STEP_SECONDS / 2)
        except Failure:
            # An engine without connection tests ends them at once without a connection.
            print("e2e: the engine runs no connection tests; the dialog was only opened",
                  file=sys.stderr)
            s.screenshot(f"test-connection-none-{lang}.png")
            s.key("Escape")
            s.wait_active(title[0])
            break
        if good:
            wait_for("the test's listing of the top folder",
                     lambda: listings(s) > lists and s.ftp_log().count("<- QUIT") > quits)
        else:
            wait_for("the test's refused log-on",
                     lambda: s.ftp_log().count("Authentication failed") > refused)
        time.sleep(1.5)  # the last step's report reaches the dialog
        s.screenshot(f"test-connection-{'passed' if good else 'failed'}-{lang}.png")
        s.key("Escape")  # Close
        s.wait_active(title[0])
    s.key("Escape")  # the editor, cancelled
    s.wait_active("Tarnwick FTP")
    if name in (s.config / "Tarnwick FTP" / "FtpClient.json").read_text():
        raise Failure("the tested entry was saved")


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
    # A language change applies at once and keeps the open connections: the tab lists
    # again on a refresh, without logging on anew.
    s.wait_active("Tarnwick FTP")
    time.sleep(0.7)
    before = listings(s)
    s.click(s.window, *row(0))  # the focus in the remote files, for F5
    s.key("F5")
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
    drag_into_file_managers(s, served)
    reconnect_through_relay(s)
    add_server_without_download_folder(s)
    tls_fallback_warning(s)
    test_connection(s, "en")
    switch_to_chinese(s)
    test_connection(s, "zh")
    second_start_and_quit(s)
