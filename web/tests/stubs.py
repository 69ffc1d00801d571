"""A stand-in, in front of the test server, for what the computer answers about pictures and
ZIPs: /api/thumb (a picture by the token in a header) and /api/zip (a folder, or entries of
it, by a ticket), with everything else passed through. It records what the page asked, so a
test can tell what went over the wire, and adds `img-src blob:` to the page's policy as the
computer does once it makes pictures."""

import hashlib
import http.client
import io
import json
import os
import re
import struct
import threading
import time
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PICTURES = (".jpg", ".jpeg", ".png", ".gif", ".webp", ".tif", ".tiff", ".heic", ".heif", ".avif")


def png(width, height, top, bottom):
    """A PNG of `width` × `height` shading from the colour `top` to `bottom`."""
    rows = []
    for y in range(height):
        t = y / max(height - 1, 1)
        colour = bytes(round(a + (b - a) * t) for a, b in zip(top, bottom))
        rows.append(b"\0" + colour * width)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def colours_of(name):
    digest = hashlib.md5(name.encode()).digest()
    return digest[0:3], bytes(c // 3 for c in digest[3:6])


class Stubs:
    # zips="server": archives come from the computer itself, through here.
    def __init__(self, upstream, share, thumbs=True, zips=True):
        self.upstream, self.share, self.thumbs, self.zips = upstream, share, thumbs, zips
        self.lock = threading.Lock()
        self.requests = []
        self.in_flight = 0
        self.most_in_flight = 0
        self.pictures = {}
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.stubs = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def asked(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"] == path]

    def picture(self, path, size):
        key = (path, size)
        with self.lock:
            if key in self.pictures:
                return self.pictures[key]
        data = png(size, size * 3 // 4, *colours_of(path))
        with self.lock:
            self.pictures[key] = data
        return data


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_GET

    def answer(self):
        stubs = self.server.stubs
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        with stubs.lock:
            stubs.requests.append({"method": self.command, "path": url.path, "target": self.path,
                                   "query": query,
                                   "headers": {k.lower(): v for k, v in self.headers.items()}})
        # Switched off, each stands for a computer that has no such endpoint.
        if url.path == "/api/thumb":
            return self.thumb(stubs, query) if stubs.thumbs else self.error(404, "Not found")
        if url.path == "/api/zip" and stubs.zips != "server":
            return self.zip(stubs, query) if stubs.zips else self.error(404, "Not found")
        self.forward(stubs)

    def send(self, status, body, kind, extra=()):
        self.send_response_only(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except ConnectionError:
                pass  # the browser went away meanwhile

    def error(self, status, text):
        self.send(status, json.dumps({"error": text}).encode(), "application/json")

    def thumb(self, stubs, query):
        if not re.fullmatch("[0-9a-f]{64}", self.headers.get("X-Transfer-Token", "")):
            return self.error(401, "Not paired with this Mac")
        size = query.get("size", [""])[0]
        path = query.get("path", [""])[0]
        if size not in ("256", "1024"):
            return self.error(400, "Bad size")
        file = os.path.join(stubs.share, path)
        if not os.path.isfile(file) or not path.lower().endswith(PICTURES):
            return self.error(415, "Not a picture")
        with stubs.lock:
            stubs.in_flight += 1
            stubs.most_in_flight = max(stubs.most_in_flight, stubs.in_flight)
        try:
            time.sleep(0.05)  # a picture takes the computer a moment to make
            data = stubs.picture(path, int(size))
        finally:
            with stubs.lock:
                stubs.in_flight -= 1
        self.send(200, data, "image/png")

    def zip(self, stubs, query):
        if not re.fullmatch("[0-9a-f]{32}", query.get("ticket", [""])[0]):
            return self.error(401, "This download link has expired. Go back and try again.")
        folder = query.get("path", [""])[0]
        base = os.path.join(stubs.share, folder)
        items = query.get("item") or sorted(os.listdir(base))
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
            for item in items:
                top = os.path.join(base, item)
                if os.path.isfile(top):
                    archive.write(top, item)
                for where, _, files in os.walk(top):
                    for name in files:
                        full = os.path.join(where, name)
                        archive.write(full, os.path.relpath(full, base))
        name = (os.path.basename(folder) or "Shared folder") + ".zip"
        self.send(200, out.getvalue(), "application/zip",
                  [("Content-Disposition", "attachment; filename=\"%s\"" % name)])

    def forward(self, stubs):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("connection", "keep-alive")}
        for name in list(headers):
            if name.lower() == "origin":  # the page's origin is this stand-in's
                headers[name] = "http://127.0.0.1:%d" % stubs.upstream
        upstream = http.client.HTTPConnection("127.0.0.1", stubs.upstream, timeout=60)
        try:
            upstream.request(self.command, self.path, body=body, headers=headers)
            answer = upstream.getresponse()
            self.send_response_only(answer.status, answer.reason)
            page = (answer.getheader("Content-Type") or "").startswith("text/html")
            for name, value in answer.getheaders():
                if name.lower() in ("connection", "keep-alive", "transfer-encoding"):
                    continue
                if name.lower() == "content-security-policy" and page and "blob:" not in value:
                    value += "; img-src 'self' blob:"
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                while True:
                    piece = answer.read(65536)
                    if not piece:
                        break
                    self.wfile.write(piece)
        except (ConnectionError, OSError):
            pass
        finally:
            upstream.close()
