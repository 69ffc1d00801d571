"""The page with photos in a real headless Chromium: thumbnails for what is on the screen, the
viewer, grid or list, order, search through every folder, and entries as one ZIP.

The computer's pictures and ZIPs are answered by a stand-in in front of the test server
(stubs.py), which records what the page asked. Run by CTest (label "web") with the test
server's path as the only argument."""

import io
import os
import re
import sys
import tempfile
import time
import unicodedata
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
from page_test import CHROMIUM, CODE, DRIVER, BrowserTest  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from stubs import Stubs, png  # noqa: E402

SERVER = sys.argv.pop(1) if __name__ == "__main__" and len(sys.argv) > 1 else None
PHOTOS = ["IMG_%04d.png" % n for n in range(1, 51)]
TRIP = {"a.png": (640, 480, (200, 40, 40)), "b.png": (640, 480, (40, 200, 40)),
        "c.png": (480, 640, (40, 40, 200))}
DEEP = "Voyages/" + unicodedata.normalize("NFD", "Été 2024") + "/Crêpes à Noël.txt"
PHONE = {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True}


@unittest.skipUnless(SERVER and os.path.exists(CHROMIUM) and os.path.exists(DRIVER),
                     "needs the test server, chromium and chromium-driver")
class Gallery(BrowserTest):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pellorin-gallery-")
        cls.share = os.path.join(cls.work, "share")
        cls.downloads = os.path.join(cls.work, "downloads")
        for folder in ("share/Photos", "share/Trip", "share/Voyages", "downloads", "state", "inbox"):
            os.makedirs(os.path.join(cls.work, folder))
        for n, name in enumerate(PHOTOS):
            cls.write("Photos/" + name, png(32, 24, (n * 5, 100, 200), (0, 0, 0)))
        for name, (width, height, colour) in TRIP.items():
            cls.write("Trip/" + name, png(width, height, colour, (0, 0, 0)))
        cls.write("Trip/notes.txt", b"a" * 5000)
        os.makedirs(os.path.dirname(os.path.join(cls.share, DEEP)))
        cls.write(DEEP, b"recipe")
        cls.write("Voyages/crepes.txt.bak", b"not two folders down")
        cls.write("readme.txt", b"hello")
        cls.upstream = cls.start_server(SERVER, os.path.join(cls.work, "inbox"), 600000)

    def setUp(self):
        self.stubs = self.stand_in()
        self.driver.get(self.base + "web/none")  # any page of the origin, to reach its storage
        self.driver.execute_script("localStorage.clear()")
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))

    def stand_in(self, **makes):
        stubs = Stubs(self.upstream, self.share, **makes)
        self.addCleanup(stubs.stop)
        self.base = "http://127.0.0.1:%d/" % stubs.port
        return stubs

    # ---- helpers ----
    def open_paired(self, path=""):
        self.driver.get("about:blank")
        self.driver.get(self.base + "#code=" + CODE)
        # A first page load on a loaded two-core machine has been seen to take over 20 s.
        self.wait(lambda d: d.find_element(By.ID, "pair").is_displayed()
                  or d.find_element(By.ID, "browse").is_displayed(), seconds=90)
        if self.driver.find_element(By.ID, "pair").is_displayed():
            self.driver.find_element(By.ID, "pair-button").click()
        self.wait(lambda d: "readme.txt" in self.names())
        if path:
            self.entry(path).click()
            self.wait(lambda d: self.js("return location.hash") == "#/" + path and
                      self.js("return document.getElementById('list-message').textContent") == "")

    def entry(self, name):
        return self.wait(lambda d: next(
            (e for e in d.find_elements(By.CSS_SELECTOR, "#entries button")
             if e.get_attribute("data-name") == name), None))

    def shown_thumbs(self):
        """The entries whose picture is decoded and on the page."""
        return self.js("return Array.from(document.querySelectorAll('#entries img'))"
                       ".filter(i => i.complete && i.naturalWidth > 0)"
                       ".map(i => i.closest('button').dataset.name)")

    def image_addresses(self):
        return self.js("return Array.from(document.images, i => i.src).filter(Boolean)")

    def viewer_shows(self):
        return self.js("""
            const v = document.getElementById('viewer'), i = document.getElementById('viewer-image');
            return v.hidden ? null : [document.getElementById('viewer-name').textContent,
              document.getElementById('viewer-count').textContent,
              !i.hidden && i.complete ? i.naturalWidth : 0, i.src];""")

    def fits_a_phone(self):
        """Nothing scrolls sideways, and every button shown is a finger's size."""
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 360)
        small = self.js("return Array.from(document.querySelectorAll('button, .button'))"
                        ".filter(b => b.offsetParent).map(b => b.getBoundingClientRect())"
                        ".filter(r => r.height < 44 || r.width < 44).map(r => [r.width, r.height])")
        self.assertEqual(small, [])

    def touch(self, kind, *points):
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {
            "type": kind, "touchPoints": [{"x": x, "y": y, "id": n} for n, (x, y) in enumerate(points)]})

    def swipe(self, dx):
        x, y = 180, 400
        self.touch("touchStart", (x, y))
        for i in range(1, 6):
            self.touch("touchMove", (x + dx * i / 5, y))
        self.touch("touchEnd")

    def downloaded(self, name, seconds=30):
        path = os.path.join(self.downloads, name)
        deadline = time.time() + seconds
        while time.time() < deadline:
            if os.path.exists(path):
                try:
                    with zipfile.ZipFile(path) as archive:
                        return {n: archive.read(n) for n in archive.namelist()}
                except (zipfile.BadZipFile, OSError):
                    pass
            time.sleep(0.1)
        self.fail("%s was not downloaded: %s" % (name, os.listdir(self.downloads)))

    def read(self, name):
        with open(os.path.join(self.share, name), "rb") as f:
            return f.read()

    # ---- thumbnails ----
    def test_thumbnails_show_for_what_is_on_screen_with_no_token_or_ticket_in_an_address(self):
        self.open_paired("Photos")
        self.driver.find_element(By.ID, "as-grid").click()
        self.wait(lambda d: len(self.shown_thumbs()) >= 6)
        # Only what is on the screen or near it was asked for.
        asked = self.stubs.asked("/api/thumb")
        self.assertLess(len(asked), len(PHOTOS))
        self.assertIn("IMG_0001.png", self.shown_thumbs())
        self.assertNotIn("IMG_0050.png", self.shown_thumbs())
        for request in asked:
            self.assertEqual(sorted(request["query"]), ["path", "size"])
            self.assertEqual(request["query"]["size"], ["256"])
            self.assertRegex(request["headers"].get("x-transfer-token", ""), "^[0-9a-f]{64}$")
        first = self.js("return document.querySelector('#entries img').src")
        self.js("window.scrollTo(0, document.documentElement.scrollHeight)")
        self.wait(lambda d: "IMG_0050.png" in self.shown_thumbs())
        self.assertNotIn("IMG_0001.png", self.shown_thumbs())
        # The first row's picture left with its row: its address no longer leads anywhere.
        gone = self.driver.execute_async_script(
            "const done = arguments[1];"
            "fetch(arguments[0]).then(() => done(false), () => done(true));", first)
        self.assertTrue(gone)
        self.assertLessEqual(self.stubs.most_in_flight, 4)
        # Small in the list too; every image on the page is the page's own bytes.
        self.driver.find_element(By.ID, "as-list").click()
        self.js("window.scrollTo(0, 0)")
        self.wait(lambda d: "IMG_0001.png" in self.shown_thumbs())
        addresses = self.image_addresses()
        self.assertTrue(addresses)
        self.assertEqual([a for a in addresses if not a.startswith("blob:")], [])
        token = self.js("return localStorage.getItem('pellorin.token')")
        for request in self.stubs.requests:
            self.assertNotIn(token, request["target"])

    def test_without_pictures_or_zips_on_the_computer_the_page_shows_icons_and_originals(self):
        self.stubs = self.stand_in(thumbs=False, zips=False)  # a computer without either
        self.open_paired("Trip")
        self.wait(lambda d: self.stubs.asked("/api/thumb") and self.stubs.asked("/api/zip"))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#entries img"), [])
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#entries .icon.photo svg")), 3)
        self.assertFalse(self.driver.find_element(By.ID, "zip-folder").is_displayed())
        self.assertFalse(self.driver.find_element(By.ID, "select").is_displayed())
        # The viewer shows the file itself, fetched by a ticket, still from the page's bytes.
        self.entry("b.png").click()
        shown = self.wait(lambda d: (lambda s: s if s and s[2] else None)(self.viewer_shows()))
        self.assertEqual(shown[:3], ["b.png", "2 of 3", 640])
        self.assertTrue(shown[3].startswith("blob:"))

    # ---- viewer ----
    def test_the_viewer_swipes_through_three_photos_and_closes_with_escape(self):
        self.driver.get_log("browser")  # what earlier tests left
        self.open_paired("Trip")
        self.entry("a.png").click()
        # The computer's large picture first.
        self.wait(lambda d: self.viewer_shows()[:3] == ["a.png", "1 of 3", 1024])
        self.fits_a_phone()
        self.swipe(-200)
        self.wait(lambda d: self.viewer_shows()[:3] == ["b.png", "2 of 3", 1024])
        self.swipe(-200)
        self.wait(lambda d: self.viewer_shows()[:3] == ["c.png", "3 of 3", 1024])
        self.swipe(-200)  # the last one: nowhere further to go
        self.swipe(200)
        self.wait(lambda d: self.viewer_shows()[:2] == ["b.png", "2 of 3"])
        self.driver.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        self.wait(lambda d: self.viewer_shows()[:2] == ["c.png", "3 of 3"])
        # Zoomed in, the file itself replaces the picture.
        # Two fingers apart zoom in, and the file itself replaces the picture; a double tap
        # and the zoom button go out and in again.
        zoomed = "return document.getElementById('viewer').classList.contains('zoomed')"
        self.touch("touchStart", (150, 400), (210, 400))
        for i in range(1, 6):
            self.touch("touchMove", (150 - 20 * i, 400), (210 + 20 * i, 400))
        self.touch("touchEnd")
        self.wait(lambda d: self.viewer_shows()[2] == 480)
        self.assertTrue(self.js(zoomed))
        self.assertTrue(self.viewer_shows()[3].startswith("blob:"))
        for _ in range(2):
            self.touch("touchStart", (180, 400))
            self.touch("touchEnd")
        self.wait(lambda d: not self.js(zoomed))
        self.driver.find_element(By.ID, "viewer-zoom").click()
        self.assertTrue(self.js(zoomed))
        tickets = [r for r in self.stubs.asked("/api/ticket") if r["query"]["path"] == ["Trip/c.png"]]
        self.assertEqual(len(tickets), 1)
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda d: self.viewer_shows() is None)
        self.assertEqual(self.js("return location.hash"), "#/Trip")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("data-name"), "a.png")
        self.assertIsNone(self.driver.find_element(By.ID, "viewer-image").get_attribute("src"))
        # The phone's back button closes the viewer and leaves the folder where it was; the
        # next back leaves the folder.
        self.entry("b.png").click()
        self.wait(lambda d: self.viewer_shows() is not None)
        self.driver.back()
        self.wait(lambda d: self.viewer_shows() is None)
        self.assertEqual(self.names(), ["a.png", "b.png", "c.png", "notes.txt"])
        self.driver.back()
        self.wait(lambda d: "readme.txt" in self.names())
        complaints = [e["message"] for e in self.driver.get_log("browser")
                      if "Content Security Policy" in e["message"]
                      or e["level"] == "SEVERE" and "/api/" not in e["message"]]
        self.assertEqual(complaints, [])

    RECORD = """
        const done = arguments[0];
        const canvas = document.createElement('canvas');
        canvas.width = 160;
        canvas.height = 120;
        const paint = canvas.getContext('2d');
        const recorder = new MediaRecorder(canvas.captureStream(25), {mimeType: 'video/webm'});
        const parts = [];
        recorder.ondataavailable = (e) => parts.push(e.data);
        recorder.onstop = () => new Blob(parts).arrayBuffer()
          .then((b) => done(Array.from(new Uint8Array(b))));
        let frame = 0;
        const timer = setInterval(() => {
          paint.fillStyle = 'hsl(' + (frame++ * 10) + ', 80%, 50%)';
          paint.fillRect(0, 0, 160, 120);
          if (frame === 75) { clearInterval(timer); recorder.stop(); }
        }, 40);
        recorder.start();"""

    def test_a_video_plays_in_the_viewer_from_its_ticket_and_seeks(self):
        self.driver.set_script_timeout(60)
        os.makedirs(os.path.join(self.share, "Films"), exist_ok=True)
        self.write("Films/clip.webm", bytes(self.driver.execute_async_script(self.RECORD)))
        self.open_paired("Films")
        self.entry("clip.webm").click()
        video = "return document.getElementById('viewer-video')"
        self.wait(lambda d: self.js(video + ".readyState") >= 2)
        self.assertRegex(self.js(video + ".currentSrc"),
                         r"/api/file\?path=Films%2Fclip\.webm&ticket=[0-9a-f]{32}$")
        # It plays where it is, and paused, it moves only by seeking.
        self.js("const v = document.getElementById('viewer-video');"
                "v.muted = true; return v.play()")
        self.wait(lambda d: self.js(video + ".currentTime") > 0)
        self.js("const v = document.getElementById('viewer-video'); v.pause(); v.currentTime = 2")
        self.wait(lambda d: abs(self.js(video + ".currentTime") - 2) < 0.1
                  and not self.js(video + ".seeking"))
        self.assertIsNone(self.js(video + ".error"))
        self.assertTrue(any(r["headers"].get("range", "").startswith("bytes=")
                            for r in self.stubs.asked("/api/file")))
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda d: self.viewer_shows() is None)
        self.assertIsNone(self.js(video + ".getAttribute('src')"))

    # ---- grid or list, order ----
    def test_grid_or_list_and_the_order_are_remembered_across_a_reload(self):
        self.open_paired("Trip")
        self.assertEqual(self.driver.find_element(By.ID, "entries").get_attribute("class"), "list")
        self.driver.find_element(By.ID, "as-grid").click()
        self.driver.find_element(By.CSS_SELECTOR, "#sort option[value=size]").click()
        by_size = sorted(["a.png", "b.png", "c.png", "notes.txt"],
                         key=lambda n: -os.path.getsize(os.path.join(self.share, "Trip", n)))
        self.wait(lambda d: self.names() == by_size)
        self.driver.refresh()
        self.wait(lambda d: self.names() == by_size)
        self.assertEqual(self.driver.find_element(By.ID, "entries").get_attribute("class"), "grid")
        self.assertEqual(self.driver.find_element(By.ID, "as-grid").get_attribute("aria-pressed"),
                         "true")
        self.assertEqual(self.driver.find_element(By.ID, "sort").get_attribute("value"), "size")
        self.fits_a_phone()
        # Sizes and dates are short: no seconds, no long byte counts.
        dates = [e.get_attribute("textContent") for e in
                 self.driver.find_elements(By.CSS_SELECTOR, "#entries .when")]
        self.assertEqual(len(dates), 4)
        for date in dates:
            self.assertNotRegex(date, r"\d:\d\d:\d\d")
        sizes = [e.get_attribute("textContent") for e in
                 self.driver.find_elements(By.CSS_SELECTOR, "#entries .size")]
        self.assertEqual(sizes[by_size.index("notes.txt")], "5 KB")

    # ---- search ----
    def test_search_finds_a_file_two_folders_down_by_its_name_typed_without_accents(self):
        self.open_paired()
        box = self.driver.find_element(By.ID, "search")
        box.send_keys("READ")  # the folder narrows at once
        self.wait(lambda d: self.names() == ["readme.txt"])
        box.clear()
        box.send_keys("crepes a noel")
        self.wait(lambda d: self.names() == [])
        self.assertIn("Press Enter", self.driver.find_element(By.ID, "list-message").text)
        box.send_keys(Keys.ENTER)
        self.wait(lambda d: self.names() == ["Crêpes à Noël.txt"])
        meta = self.driver.find_element(By.CSS_SELECTOR, "#entries .meta").text
        self.assertTrue(unicodedata.normalize("NFC", meta).startswith("in Voyages/Été 2024"), meta)
        self.assertEqual([r["target"] for r in self.stubs.asked("/api/tree")], ["/api/tree?path="])
        # Back leaves the results for the folder.
        self.driver.back()
        self.wait(lambda d: "readme.txt" in self.names())
        self.assertEqual(box.get_attribute("value"), "")

    # ---- ZIP ----
    def test_chosen_entries_and_a_whole_folder_download_as_one_zip(self):
        self.stubs = self.stand_in(zips="server")  # the computer's own archives
        self.open_paired("Trip")
        self.wait(lambda d: d.find_element(By.ID, "select").is_displayed())
        self.driver.find_element(By.ID, "select").click()
        self.entry("a.png").click()
        self.entry("notes.txt").click()
        button = self.driver.find_element(By.ID, "zip-selected")
        self.assertEqual(button.text, "Download 2 items")
        button.click()
        self.assertEqual(self.downloaded("Trip.zip"),
                         {"a.png": self.read("Trip/a.png"), "notes.txt": self.read("Trip/notes.txt")})
        ticket = self.stubs.asked("/api/ticket")[-1]
        self.assertEqual((ticket["method"], ticket["query"]), ("POST", {"path": ["Trip"], "zip": ["1"]}))
        zips = [r for r in self.stubs.asked("/api/zip") if r["method"] == "GET"]
        self.assertRegex(zips[-1]["target"],
                         r"^/api/zip\?path=Trip&ticket=[0-9a-f]{32}&item=a\.png&item=notes\.txt$")
        os.remove(os.path.join(self.downloads, "Trip.zip"))
        self.driver.find_element(By.ID, "zip-folder").click()
        # The whole folder unpacks into a folder of its name, byte for byte as the tree has it.
        tree = {"Trip/": b""}
        for name in os.listdir(os.path.join(self.share, "Trip")):
            tree["Trip/" + name] = self.read("Trip/" + name)
        self.assertEqual(self.downloaded("Trip.zip"), tree)
        self.assertRegex(self.stubs.asked("/api/zip")[-1]["target"],
                         r"^/api/zip\?path=Trip&ticket=[0-9a-f]{32}$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
