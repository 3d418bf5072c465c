#!/usr/bin/env python3
"""Storage stand-in for the archive and restore tests: a small HTTP server on
127.0.0.1 that keeps PUT bodies as files under a folder and serves them back
on GET.

Usage: storage_server.py FOLDER
Prints "PORT=<n>" once it listens. Control routes (never logged):
  POST /_control/rule      {"path": "/x", "method": "PUT"|"GET"|"*", "status": 403,
                            "body": "text", "location": "url"}   answer instead of storing
  POST /_control/throttle  {"bytes_per_sec": N}  (0: none) for request and answer bodies
  POST /_control/reset     drops rules, throttle and log
  GET  /_control/log       [{"method", "path", "headers": [[name, value], ...],
                             "received", "complete", "sha256"}, ...] in arrival order
"""
import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.rules = {}
        self.throttle = 0
        self.log = []

    def file_for(self, path):
        name = path.split("?", 1)[0].strip("/").replace("/", "_")
        return os.path.join(self.folder, name or "_root")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def pause(self, n):
        rate = self.state.throttle
        if rate > 0:
            time.sleep(n / rate)

    def rule(self):
        with self.state.lock:
            r = self.state.rules.get(self.path.split("?", 1)[0])
        if r and r.get("method", "*") in ("*", self.command):
            return r
        return None

    def entry(self):
        e = {"method": self.command, "path": self.path,
             "headers": [[k, v] for k, v in self.headers.items()],
             "received": 0, "complete": False, "sha256": ""}
        with self.state.lock:
            self.state.log.append(e)
        return e

    def read_body(self, e, out=None):
        length = int(self.headers.get("Content-Length") or 0)
        digest = hashlib.sha256()
        left = length
        while left > 0:
            data = self.rfile.read(min(CHUNK, left))
            if not data:
                break
            digest.update(data)
            if out:
                out.write(data)
            left -= len(data)
            with self.state.lock:
                e["received"] += len(data)
            self.pause(len(data))
        with self.state.lock:
            e["sha256"] = digest.hexdigest()
            e["complete"] = left == 0
        return left == 0

    def control(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}") if length else {}
        st = self.state
        with st.lock:
            if self.path == "/_control/rule":
                st.rules[body["path"]] = body
            elif self.path == "/_control/throttle":
                st.throttle = int(body.get("bytes_per_sec", 0))
            elif self.path == "/_control/reset":
                st.rules.clear()
                st.throttle = 0
                st.log.clear()
            elif self.path == "/_control/log":
                text = json.dumps(st.log).encode()
                return self.answer(200, text, [("Content-Type", "application/json")])
            else:
                return self.answer(404)
        self.answer(200)

    def with_rule(self, e, r):
        self.read_body(e)
        headers = [("Location", r["location"])] if r.get("location") else []
        self.answer(int(r["status"]), r.get("body", "").encode(), headers)

    def do_PUT(self):
        e = self.entry()
        r = self.rule()
        if r:
            return self.with_rule(e, r)
        target = self.state.file_for(self.path)
        with open(target + ".part", "wb") as out:
            done = self.read_body(e, out)
        if not done:
            os.unlink(target + ".part")
            self.close_connection = True
            return
        os.replace(target + ".part", target)
        self.answer(200)

    def do_POST(self):
        if self.path.startswith("/_control/"):
            return self.control()
        e = self.entry()
        self.read_body(e)
        self.answer(405)

    def do_GET(self):
        if self.path.startswith("/_control/"):
            return self.control()
        e = self.entry()
        r = self.rule()
        if r:
            return self.with_rule(e, r)
        self.read_body(e)
        target = self.state.file_for(self.path)
        if not os.path.isfile(target):
            return self.answer(404, b"no such object\n")
        size = os.path.getsize(target)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(target, "rb") as f:
            while True:
                data = f.read(CHUNK)
                if not data:
                    break
                self.wfile.write(data)
                self.pause(len(data))


def main():
    folder = sys.argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(folder)
    print("PORT=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
