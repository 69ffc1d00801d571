"""One page-style upload for the two-host lab: headless Chromium opens the server's own page,
already paired (the bench server's token put where the page keeps it), and is given FILE to
send; the page sends it as it does for anyone, in 16 MiB pieces over connections it keeps.
Prints the seconds from choosing the file to its arrival under its name in UPLOADS (which comes
after the server's fsync and rename).

    page_upload.py URL TOKEN FILE UPLOADS
"""

import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait


def main():
    url, token, source, uploads = sys.argv[1:5]
    profile = tempfile.mkdtemp(prefix="pellorin-lan-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        driver.execute_script("localStorage.setItem('pellorin.token', arguments[0])", token)
        driver.get(url)
        files = WebDriverWait(driver, 30).until(seen.presence_of_element_located((By.ID, "files")))
        arrived = os.path.join(uploads, os.path.basename(source))
        began = time.monotonic()
        files.send_keys(source)
        limit = began + 600
        while not os.path.exists(arrived):
            if time.monotonic() > limit:
                sys.exit("page_upload: the file never arrived")
            time.sleep(0.005)
        print("%.6f" % (time.monotonic() - began))
        os.remove(arrived)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
