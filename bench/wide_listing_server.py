#!/usr/bin/python3
"""Starts an FTP server through the engine's test fixture (same arguments, same JSON line),
with pure-ftpd allowed to list LIMIT entries instead of the fixture's 100,000: the
benchmark's large listings hold up to 300,000. Any other server starts as the fixture
starts it.

    wide_listing_server.py LIMIT start SERVER [fixture options]
"""

import importlib.util
import sys
from pathlib import Path

FIXTURE = Path(__file__).resolve().parents[1] / "engine" / "testsupport" / "fixtures" / \
    "ftpserver.py"


def main():
    if len(sys.argv) < 3 or not sys.argv[1].isdigit():
        sys.exit(__doc__)
    limit = int(sys.argv[1])
    found = importlib.util.spec_from_file_location("ftpserver", FIXTURE)
    fixture = importlib.util.module_from_spec(found)
    found.loader.exec_module(fixture)
    pure_ftpd = fixture.COMMANDS["pure-ftpd"]

    def wide(s):
        command, env = pure_ftpd(s)
        # pure-ftpd reads its options in order: this -L replaces the fixture's.
        return command + ["-L", f"{limit}:5"], env

    fixture.COMMANDS["pure-ftpd"] = wide
    sys.argv = [str(FIXTURE)] + sys.argv[2:]
    return fixture.main()


if __name__ == "__main__":
    sys.exit(main())
