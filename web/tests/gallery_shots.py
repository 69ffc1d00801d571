"""Pictures of the page with photos on a phone-sized screen, light and dark: the list, the
grid, the viewer, search results and a selection, with the computer's pictures and ZIPs
answered by the stand-in of the gallery tests.

    /usr/bin/python3 web/tests/gallery_shots.py BUILD_DIR OUT_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from page_test import browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402
from stubs import Stubs, png  # noqa: E402

PHOTOS = ["IMG_20260712_%04d.jpg" % n for n in range(931, 1931, 77)] + [
    "Beach at sunset, the whole family.jpg", "Beach panorama.jpg"]


def main(build, out):
    work = tempfile.mkdtemp(prefix="pellorin-gallery-shots-")
    share = os.path.join(work, "Holiday 2026")
    for folder in ("Photos/Day trips", "Videos", "Documents"):
        os.makedirs(os.path.join(share, folder))
    for n, name in enumerate(PHOTOS):
        with open(os.path.join(share, "Photos", name), "wb") as f:
            f.write(png(40, 30, (n * 19 % 255, 120, 200), (20, 20, 20)) + b"\0" * (n * 300_000))
    with open(os.path.join(share, "Photos/Day trips/Beach café.jpg"), "wb") as f:
        f.write(png(40, 30, (220, 160, 90), (30, 20, 10)))
    for name, size in (("Itinerary.pdf", 184_320), ("Notes.txt", 2_048),
                       ("Videos/Snorkelling.mp4", 48_000_000)):
        with open(os.path.join(share, name), "wb") as f:
            f.truncate(size)
    state, inbox = os.path.join(work, "state"), os.path.join(work, "inbox")
    os.makedirs(state)
    os.makedirs(inbox)
    server = subprocess.Popen([os.path.join(build, "web/tests/web-test-server"), share, state,
                               inbox, "600000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    stubs = Stubs(int(server.stdout.readline()), share)
    driver = browser(work)
    wait = WebDriverWait(driver, 20)
    base = "http://127.0.0.1:%d/" % stubs.port

    def thumbs_settled(d):
        return d.execute_script(
            "return document.querySelectorAll('#entries .icon.photo').length > 0 && "
            "Array.from(document.querySelectorAll('#entries .icon.photo')).filter(h => "
            "h.getBoundingClientRect().top < innerHeight).every(h => h.querySelector('img') "
            "&& h.querySelector('img').complete)")

    def shoot(name):
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            driver.save_screenshot(os.path.join(out, "%s-%s.png" % (name, scheme)))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    try:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        driver.get(base + "#code=123456")
        wait.until(lambda d: d.find_element(By.ID, "pair").is_displayed())
        driver.find_element(By.ID, "pair-button").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#entries li")) == 5)
        shoot("root-list")
        driver.get(base + "#/Photos")
        driver.refresh()
        wait.until(thumbs_settled)
        shoot("photos-list")
        driver.find_element(By.ID, "as-grid").click()
        wait.until(thumbs_settled)
        shoot("photos-grid")
        driver.find_element(By.ID, "select").click()
        for name in PHOTOS[1:4]:
            driver.execute_script("arguments[0].click()", driver.find_element(
                By.CSS_SELECTOR, "#entries button[data-name='%s']" % name))
        shoot("photos-select")
        driver.find_element(By.ID, "select-done").click()
        driver.find_element(By.CSS_SELECTOR, "#entries button[data-name='%s']" % PHOTOS[2]).click()
        wait.until(lambda d: d.execute_script(
            "const i = document.getElementById('viewer-image'); return !i.hidden && i.complete"))
        shoot("viewer")
        driver.find_element(By.ID, "viewer-zoom").click()
        shoot("viewer-zoomed")
        driver.find_element(By.ID, "viewer-close").click()
        wait.until(lambda d: not d.find_element(By.ID, "viewer").is_displayed())
        driver.find_element(By.ID, "as-list").click()
        box = driver.find_element(By.ID, "search")
        box.send_keys("beach cafe")
        box.send_keys(Keys.ENTER)
        wait.until(lambda d: "every folder" in d.find_element(By.ID, "list-message").text)
        wait.until(thumbs_settled)
        shoot("search")
    finally:
        driver.quit()
        stubs.stop()
        server.stdin.close()
        server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
