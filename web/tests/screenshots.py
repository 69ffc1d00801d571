"""Pictures of the browser page on a phone-sized screen and of the terminal banner with its QR
code, for the README, made from the real page and the real program in headless Chromium.

    /usr/bin/python3 web/tests/screenshots.py BUILD_DIR OUT_DIR"""

import html
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from page_test import browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(build, out):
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
        driver.get("http://127.0.0.1:%d/#code=123456" % port)
        WebDriverWait(driver, 20).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#entries li")) == 7)
        driver.save_screenshot(os.path.join(out, "page-phone.png"))
        server.stdin.close()
        server.wait(timeout=30)
        server.stdout.close()

        # The banner as the terminal shows it, drawn in a terminal's colours.
        fresh = os.path.join(work, "fresh-state")
        banner = ""
        for _ in range(5):  # a port free a moment ago may be taken by the time it is bound
            tool = subprocess.Popen([os.path.join(build, "cli/pellorin"), share, "--web",
                                     "--port", str(free_port()), "--pairing-code", "123456",
                                     "--state-dir", fresh], stdout=subprocess.PIPE, text=True)
            banner = ""
            for line in tool.stdout:
                banner += line
                if line.startswith("Press Ctrl-C"):
                    break
            tool.terminate()
            tool.wait(timeout=10)
            tool.stdout.close()
            if banner:
                break
        banner = banner.replace(share, "~/Holiday 2026")
        page = os.path.join(work, "banner.html")
        with open(page, "w") as f:
            f.write("<!doctype html><meta charset=utf-8><body style='margin:0;background:#1e1e1e'>"
                    "<pre style='margin:0;padding:16px;color:#e6e6e6;font:15px/1 "
                    "\"DejaVu Sans Mono\",monospace;display:inline-block'>%s</pre>"
                    % html.escape(banner.rstrip("\n")))
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.set_window_size(900, 1000)
        driver.get("file://" + page)
        driver.find_element(By.TAG_NAME, "pre").screenshot(os.path.join(out, "banner-qr.png"))
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
