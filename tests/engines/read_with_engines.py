#!/usr/bin/env python3
"""Loads an atlas exported for engines with Phaser and PixiJS in headless Chromium.

    read_with_engines.py FOLDER BASE_NAME NODE_MODULES [--packed] [--character] [--screenshot PNG]

FOLDER holds "{BASE_NAME}.png" and "{BASE_NAME}.frames.json"; with --packed, the pages of a packed
atlas with their JSON hash files and "{BASE_NAME}.multiatlas.json"; with --character, the atlas
holds a character's animations and FOLDER also its description "{BASE_NAME}.json". The page and the engines'
browser builds are copied beside them, the folder is served on a loopback port of its own, and the
page reads the atlas with both engines (page.html says what each reports). Prints what they read as
JSON; with --screenshot, also takes a picture of the animation playing. Exits 77 when Chromium or
the engines are not installed, 1 when the page reports nothing.
"""
import functools
import html
import http.server
import json
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
BROWSERS = ("chromium", "chromium-browser", "google-chrome")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    folder, base, node_modules = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
    options = sys.argv[4:]
    packed = "--packed" in options
    screenshot = options[options.index("--screenshot") + 1] if "--screenshot" in options else None
    browser = next((shutil.which(name) for name in BROWSERS if shutil.which(name)), None)
    builds = [node_modules / "phaser/dist/phaser.min.js", node_modules / "pixi.js/dist/pixi.min.js"]
    if browser is None or not all(build.is_file() for build in builds):
        print("Chromium or the engines (npm ci in build/engines) are not installed", file=sys.stderr)
        return 77
    for source in [HERE / "page.html", *builds]:
        shutil.copy(source, folder / source.name)

    handler = functools.partial(QuietHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/page.html?base=%s" % (server.server_port, urllib.parse.quote(base))
    if packed:
        url += "&packed=1"
    if "--character" in options:
        url += "&character=1"
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--user-data-dir=" + str(folder / ".profile"), "--virtual-time-budget=30000"]
    try:
        page = subprocess.run(command + ["--dump-dom", url], capture_output=True, text=True,
                              timeout=180).stdout
        if screenshot:
            subprocess.run(command + ["--window-size=320,320", "--screenshot=" + screenshot,
                                      url + "&play=1"], capture_output=True, timeout=180)
    finally:
        server.shutdown()
    found = re.search(r'<pre id="result">(.*?)</pre>', page, re.S)
    if not found or found.group(1) == "pending":
        print("the page reported nothing:\n" + page[-2000:], file=sys.stderr)
        return 1
    print(html.unescape(found.group(1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
