#!/usr/bin/env python3
"""A stand-in for the hosted service, for the client's tests.

It listens on loopback only, records every request it is sent and answers
from a script that the tests set through its control endpoints. Python 3
standard library only.

Listeners (each has its own port; all share one state):
  main   plain HTTP, the service origin the tests talk to
  other  plain HTTP on another port: "another origin" for redirect tests
  proxy  plain HTTP forward proxy: takes absolute-form targets and CONNECT
  tls    HTTPS with a self-signed certificate made at start (only when the
         openssl command is present)

Control endpoints (on every listener, never recorded):
  POST /_standin/reset     forget scripts and recorded requests
  POST /_standin/script    {"path": P, "method": M (optional), "answers": [A, ...]}
                           queue answers for requests to P; each answer is
                           used once, except that one with "repeat": true stays
  GET  /_standin/requests  {"requests": [recorded request, ...]}
  GET  /_standin/info      the base URLs of the listeners

An answer A (every field optional):
  status       HTTP status (200)
  headers      [[name, value], ...] in order; "{main}", "{other}", "{tls}"
               and "{proxy}" in values stand for the listeners' base URLs
  body         text (UTF-8)          body_b64   bytes, base64
  body_json    any JSON value        body_size + body_fill: that many bytes
                                     of the fill text, streamed
  content_type Content-Type of the body (none unless given)
  delay        seconds to wait before the status line
  body_delay   seconds to wait between the headers and the body
  close        close the connection after the answer
  repeat       keep the answer for every later request
  through      let the path's endpoint family handle the request first (so
               that it records what it was sent), then send this answer in
               place of the family's
  own_answer   with through: send the family's own answer after all, after
               this answer's delay (a held answer)
  drop         send nothing at all: close the connection without an answer
               (after the delay)
  after_answer taken only by a request that comes after the stand-in has
               answered another one since this answer was scripted; earlier
               requests to the path are served as if it were not there. A
               test that scripts it and then runs one client process thus
               meets it on a request that is not the first of that process,
               which a client that keeps connections sends on a connection
               that already carried an answer. With through and drop: the
               service stores the request and the connection dies before its
               answer, the case in which an HTTP library may send the request
               again on its own.

A recorded request:
  {"listener": "main", "method": "POST", "target": "/api/v1/me",
   "path": "/api/v1/me", "headers": [[name, value], ...],
   "body_b64": "...", "body": "..." (when UTF-8),
   "came": T, "went": T, "on_connection": N}
"came" is when the request line arrived and "went" when the bytes that
complete the answer were about to be written (seconds since the epoch;
"went" is absent until then, and for a dropped connection), so that a client
holding the answer always finds it set: a test can tell from them whether the
service itself was slow, without trusting what the client measured.
"on_connection" counts the requests the connection it came on had carried,
this one included: 1 is the first request on a fresh connection.
A forward-proxy request records the absolute target in "target" and its path
in "path"; a CONNECT records the authority in "target".

Unscripted requests go to the endpoint families (see ENDPOINT_FAMILIES): each
family owns the paths under its prefix and gives the stand-in's default
behaviour for them. Anything else answers 404.

Endpoint families live beside this file, one module per group of families,
named endpoints_<group>.py and found at start; each lists its families in
FAMILIES. A family has
  prefix                  the paths it owns (the longest matching prefix wins)
  answer(request)         the answer (a dict as above), or None to pass
  control(name, request)  optional: answers /_standin/<name>, or None
  reset()                 optional: forgets its state on /_standin/reset
A request has .method, .target, .path, .headers ([(name, value)]) and .body
(bytes).
"""

import argparse
import base64
import importlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOOPBACK = "127.0.0.1"
CONTROL_PREFIX = "/_standin/"


# --------------------------------------------------------------------------
# Shared state: scripted answers and recorded requests.

class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        # (method or None, path) -> list of answers
        self.scripts = {}
        self.urls = {}
        # Answers written to recorded requests, ever (never reset, so that an
        # answer scripted with after_answer compares with its own moment).
        self.answered = 0

    def reset(self):
        with self.lock:
            self.requests = []
            self.scripts = {}

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def recorded(self):
        # Copies, so that a record being completed by its handler thread is
        # never read while it changes.
        with self.lock:
            return [dict(entry) for entry in self.requests]

    def answer_going(self, entry):
        """Marks the recorded request as answered. Called before the bytes
        that complete its answer are written, so that a client that has read
        the answer and sends its next request, or reads the records, always
        finds it counted."""
        with self.lock:
            entry["went"] = time.time()
            self.answered += 1

    def add_script(self, method, path, answers):
        with self.lock:
            armed = [dict(answer, _answered_before=self.answered) if answer.get("after_answer") else answer
                     for answer in answers]
            self.scripts.setdefault((method, path), []).extend(armed)

    def take_answer(self, method, path):
        """The next scripted answer for the request, or None."""
        bare = path.split("?", 1)[0]
        with self.lock:
            for key in ((method, path), (None, path), (method, bare), (None, bare)):
                queue = self.scripts.get(key)
                if queue:
                    answer = queue[0]
                    if answer.get("after_answer") and self.answered == answer["_answered_before"]:
                        return None
                    if not answer.get("repeat"):
                        queue.pop(0)
                    return answer
        return None

    def expand(self, text):
        for name, url in self.urls.items():
            text = text.replace("{" + name + "}", url)
        return text


STATE = State()


def json_answer(status, value):
    return {"status": status, "body_json": value}


# --------------------------------------------------------------------------
# Endpoint families. Each owns the paths under its prefix and answers
# requests that no script covers. The control family is here; the service's
# own families are in the endpoints_*.py modules.

class ControlEndpoints:
    """The test's own endpoints: scripts, records, reset."""
    prefix = CONTROL_PREFIX

    def answer(self, request):
        name = request.path[len(self.prefix):].split("?", 1)[0]
        if name == "reset" and request.method == "POST":
            STATE.reset()
            for family in ENDPOINT_FAMILIES:
                if hasattr(family, "reset"):
                    family.reset()
            return json_answer(200, {"ok": True})
        if name == "script" and request.method == "POST":
            try:
                script = json.loads(request.body.decode("utf-8"))
                answers = script["answers"]
                if not isinstance(answers, list) or not isinstance(script["path"], str):
                    raise ValueError("answers must be a list and path a string")
            except (ValueError, KeyError, TypeError) as error:
                return json_answer(400, {"message": "bad script: %s" % error})
            STATE.add_script(script.get("method"), script["path"], answers)
            return json_answer(200, {"ok": True})
        if name == "requests" and request.method == "GET":
            return json_answer(200, {"requests": STATE.recorded()})
        if name == "info" and request.method == "GET":
            return json_answer(200, dict(STATE.urls))
        for family in ENDPOINT_FAMILIES:
            answer = family.control(name, request) if hasattr(family, "control") else None
            if answer is not None:
                return answer
        return json_answer(404, {"message": "unknown control endpoint"})


class ApiEndpoints:
    """The service's API under /api/. Nothing is modelled yet: unscripted
    requests answer 404 with the service's error shape."""
    prefix = "/api/"

    def answer(self, request):
        return json_answer(404, {"message": "Not found"})


def load_endpoint_families():
    """The families of every endpoints_*.py module beside this file."""
    here = os.path.dirname(os.path.abspath(__file__))
    # The source tree is no place for compiled files.
    sys.dont_write_bytecode = True
    if here not in sys.path:
        sys.path.insert(0, here)
    families = []
    for name in sorted(os.listdir(here)):
        if name.startswith("endpoints_") and name.endswith(".py"):
            families.extend(getattr(importlib.import_module(name[:-3]), "FAMILIES", []))
    return families


ENDPOINT_FAMILIES = [ControlEndpoints(), *load_endpoint_families(), ApiEndpoints()]


def default_answer(request):
    bare = request.path.split("?", 1)[0]
    owners = [family for family in ENDPOINT_FAMILIES if bare.startswith(family.prefix)]
    for family in sorted(owners, key=lambda family: len(family.prefix), reverse=True):
        answer = family.answer(request)
        if answer is not None:
            return answer
    return json_answer(404, {"message": "Not found"})


# --------------------------------------------------------------------------
# The HTTP side.

class Request:
    def __init__(self, method, target, path, headers, body):
        self.method = method
        self.target = target
        self.path = path
        self.headers = headers
        self.body = body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""
    # An answer goes out as headers, then body: without this, a client's
    # second request on the connection would wait for a delayed
    # acknowledgement (about 40 ms) before the body left.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.server.listener, format % args))

    def setup(self):
        self.requests_carried = 0
        if isinstance(self.request, ssl.SSLSocket):
            # A client that refuses the certificate ends the handshake here.
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    # Every method goes through one place.
    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            self.came = time.time()
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.serve()
            self.wfile.flush()
        except (ConnectionError, socket.timeout, ssl.SSLError, OSError):
            self.close_connection = True

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def serve(self):
        target = self.path
        if self.command == "CONNECT":
            path = target
        elif target.startswith("http://") or target.startswith("https://"):
            parts = urlsplit(target)
            path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        else:
            path = target
        body = self.read_body() if self.command != "CONNECT" else b""
        request = Request(self.command, target, path, list(self.headers.items()), body)

        if path.startswith(CONTROL_PREFIX):
            self.send_answer(ControlEndpoints().answer(request))
            return

        self.requests_carried += 1
        entry = {
            "listener": self.server.listener,
            "method": request.method,
            "target": target,
            "path": path,
            "headers": [[name, value] for name, value in request.headers],
            "body_b64": base64.b64encode(body).decode("ascii"),
            "came": self.came,
            "on_connection": self.requests_carried,
        }
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            pass
        STATE.record(entry)

        if self.command == "CONNECT":
            # The proxy does not tunnel: it records the attempt and refuses.
            answer = STATE.take_answer("CONNECT", "CONNECT") or {"status": 403, "body": "no tunnels here"}
            answer = dict(answer, close=True)
        else:
            answer = STATE.take_answer(request.method, path)
            if answer is None:
                answer = default_answer(request)
            elif answer.get("through"):
                own = default_answer(request)
                if answer.get("own_answer"):
                    answer = dict(own, delay=answer.get("delay", 0))
        self.send_answer(answer, going=lambda: STATE.answer_going(entry))

    def send_answer(self, answer, going=None):
        """Writes the answer, or drops the connection. `going` runs just
        before the bytes that complete the answer are written."""
        delay = float(answer.get("delay") or 0)
        if delay > 0:
            time.sleep(delay)
        if answer.get("drop"):
            self.close_connection = True
            return
        status = int(answer.get("status", 200))
        if "body_json" in answer:
            body = json.dumps(answer["body_json"]).encode("utf-8")
            content_type = answer.get("content_type", "application/json")
        elif "body_b64" in answer:
            body = base64.b64decode(answer["body_b64"])
            content_type = answer.get("content_type")
        elif "body_size" in answer:
            body = None
            content_type = answer.get("content_type")
        else:
            body = str(answer.get("body", "")).encode("utf-8")
            content_type = answer.get("content_type")
        size = int(answer["body_size"]) if body is None else len(body)

        self.send_response_only(status, answer.get("reason"))
        headers = [(name, STATE.expand(str(value))) for name, value in answer.get("headers", [])]
        if content_type is not None and not any(n.lower() == "content-type" for n, _ in headers):
            headers.append(("Content-Type", content_type))
        for name, value in headers:
            self.send_header(name, value)
        no_body = status in (204, 304) or 100 <= status < 200 or self.command == "HEAD"
        if not no_body:
            self.send_header("Content-Length", str(size))
        if answer.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        if (no_body or size == 0) and going:
            going()
        self.end_headers()
        self.wfile.flush()
        if no_body or size == 0:
            return
        body_delay = float(answer.get("body_delay") or 0)
        if body_delay > 0:
            time.sleep(body_delay)
        if going:
            going()
        if body is not None:
            self.wfile.write(body)
        else:
            fill = str(answer.get("body_fill", "x")).encode("utf-8") or b"x"
            chunk = (fill * (65536 // len(fill) + 1))[:65536]
            left = size
            while left > 0:
                piece = chunk[:min(left, len(chunk))]
                self.wfile.write(piece)
                left -= len(piece)
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Requests from a test suite come in bursts; keep the backlog generous.
    request_queue_size = 64

    def __init__(self, listener, verbose, tls_context=None, port=0):
        super().__init__((LOOPBACK, port), Handler)
        self.listener = listener
        self.verbose = verbose
        self.tls_context = tls_context

    def get_request(self):
        connection, address = super().get_request()
        if self.tls_context is not None:
            # The handshake happens in the handler's thread, on first read, so
            # that a client that refuses the certificate blocks nobody.
            connection = self.tls_context.wrap_socket(connection, server_side=True,
                                                      do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)

    def base_url(self):
        scheme = "https" if self.tls_context is not None else "http"
        return "%s://%s:%d" % (scheme, LOOPBACK, self.server_address[1])


def make_tls_context(work_dir):
    """A server context with a fresh self-signed certificate, or None (with
    the reason) when the openssl command is missing or fails."""
    openssl = shutil.which("openssl")
    if openssl is None:
        return None, "the openssl command is not installed"
    cert = os.path.join(work_dir, "standin-cert.pem")
    key = os.path.join(work_dir, "standin-key.pem")
    command = [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
               "-days", "2", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0:
        return None, "openssl could not make a certificate: " + result.stdout.decode("utf-8", "replace")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context, None


def watch_parent(parent, work_dir):
    # A wrapper that was killed can neither stop us nor clean up: leave when it
    # is gone, and take its folder along.
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            shutil.rmtree(work_dir, ignore_errors=True)
            os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ready-file", required=True,
                        help="written (atomically) with NAME=VALUE lines once every listener is up")
    parser.add_argument("--work-dir", required=True, help="folder for the certificate")
    parser.add_argument("--parent-pid", type=int, default=None,
                        help="the process that started us; we leave when it is gone")
    parser.add_argument("--port", type=int, default=0,
                        help="the main listener's port (a free one when 0), so that a benchmark can stop the "
                             "service and start it again at the same address")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    servers = [Server("main", args.verbose, port=args.port), Server("other", args.verbose),
               Server("proxy", args.verbose)]
    tls_context, tls_reason = make_tls_context(args.work_dir)
    if tls_context is not None:
        servers.append(Server("tls", args.verbose, tls_context))
    for server in servers:
        STATE.urls[server.listener] = server.base_url()
        threading.Thread(target=server.serve_forever, daemon=True).start()

    lines = ["QV_STANDIN_URL=" + STATE.urls["main"],
             "QV_STANDIN_OTHER_URL=" + STATE.urls["other"],
             "QV_STANDIN_PROXY_URL=" + STATE.urls["proxy"]]
    if "tls" in STATE.urls:
        lines.append("QV_STANDIN_TLS_URL=" + STATE.urls["tls"])
    else:
        lines.append("QV_STANDIN_TLS_SKIP=" + tls_reason.replace("\n", " ").strip())
    temporary = args.ready_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as ready:
        ready.write("\n".join(lines) + "\n")
    os.replace(temporary, args.ready_file)

    parent = args.parent_pid if args.parent_pid is not None else os.getppid()
    threading.Thread(target=watch_parent, args=(parent, args.work_dir), daemon=True).start()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
