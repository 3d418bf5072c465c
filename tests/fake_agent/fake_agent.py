# The scripted part of the agent stand-in. Its data root ($OSTREL_AGENT_ROOT)
# carries the script and receives what the tests look at:
#   script.json   optional (the answers are read again for each request): {"stdout": text written first ("{addr}" is
#                 replaced by the listening address; default: the address
#                 line), "then": "serve" | "exit" | "sleep",
#                 "stdout_hex": the same as hex digits, for bytes that are
#                 no UTF-8, "wait_for": a file name in the data root whose
#                 appearance the stand-in waits for (30 s at most) before
#                 writing,
#                 "answers": [{"method", "path", "status", "body", "headers"}]}
#   starts        one line per start: the process id
#   fds.PID       the open descriptors and what they point to
#   requests.jsonl one line per request: method, path, headers, body
# Listens on 127.0.0.1 only and ends when its parent goes away.
import http.server
import json
import os
import sys
import threading
import time

root = os.environ["OSTREL_AGENT_ROOT"]
pid = os.getpid()
parent = os.getppid()

fds = {}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass  # the descriptor listdir itself used, closed by now
with open(os.path.join(root, "fds.%d" % pid), "w") as f:
    json.dump(fds, f)
with open(os.path.join(root, "starts"), "a") as f:
    f.write("%d\n" % pid)

script_path = os.path.join(root, "script.json")


def load_script():
    if not os.path.exists(script_path):
        return {}
    with open(script_path) as f:
        return json.load(f)


script = load_script()


def watch_parent():
    while True:
        time.sleep(0.1)
        if os.getppid() != parent:
            os._exit(0)


threading.Thread(target=watch_parent, daemon=True).start()

lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else None
        record = {"method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with lock, open(os.path.join(root, "requests.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
        # Read again for every request, so a test can change the answers.
        for a in load_script().get("answers", []):
            if a["method"] == self.command and a["path"] == self.path:
                self.reply(a.get("status", 200), a.get("body", ""), a.get("headers", {}))
                return
        self.reply(200, '{"ok":true}', {})

    def reply(self, status, body, headers):
        data = body.encode("utf-8")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_POST = answer


then = script.get("then", "serve")
addr = ""
server = None
if then == "serve":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    addr = "127.0.0.1:%d" % server.server_address[1]

sys.stderr.write("fake agent %d started\n" % pid)
sys.stderr.flush()
if "wait_for" in script:
    gate = os.path.join(root, script["wait_for"])
    for _ in range(3000):
        if os.path.exists(gate):
            break
        time.sleep(0.01)
if "stdout_hex" in script:
    data = bytes.fromhex(script["stdout_hex"])
else:
    data = script.get("stdout", "OSTREL_AGENT_ADDR={addr}\n").replace("{addr}", addr).encode()
sys.stdout.buffer.write(data)
sys.stdout.buffer.flush()

if then == "exit":
    sys.exit(1)
elif then == "sleep":
    time.sleep(120)
else:
    server.serve_forever()
