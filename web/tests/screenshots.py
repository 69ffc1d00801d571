"""Pictures of the browser page on a phone-sized screen and of the terminal banner with its QR
code, for the README, made from the real page and the real program in headless Chromium.

    /usr/bin/python3 web/tests/screenshots.py BUILD_DIR OUT_DIR [--all]

With --all it also draws the page in the dark and the banner on a white and a black terminal,
for looking at every state rather than for the README."""

import html
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from page_test import browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PALETTE = {16: "#000000", 231: "#ffffff"}


def terminal_html(text, background, foreground):
    """The terminal's output (its SGR colours included) as HTML on a terminal of these colours."""
    parts, fg, bg = [], None, None
    for piece in re.split(r"(\x1b\[[0-9;]*m)", text.replace("\r", "")):
        match = re.fullmatch(r"\x1b\[([0-9;]*)m", piece)
        if not match:
            if piece:
                style = "".join(("color:%s;" % fg if fg else "",
                                 "background:%s;" % bg if bg else ""))
                parts.append("<span style='%s'>%s</span>" % (style, html.escape(piece))
                             if style else html.escape(piece))
            continue
        codes = [int(c) for c in match.group(1).split(";") if c] or [0]
        i = 0
        while i < len(codes):
            if codes[i] == 0:
                fg = bg = None
            elif codes[i] in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                colour = PALETTE.get(codes[i + 2], "#888888")
                fg, bg = (colour, bg) if codes[i] == 38 else (fg, colour)
                i += 2
            i += 1
    return ("<!doctype html><meta charset=utf-8><body style='margin:0;background:%s'>"
            "<pre style='margin:0;padding:16px;color:%s;font:15px/1 \"DejaVu Sans Mono\","
            "monospace;display:inline-block'>%s</pre>" % (background, foreground,
                                                          "".join(parts).rstrip("\n")))


def banner_on_terminal(build, share, state):
    """What pellorin prints on a terminal until its banner is complete."""
    for _ in range(5):  # a port free a moment ago may be taken by the time it is bound
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(os.path.join(build, "cli/pellorin"),
                     ["pellorin", share, "--web", "--port", str(free_port()), "--pairing-code",
                      "123456", "--state-dir", state])
        out, deadline = b"", time.time() + 20
        while b"Press Ctrl-C" not in out and time.time() < deadline:
            if select.select([fd], [], [], 0.5)[0]:
                try:
                    out += os.read(fd, 65536)
                except OSError:
                    break
        os.kill(pid, 15)
        os.waitpid(pid, 0)
        os.close(fd)
        if b"Press Ctrl-C" in out:
            return out.decode()
    return ""


def main(build, out, everything=False):
    work = tempfile.mkdtemp(prefix="pellorin-shots-")
    share = os.path.join(work, "Holiday 2026")
    for folder in ("Photos", "Videos", "Documents"):
        os.makedirs(os.path.join(share, folder))
    for name, size in (("Itinerary.pdf", 184_320), ("Tickets.pdf", 96_256),
                       ("Beach panorama.jpg", 6_291_456), ("Notes.txt", 2_048)):
        with open(os.path.join(share, name), "wb") as f:
            f.write(b"\0" * size)
    state, inbox = os.path.join(work, "state"), os.path.join(work, "inbox")
    os.makedirs(state)
    os.makedirs(inbox)
    driver = browser(work)
    try:
        server = subprocess.Popen([os.path.join(build, "web/tests/web-test-server"), share, state,
                                   inbox, "600000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        base = "http://127.0.0.1:%d/" % port
        if everything:
            for scheme in ("light", "dark"):
                driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                driver.get(base)
                WebDriverWait(driver, 20).until(
                    lambda d: d.find_element(By.ID, "pair").is_displayed())
                driver.save_screenshot(os.path.join(out, "page-pair-%s.png" % scheme))
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        driver.get("about:blank")  # from the page itself, only its fragment would change
        driver.get(base + "#code=123456")
        # The first time, the page asks for the phone's name with the code filled in.
        WebDriverWait(driver, 20).until(lambda d: d.find_element(By.ID, "pair").is_displayed())
        driver.find_element(By.ID, "pair-button").click()
        WebDriverWait(driver, 20).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#entries li")) == 7)
        driver.save_screenshot(os.path.join(out, "page-phone.png"))
        if everything:
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            driver.save_screenshot(os.path.join(out, "page-phone-dark.png"))
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        server.stdin.close()
        server.wait(timeout=30)
        server.stdout.close()

        # The banner as a terminal shows it, its QR code in the colours the program sets.
        banner = banner_on_terminal(build, share, os.path.join(work, "fresh-state"))
        banner = banner.replace(share, "~/Holiday 2026")
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.set_window_size(900, 1100)
        terminals = [("banner-qr.png", "#1e1e1e", "#e6e6e6")]
        if everything:
            terminals += [("banner-white.png", "#ffffff", "#000000"),
                          ("banner-black.png", "#000000", "#ffffff")]
        for name, background, foreground in terminals:
            page = os.path.join(work, "banner.html")
            with open(page, "w") as f:
                f.write(terminal_html(banner, background, foreground))
            driver.get("file://" + page)
            driver.find_element(By.TAG_NAME, "pre").screenshot(os.path.join(out, name))
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], "--all" in sys.argv[3:])
