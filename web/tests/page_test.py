"""The browser page in a real headless Chromium: pairing, browsing, downloads by ticket,
resumable uploads, hostile names, the Host and Origin defences and a phone-sized screen.

Run by CTest (label "web") with the test server's path as the only argument."""

import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait

SERVER = sys.argv.pop(1) if __name__ == "__main__" and len(sys.argv) > 1 else None
CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
CODE = "123456"
TICKET_MS = 3000
HOSTILE = "<img src=x onerror=alert(1)>.txt"
LONG = "IMG_20261225_145654_holidays_at_the_beach_final.version.jpg"
TYPE_HINT = "Type the six-digit pairing code that the computer shows."
FILLED_HINT = "The code is filled in. Check this phone's name, then tap Pair."
PIECE = 16 * 1024 * 1024


def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1000,800",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="pellorin-chromium-")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver


class BrowserTest(unittest.TestCase):
    """One test server on a share of the class's own, and one browser, for a class's tests."""

    @classmethod
    def start_server(cls, binary, inbox, ticket_ms):
        cls.server = subprocess.Popen(
            [binary, cls.share, os.path.join(cls.work, "state"), inbox, str(ticket_ms)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.driver = browser(cls.downloads)
        return int(cls.server.stdout.readline())

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stdin.close()
        cls.server.wait(timeout=30)
        cls.server.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.share, name), "wb") as out:
            out.write(data)

    def wait(self, condition, seconds=20):
        # The page redraws its lists as answers come in: an element found a moment ago may be
        # gone when it is read, and the condition is simply asked again.
        return WebDriverWait(self.driver, seconds,
                             ignored_exceptions=(StaleElementReferenceException,)).until(condition)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def names(self):
        return [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#entries .name")]


@unittest.skipUnless(SERVER and os.path.exists(CHROMIUM) and os.path.exists(DRIVER),
                     "needs the test server, chromium and chromium-driver")
class Page(BrowserTest):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pellorin-web-")
        cls.share = os.path.join(cls.work, "share")
        cls.inbox = os.path.join(cls.work, "inbox")
        cls.downloads = os.path.join(cls.work, "downloads")
        for folder in (cls.share, cls.inbox, cls.downloads, os.path.join(cls.work, "state")):
            os.makedirs(folder)
        os.makedirs(os.path.join(cls.share, "Photos", "2019"))
        os.makedirs(os.path.join(cls.share, "Empty"))
        cls.write("Photos/2019/deep.txt", b"deep inside")
        cls.write("Photos/beach.jpg", b"\xff\xd8\xff not really a picture")
        cls.write("notes.txt", b"hello")
        cls.write(HOSTILE, b"hostile")
        cls.write(LONG, b"long")
        cls.write("page.html", b"<script>document.title='ran'</script><h1>rendered</h1>")
        cls.write("a rather long file name that a phone has to wrap onto more lines.txt", b"x")
        cls.big = os.urandom(3 * 1000 * 1000 + 17)
        cls.write("big.bin", cls.big)
        cls.port = cls.start_server(SERVER, cls.inbox, TICKET_MS)
        cls.base = "http://127.0.0.1:%d/" % cls.port

    def setUp(self):
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        self.driver.get(self.base + "web/none")  # any page of the origin, to reach its storage
        self.driver.execute_script("localStorage.clear()")
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))

    # ---- helpers ----
    def own_server(self, state, port=0):
        """A server of this test's own on `state`, stopped at the test's end."""
        server = subprocess.Popen([SERVER, self.share, state, self.inbox, str(TICKET_MS),
                                   str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (server.stdin.close(), server.wait(timeout=30),
                                 server.stdout.close()))
        return server, int(server.stdout.readline())

    def visible(self, element_id):
        return self.wait(seen.visibility_of_element_located((By.ID, element_id)))

    def pair_from_qr(self, base):
        """Opens the QR code's address; the first time the page asks for the phone's name."""
        self.driver.get("about:blank")  # from the page itself, only its fragment would change
        self.driver.get(base + "#code=" + CODE)
        self.wait(lambda d: d.find_element(By.ID, "pair").is_displayed()
                  or d.find_element(By.ID, "browse").is_displayed())
        if self.driver.find_element(By.ID, "pair").is_displayed():
            self.driver.find_element(By.ID, "pair-button").click()
        self.visible("browse")

    def open_paired(self, path=""):
        self.pair_from_qr(self.base)
        self.wait(lambda d: "notes.txt" in self.names())
        if path:
            self.driver.get(self.base + "#/" + path)
            self.driver.refresh()
            self.visible("browse")

    def entry(self, name):
        return self.wait(lambda d: next(
            (e for e in d.find_elements(By.CSS_SELECTOR, "#entries button")
             if e.get_attribute("data-name") == name), None))

    def downloaded(self, name, size, seconds=30):
        path = os.path.join(self.downloads, name)
        deadline = time.time() + seconds
        while time.time() < deadline:
            if os.path.exists(path) and os.path.getsize(path) == size:
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.1)
        self.fail("%s was not downloaded: %s" % (name, os.listdir(self.downloads)))

    def fetch(self, method, target, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.putrequest(method, target, skip_host=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        connection.endheaders()
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer.status, body

    def token(self):
        return self.driver.execute_script("return localStorage.getItem('pellorin.token')")

    def page_fetch(self, method, target, with_token=True):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const headers = arguments[2] ? {'x-transfer-token':"
            " localStorage.getItem('pellorin.token')} : {};"
            "fetch(arguments[1], {method: arguments[0], headers})"
            ".then(r => r.text().then(t => done([r.status, t])), e => done([0, String(e)]));",
            method, target, with_token)

    # ---- pairing ----
    def test_pairs_with_the_typed_code_after_a_wrong_one(self):
        self.driver.get(self.base)
        field = self.visible("code")
        field.send_keys("000000")
        self.driver.find_element(By.ID, "pair-button").click()
        self.wait(lambda d: "isn't right" in d.find_element(By.ID, "pair-message").text)
        field.clear()
        field.send_keys("123 456")
        self.driver.find_element(By.ID, "pair-button").click()
        self.visible("browse")
        self.wait(lambda d: "notes.txt" in self.names())
        self.assertRegex(self.token(), "^[0-9a-f]{64}$")

    def test_pairs_from_the_qr_fragment_and_forgets_it(self):
        self.driver.get(self.base + "#code=" + CODE)
        self.visible("pair")
        self.assertNotIn("code", self.driver.current_url)
        self.assertEqual(self.driver.find_element(By.ID, "code").get_attribute("value"), CODE)
        self.driver.find_element(By.ID, "pair-button").click()
        self.visible("browse")
        self.assertNotIn("code", self.driver.current_url)
        self.assertRegex(self.token(), "^[0-9a-f]{64}$")
        # The fragment is not left in history either: going back leaves the page.
        self.driver.back()
        self.assertNotIn(CODE, self.driver.current_url)

    def paired_names(self):
        with open(os.path.join(self.work, "state", "paired.txt")) as f:
            return [line.split("\t")[1] for line in f if line.strip()]

    def test_the_phone_is_named_as_typed_and_the_name_is_remembered(self):
        self.driver.get(self.base)
        name = self.visible("device-name")
        self.assertEqual(name.get_attribute("value"), "Chrome on Linux")  # the browser's own
        name.clear()
        name.send_keys("Kitchen tablet")
        self.driver.find_element(By.ID, "code").send_keys(CODE)
        self.driver.find_element(By.ID, "pair-button").click()
        self.visible("browse")
        self.assertEqual(self.paired_names()[-1], "Kitchen tablet")
        # Forgotten on the computer, the phone offers the same name again, and a QR code
        # pairs it at once under that name.
        self.driver.execute_script("localStorage.setItem('pellorin.token', 'f'.repeat(64))")
        self.driver.refresh()
        self.wait(lambda d: "forgotten" in d.find_element(By.ID, "pair-message").text)
        self.assertEqual(self.driver.find_element(By.ID, "device-name").get_attribute("value"),
                         "Kitchen tablet")
        self.driver.get("about:blank")
        self.driver.get(self.base + "#code=" + CODE)
        self.visible("browse")
        self.assertEqual(self.paired_names()[-2:], ["Kitchen tablet", "Kitchen tablet"])

    def test_a_forgotten_token_sends_the_page_back_to_pairing(self):
        self.open_paired()
        self.driver.execute_script("localStorage.setItem('pellorin.token', 'f'.repeat(64))")
        self.driver.refresh()
        self.wait(lambda d: "forgotten" in d.find_element(By.ID, "pair-message").text)

    def test_a_phone_forgotten_while_the_page_is_open_is_asked_to_type_the_code(self):
        state = tempfile.mkdtemp(dir=self.work)
        server, port = self.own_server(state)
        self.pair_from_qr("http://127.0.0.1:%d/" % port)  # the code came filled in
        self.wait(lambda d: "notes.txt" in self.names())
        server.stdin.close()
        server.wait(timeout=30)
        self.own_server(tempfile.mkdtemp(dir=self.work), port)  # knows no phone
        self.entry("Photos").click()
        self.wait(lambda d: "forgotten" in d.find_element(By.ID, "pair-message").text, 40)
        self.assertEqual(self.driver.find_element(By.ID, "code").get_attribute("value"), "")
        self.assertEqual(self.driver.find_element(By.ID, "pair-hint").text, TYPE_HINT)

    def test_an_open_page_takes_a_new_code_from_its_address(self):
        self.driver.get(self.base)
        self.visible("code")
        self.assertEqual(self.driver.find_element(By.ID, "pair-hint").text, TYPE_HINT)
        self.driver.execute_script("location.hash = '#code=%s'" % CODE)  # the QR code again
        self.wait(lambda d: d.find_element(By.ID, "code").get_attribute("value") == CODE)
        self.assertNotIn("code", self.driver.current_url)
        self.assertEqual(self.driver.find_element(By.ID, "pair-hint").text, FILLED_HINT)
        # Typed over, it is no longer the code from the address.
        self.driver.find_element(By.ID, "code").clear()
        self.driver.find_element(By.ID, "code").send_keys("1")
        self.assertEqual(self.driver.find_element(By.ID, "pair-hint").text, TYPE_HINT)

    def test_a_pause_after_wrong_codes_counts_down_in_words(self):
        # A server of its own: the pause would hold up the other tests' pairing.
        _, port = self.own_server(tempfile.mkdtemp(dir=self.work))
        self.driver.get("http://127.0.0.1:%d/" % port)
        field = self.visible("code")
        for _ in range(5):
            field.clear()
            field.send_keys("000000")
            self.driver.find_element(By.ID, "pair-button").click()
            self.wait(lambda d: "isn't right" in d.find_element(By.ID, "pair-message").text)
            self.driver.execute_script("document.getElementById('pair-message').textContent=''")
        field.clear()
        field.send_keys(CODE)
        self.driver.find_element(By.ID, "pair-button").click()
        message = self.wait(lambda d: d.find_element(By.ID, "pair-message").text
                            if "Too many" in d.find_element(By.ID, "pair-message").text
                            else None)
        self.assertRegex(message, r"^Too many wrong codes\. Check the code on the computer; "
                                  r"you can type it in (0:5\d|1:00)\.$")
        button = self.driver.find_element(By.ID, "pair-button")
        self.assertFalse(button.is_enabled())
        # It looks it too, not only refuses the tap.
        self.assertLess(float(button.value_of_css_property("opacity")), 0.6)

    # ---- browsing ----
    def test_browses_two_levels_and_back(self):
        self.open_paired()
        names = self.names()
        self.assertEqual(names[:2], ["Empty", "Photos"])  # folders first
        self.entry("Photos").click()
        self.wait(lambda d: self.names() == ["2019", "beach.jpg"])
        self.entry("2019").click()
        self.wait(lambda d: self.names() == ["deep.txt"])
        crumbs = [b.text for b in self.driver.find_elements(By.CSS_SELECTOR, "#crumbs button")]
        self.assertEqual(crumbs, ["Shared folder", "Photos", "2019"])
        self.driver.back()
        self.wait(lambda d: self.names() == ["2019", "beach.jpg"])
        self.driver.back()
        self.wait(lambda d: "notes.txt" in self.names())
        self.driver.forward()
        self.wait(lambda d: self.names() == ["2019", "beach.jpg"])

    def test_an_empty_folder_says_so(self):
        self.open_paired()
        self.entry("Empty").click()
        self.wait(lambda d: d.find_element(By.ID, "list-message").text == "This folder is empty.")

    def test_a_hostile_name_is_shown_as_text(self):
        self.open_paired()
        self.assertIn(HOSTILE, self.names())
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#entries img"), [])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    # ---- downloads ----
    def test_downloads_a_file_through_a_ticket(self):
        self.open_paired()
        self.entry("big.bin").click()
        self.assertEqual(hashlib.sha256(self.downloaded("big.bin", len(self.big))).hexdigest(),
                         hashlib.sha256(self.big).hexdigest())

    def test_a_shared_html_file_is_saved_never_rendered(self):
        self.open_paired()
        self.entry("page.html").click()
        self.downloaded("page.html", os.path.getsize(os.path.join(self.share, "page.html")))
        self.assertEqual(self.driver.title, "Pellorin")
        self.assertTrue(self.driver.current_url.startswith(self.base))
        self.assertNotIn("api/file", self.driver.current_url)

    def test_a_ticket_is_refused_for_another_path_and_after_expiry(self):
        self.open_paired()
        status, body = self.page_fetch("POST", "/api/ticket?path=notes.txt")
        self.assertEqual(status, 200)
        ticket = json.loads(body)["ticket"]
        self.assertRegex(ticket, "^[0-9a-f]{32}$")
        other = self.page_fetch("GET", "/api/file?path=big.bin&ticket=" + ticket, False)
        self.assertEqual(other[0], 401)
        self.assertEqual(self.page_fetch("GET", "/api/file?path=notes.txt&ticket=" + ticket,
                                         False), [200, "hello"])
        time.sleep(TICKET_MS / 1000 + 0.5)
        self.assertEqual(self.page_fetch("GET", "/api/file?path=notes.txt&ticket=" + ticket,
                                         False)[0], 401)

    # ---- defences ----
    def test_a_foreign_host_and_a_foreign_origin_are_refused(self):
        own = "127.0.0.1:%d" % self.port
        self.assertEqual(self.fetch("GET", "/", {"Host": own})[0], 200)
        self.assertEqual(self.fetch("GET", "/", {"Host": "rebound.example:%d" % self.port})[0],
                         403)
        self.assertEqual(self.fetch("POST", "/api/pair?code=" + CODE,
                                    {"Host": own, "Origin": "http://evil.example"})[0], 403)
        self.assertEqual(self.fetch("POST", "/api/pair?code=" + CODE,
                                    {"Host": own, "Origin": "http://" + own})[0], 200)

    # ---- a phone's screen ----
    def test_a_phone_screen_never_scrolls_sideways(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        self.open_paired()
        width = self.driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, 360)
        first = self.driver.find_element(By.CSS_SELECTOR, "#entries li")
        self.assertTrue(first.is_displayed())
        top = self.driver.execute_script(
            "return arguments[0].getBoundingClientRect().top", first)
        self.assertLess(top, 740)
        heights = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('button, .button'))"
            ".filter(b => b.offsetParent).map(b => b.getBoundingClientRect().height)")
        self.assertTrue(all(h >= 44 for h in heights), heights)

    BROKEN_WORDS = """
        return Array.from(document.querySelectorAll('button, .button'))
          .filter(b => b.offsetParent)
          .flatMap(b => {
            const broken = [];
            const walker = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
              for (const m of node.data.matchAll(/\\S+/g)) {
                const range = document.createRange();
                range.setStart(node, m.index);
                range.setEnd(node, m.index + m[0].length);
                const lines = new Set(Array.from(range.getClientRects(), r => Math.round(r.top)));
                if (lines.size > 1) broken.push(m[0]);
              }
            }
            return broken;
          });"""

    def test_no_word_on_a_button_breaks_on_a_phone_screen(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        self.driver.get(self.base)
        self.visible("pair-button")
        self.assertEqual(self.driver.execute_script(self.BROKEN_WORDS), [])
        # Browsing, with an unfinished upload (Forget) and one under way (Cancel) listed.
        self.driver.execute_script(
            "localStorage.setItem('pellorin.upload:' + JSON.stringify("
            "['an unfinished holiday video with a long name.mov', 123456789, 1]), 'ab'.repeat(16))")
        self.open_paired()
        source = os.path.join(self.work, "a photo with a rather long name.jpg")
        with open(source, "wb") as out:
            out.write(os.urandom(8 * 1000 * 1000))
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1,
            "uploadThroughput": 256 * 1024})
        self.driver.find_element(By.ID, "files").send_keys(source)
        self.wait(lambda d: d.find_element(By.CSS_SELECTOR, "#transfers button").is_displayed())
        self.wait(lambda d: d.find_element(By.CSS_SELECTOR, "#unfinished button").is_displayed())
        labels = [b.text for b in self.driver.find_elements(By.CSS_SELECTOR, "button")
                  if b.is_displayed()]
        self.assertIn("Forget", labels)
        self.assertIn("Cancel", labels)
        self.assertEqual(self.driver.execute_script(self.BROKEN_WORDS), [])
        self.driver.find_element(By.CSS_SELECTOR, "#transfers button").click()

    def test_a_computer_out_of_reach_keeps_the_list_and_comes_back_by_itself(self):
        state = tempfile.mkdtemp(dir=self.work)
        server, port = self.own_server(state)
        self.pair_from_qr("http://127.0.0.1:%d/" % port)
        self.wait(lambda d: "notes.txt" in self.names())
        server.stdin.close()  # sharing stops
        server.wait(timeout=30)
        notice = self.visible("offline")
        self.wait(lambda d: "Can't reach the computer" in notice.text)
        self.assertTrue(self.driver.find_element(By.ID, "retry").is_displayed())
        self.assertIn("notes.txt", self.names())
        self.driver.find_element(By.ID, "retry").click()  # nobody there yet: it keeps trying
        self.wait(lambda d: "Trying again in" in notice.text)
        self.own_server(state, port)
        self.wait(lambda d: not d.find_element(By.ID, "offline").is_displayed(), 30)
        self.wait(lambda d: "notes.txt" in self.names())

    def test_out_of_reach_the_notice_stays_in_view_and_a_tap_is_answered(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 480, "deviceScaleFactor": 2, "mobile": True})
        server, port = self.own_server(tempfile.mkdtemp(dir=self.work))
        self.pair_from_qr("http://127.0.0.1:%d/" % port)
        self.wait(lambda d: "notes.txt" in self.names())
        server.stdin.close()
        server.wait(timeout=30)
        notice = self.visible("offline")
        span = "const r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom];"
        # At the top it covers nothing: the folder's path starts below it.
        crumbs = self.driver.find_element(By.ID, "crumbs")
        self.assertLessEqual(self.driver.execute_script(span, notice)[1],
                             self.driver.execute_script(span, crumbs)[0])
        self.driver.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
        self.assertGreater(self.driver.execute_script("return window.scrollY"), 0)
        top, bottom = self.driver.execute_script(span, notice)
        self.assertGreaterEqual(top, 0)
        self.assertLessEqual(bottom, 480)
        # A file tapped meanwhile does not start, and the notice says so.
        self.driver.execute_script("arguments[0].click()", self.entry("notes.txt"))
        self.wait(lambda d: "notes.txt wasn't downloaded" in notice.text)
        self.assertEqual(os.listdir(self.downloads), [])

    WRAP_POINTS = """
        const tops = [];
        const walker = document.createTreeWalker(arguments[0], NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.data.length; i++) {
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const rect = range.getClientRects()[0];
            tops.push(rect ? Math.round(rect.top) : null);
          }
        }
        const breaks = [];
        for (let i = 1; i < tops.length; i++) {
          if (tops[i] !== null && tops[i - 1] !== null && tops[i] > tops[i - 1]) breaks.push(i);
        }
        return breaks;"""

    def test_a_long_file_name_wraps_after_its_joints(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        self.open_paired()
        name = self.entry(LONG).find_element(By.CLASS_NAME, "name")
        self.assertEqual(name.text, LONG)
        breaks = self.driver.execute_script(self.WRAP_POINTS, name)
        self.assertTrue(breaks)  # too long for one line at this width
        self.assertEqual([LONG[i - 1] for i in breaks if LONG[i - 1] not in "_-."], [], breaks)

    def test_the_page_has_an_icon(self):
        self.driver.get_log("browser")
        self.open_paired()
        icon = self.driver.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href")
        status, body = self.fetch("GET", icon[len(self.base) - 1:],
                                  {"Host": "127.0.0.1:%d" % self.port})
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"<svg"))
        # The page asks whether the computer makes pictures and ZIPs; an older one answers 404.
        missing = [e["message"] for e in self.driver.get_log("browser")
                   if "404" in e["message"] and "/api/" not in e["message"]]
        self.assertEqual(missing, [])

    def test_the_page_keeps_to_its_own_content_security_policy(self):
        self.driver.get_log("browser")  # what earlier tests left
        self.open_paired("Photos")
        self.wait(lambda d: self.names() == ["2019", "beach.jpg"])
        complaints = [entry["message"] for entry in self.driver.get_log("browser")
                      if "Content Security Policy" in entry["message"]
                      or entry["level"] == "SEVERE" and "/api/" not in entry["message"]]
        self.assertEqual(complaints, [])

    # ---- uploads ----
    def test_an_upload_broken_mid_piece_finishes_after_a_reload(self):
        data = os.urandom(40 * 1000 * 1000)
        source = os.path.join(self.work, "camera.bin")
        with open(source, "wb") as out:
            out.write(data)
        self.open_paired()
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1,
            "uploadThroughput": 4 * 1024 * 1024})
        self.driver.find_element(By.ID, "files").send_keys(source)
        # Into the second piece, then the page goes away with that piece half sent.
        self.wait(lambda d: d.execute_script(
            "const p = document.querySelector('#transfers progress');"
            "return p && p.value > %d" % (PIECE + 2 * 1024 * 1024)), 60)
        self.driver.refresh()
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        self.visible("browse")
        unfinished = self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#unfinished li"))
        self.assertIn("camera.bin", unfinished[0].text)
        staged = [os.path.getsize(os.path.join(self.inbox, ".incoming", n))
                  for n in self.staging_files()]
        self.assertEqual(staged, [PIECE])

        self.driver.find_element(By.ID, "files").send_keys(source)
        self.wait(lambda d: "Saved in inbox as" in
                  d.find_element(By.CSS_SELECTOR, "#transfers li").text, 60)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#unfinished li"), [])
        with open(os.path.join(self.inbox, "camera.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        # The same upload went on: no staging file of a fresh start is left behind.
        self.assertEqual(self.staging_files(), [])

    def test_an_upload_goes_on_after_the_server_went_away_mid_piece(self):
        data = os.urandom(20 * 1000 * 1000)
        source = os.path.join(self.work, "offline.bin")
        with open(source, "wb") as out:
            out.write(data)
        state = tempfile.mkdtemp(dir=self.work)
        server, port = self.own_server(state)
        self.pair_from_qr("http://127.0.0.1:%d/" % port)
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1,
            "uploadThroughput": 4 * 1024 * 1024})
        self.driver.find_element(By.ID, "files").send_keys(source)
        self.wait(lambda d: d.execute_script(
            "const p = document.querySelector('#transfers progress');"
            "return p && p.value > %d" % (PIECE + 1024 * 1024)), 60)
        server.kill()  # every connection breaks, the one with the piece among them
        server.wait(timeout=30)
        self.wait(lambda d: "Connection lost" in
                  d.find_element(By.CSS_SELECTOR, "#transfers li").text)
        self.own_server(state, port)
        self.wait(lambda d: "Saved in inbox as" in
                  d.find_element(By.CSS_SELECTOR, "#transfers li").text, 60)
        with open(os.path.join(self.inbox, "offline.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        self.assertEqual(self.staging_files(), [])

    def test_files_picked_together_are_all_listed_at_once_and_none_as_unfinished(self):
        sources = []
        for n in range(3):
            sources.append(os.path.join(self.work, "together-%d.bin" % n))
            with open(sources[-1], "wb") as out:
                out.write(os.urandom(3 * 1000 * 1000))
        self.open_paired()
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1,
            "uploadThroughput": 1024 * 1024})
        self.driver.find_element(By.ID, "files").send_keys("\n".join(sources))
        rows = self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#transfers li")
                         if len(d.find_elements(By.CSS_SELECTOR, "#transfers li")) == 3
                         else None)
        self.assertEqual([r.find_element(By.CLASS_NAME, "name").text for r in rows],
                         ["together-0.bin", "together-1.bin", "together-2.bin"])
        # The first on its way, the others waiting their turn; none of them "unfinished".
        self.wait(lambda d: " of " in rows[0].text)
        self.assertEqual([r.find_element(By.CLASS_NAME, "meta").text for r in rows[1:]],
                         ["Waiting…", "Waiting…"])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#unfinished li"), [])
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        self.wait(lambda d: all("Saved in inbox as" in r.text for r in rows), 60)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#unfinished li"), [])

    def test_an_upload_says_which_folder_it_was_saved_in(self):
        source = os.path.join(self.work, "note.txt")
        with open(source, "wb") as out:
            out.write(b"a note")
        self.open_paired("Photos")
        self.wait(lambda d: self.names() == ["2019", "beach.jpg"])
        self.driver.find_element(By.ID, "files").send_keys(source)
        status = self.wait(lambda d: d.find_element(By.CSS_SELECTOR, "#transfers li .meta"))
        self.wait(lambda d: status.text.startswith("Saved"), 30)
        self.assertEqual(status.text, "Saved in inbox as note.txt")

    def staging_files(self):
        folder = os.path.join(self.inbox, ".incoming")
        return [n for n in os.listdir(folder) if n.endswith(".part")]


if __name__ == "__main__":
    unittest.main(verbosity=2)
