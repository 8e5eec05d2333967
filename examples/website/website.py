#!/usr/bin/env python3
"""The game's web site, as small as it can be: registration, the warp and
reset requests, and the latest ranking pages. It runs as its own user and
talks to the game server only through files in the server's cgi-bin, as
docs/files.md describes them.

usage: website.py --server DIR --pages DIR [--bind ADDR] [--port N] [options]

It reads nothing of the server's but cgi-bin/names.txt and the ranking
pages in --pages (what `stats --all` writes), and writes nothing but
request lines. It prints "site: http://ADDR:PORT/" once it listens.
It belongs behind a reverse proxy; its own limits keep it up without one.
"""

import argparse
import collections
import errno
import html
import http.server
import io
import ipaddress
import math
import os
import re
import resource
import socket
import stat
import sys
import threading
import time
import unicodedata
import urllib.parse
from urllib.parse import unquote_to_bytes

# The store's limits (docs/files.md): a name or password of more bytes
# than a packed length holds is passed over.
FIELD_MAX = 223
# A request body holds two fields of FIELD_MAX bytes, each escaped to three
# bytes a byte at most, and an action.
BODY_MAX = 4096
# A Content-Length is ASCII digits alone: int() would also take "2_0" or "+20".
CONTENT_LENGTH = re.compile(r"[0-9]{1,6}", re.ASCII)
# names.txt holds at most this many names of at most FIELD_MAX bytes.
NAMES_MAX = 2097152
NAMES_FILE_MAX = NAMES_MAX * (FIELD_MAX + 1)
PAGE_FILE_MAX = 16 << 20
PAGE_NAME = re.compile(rb"^[A-Za-z]{1,32}\.html$")

# Seconds a client has to send its whole request, headers and body: a
# deadline, not an idle timeout, so that trickling bytes buys no time.
REQUEST_SECONDS = 10
# Seconds to send one answer (a ranking page may be large).
RESPONSE_SECONDS = 60
# Connections served at once, and from one address; the surplus is
# answered 503 at once and closed.
CONNECTIONS_MAX = 128
ADDRESS_CONNECTIONS_MAX = 16
# A connection may hold three descriptors (its socket, names.txt and a
# request file); these are kept besides for the listening socket and the
# standard streams.
DESCRIPTORS_SPARE = 16
# After accept() fails for want of descriptors the listening socket stays
# readable; a pause keeps the loop from spinning on it.
ACCEPT_PAUSE_SECONDS = 0.1
# Registrations sent, and warp or reset requests tried, from one address in
# any RATE_WINDOW_SECONDS; more are answered 429. Every warp or reset is a
# guess at a password that only the server can check.
REGISTRATIONS_PER_WINDOW = 10
ATTEMPTS_PER_WINDOW = 20
RATE_WINDOW_SECONDS = 3600
# Past this many clients the limits' table drops those with nothing left
# in the window (and the table of sent names those past their grace).
RATE_TABLE_SWEEP = 1024
# Seconds a name sent for registration is refused, in any case, while
# names.txt does not list it: longer than the host takes between two
# SaveAccountNames, so that nobody else is told it is requested meanwhile.
NAME_GRACE_SECONDS = 900

WARP_ACTIONS = {b"1": "reset the account", b"2": "warp to the start"}

STYLE = (
    "body{font-family:sans-serif;max-width:40em;margin:2em auto}"
    "label{display:block;margin:.5em 0}.refused{color:#a00}.done{color:#060}"
)


def refusal(field, value):
    """Why the store would refuse this name or password, or could never
    use it; None when it is fine."""
    if not value:
        return f"The {field} is empty: an empty {field} never matches at login."
    if len(value) > FIELD_MAX:
        return f"The {field} has {len(value)} bytes; at most {FIELD_MAX} fit."
    for byte, what in ((b"\r", "carriage return"), (b"\n", "line feed"), (b"\0", "zero byte")):
        if byte in value:
            return f"The {field} holds a {what}, which would cut the request line."
    if b":" in value:
        if field == "name":
            return "The name holds a ':', which ends the name in a request line."
        return "The password holds a ':', which no warp request could carry."
    return None


def name_refusal(name):
    """Why a new account may not have this name; None when it may. Beyond
    what the store refuses, a name that would not show as what it is:
    control bytes, a space at either end, and control or format characters
    (a right-to-left override, say) in the name read as UTF-8, or as
    Latin-1 when it is not UTF-8."""
    why = refusal("name", name)
    if why:
        return why
    if any(byte < 0x20 or byte == 0x7f for byte in name):
        return "The name holds a control byte, which would not show as text."
    try:
        shown = name.decode("utf-8")
    except UnicodeDecodeError:
        shown = name.decode("latin-1")
    if shown[0].isspace() or shown[-1].isspace():
        return "The name begins or ends with a space, which nobody could see."
    for char in shown:
        if unicodedata.category(char) in ("Cc", "Cf"):
            return (f"The name holds U+{ord(char):04X}, a control or format character that "
                    "would change how it shows.")
    return None


def open_regular(path, flags):
    """A descriptor of the regular file at path, opened once, never through
    a final symlink and never blocking; None when it is not one."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o660)
    except OSError:
        return None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        return None
    return fd


class TakenNames:
    """cgi-bin/names.txt as a set, read again only when the file at its
    path is another (the server replaces it whole, so a new version is a
    new inode) or its size or modification time changed."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.key = None
        self.names = frozenset()

    def taken(self, name):
        """True when names.txt lists the name, compared as the store
        compares names (only A-Z fold); None when it cannot be read."""
        fd = open_regular(self.path, os.O_RDONLY)
        if fd is None:
            return None
        try:
            st = os.fstat(fd)
            key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
            with self.lock:
                if key != self.key:
                    if st.st_size > NAMES_FILE_MAX:
                        return None
                    self.names = read_names(fd)
                    self.key = key
                return name.lower() in self.names  # bytes.lower folds A-Z only
        finally:
            os.close(fd)


def read_names(fd):
    names = set()
    rest = b""
    while True:
        chunk = os.read(fd, 1 << 16)
        lines = (rest + chunk).split(b"\n")
        rest = lines.pop() if chunk else b""
        for line in lines:
            names.add(line[:-1].lower() if line.endswith(b"\r") else line.lower())
        if not chunk:
            return frozenset(names)


class Limiter:
    """At most `count` events per client in any `window` seconds; no limit
    when count is 0."""

    def __init__(self, count, window=RATE_WINDOW_SECONDS):
        self.count = count
        self.window = window
        self.times = {}
        self.sweep_at = RATE_TABLE_SWEEP

    def wait(self, client, now):
        """Seconds until the client may have one more; 0 when it may now."""
        times = self.times.get(client)
        while times and times[0] <= now - self.window:
            times.popleft()
        if self.count <= 0 or not times or len(times) < self.count:
            return 0
        return times[0] + self.window - now

    def record(self, client, now):
        if self.count <= 0:
            return
        self.times.setdefault(client, collections.deque()).append(now)
        if len(self.times) > self.sweep_at:
            for old in [c for c, times in self.times.items() if times[-1] <= now - self.window]:
                del self.times[old]
            self.sweep_at = max(RATE_TABLE_SWEEP, 2 * len(self.times))

    def forget(self, client, when):
        """Takes back the event recorded at `when`, which did not happen."""
        times = self.times.get(client)
        if times and when in times:
            times.remove(when)


class SentNames:
    """The names this site sent the server and names.txt does not list
    yet, lower-cased as the store folds them, each held for `grace`
    seconds."""

    def __init__(self, grace):
        self.grace = grace
        self.times = {}
        self.sweep_at = RATE_TABLE_SWEEP

    def waiting(self, folded, now):
        sent = self.times.get(folded)
        return sent is not None and now - sent < self.grace

    def add(self, folded, now):
        self.times[folded] = now
        if len(self.times) > self.sweep_at:
            for old in [n for n, sent in self.times.items() if now - sent >= self.grace]:
                del self.times[old]
            self.sweep_at = max(RATE_TABLE_SWEEP, 2 * len(self.times))

    def drop(self, folded, when=None):
        """Forgets the name (only if it was sent at `when`, when given)."""
        if when is None or self.times.get(folded) == when:
            self.times.pop(folded, None)


def client_key(address):
    """What the limits count by: an address, an IPv6 one by its /64,
    which one host usually holds whole."""
    try:
        ip = ipaddress.ip_address(address)
    except ValueError:
        return address
    if ip.version == 6:
        if ip.ipv4_mapped:
            return str(ip.ipv4_mapped)
        return str(ipaddress.ip_network((ip, 64), strict=False))
    return str(ip)


# All but printable ASCII, and the backslash that escapes it.
UNPRINTABLE = re.compile(r"[^\x20-\x5b\x5d-\x7e]")


def escaped(message):
    """The message with nothing a terminal would act on: every byte outside
    printable ASCII as \\xNN (\\uNNNN beyond Latin-1), a backslash doubled."""

    def escape(found):
        code = ord(found[0])
        if found[0] == "\\":
            return "\\\\"
        return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"

    return UNPRINTABLE.sub(escape, message)


def append_request(path, line):
    """Appends one whole request line with one write; an error text, or
    None when every byte went in."""
    fd = open_regular(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    if fd is None:
        return "The request file cannot be opened."
    try:
        written = os.write(fd, line)
    except OSError as error:
        return f"The request could not be written ({error.strerror})."
    finally:
        os.close(fd)
    if written != len(line):
        return "The request was cut short; please tell the operator."
    return None


def text(value):
    return html.escape(value.decode("utf-8", "replace"), quote=True)


def page(title, body):
    return (
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        f"<title>{html.escape(title)}</title><style>{STYLE}</style></head>"
        f"<body><h1>{html.escape(title)}</h1>{body}"
        "<p><a href=\"/\">Register</a> &middot; <a href=\"/account\">Warp or reset</a>"
        " &middot; <a href=\"/rankings/\">Rankings</a></p></body></html>\n"
    ).encode("utf-8")


REGISTER_FORM = (
    "<form method=\"post\" action=\"/register\" accept-charset=\"utf-8\">"
    "<label>Name <input id=\"name\" name=\"name\" maxlength=\"223\"></label>"
    "<label>Password <input id=\"password\" name=\"password\" type=\"password\""
    " maxlength=\"223\"></label>"
    "<button id=\"register\" type=\"submit\">Register</button></form>"
)

ACCOUNT_FORM = (
    "<form method=\"post\" action=\"/account\" accept-charset=\"utf-8\">"
    "<label>Name <input id=\"name\" name=\"name\" maxlength=\"223\"></label>"
    "<label>Password <input id=\"password\" name=\"password\" type=\"password\""
    " maxlength=\"223\"></label>"
    "<label><input type=\"radio\" name=\"action\" value=\"2\" id=\"warp\" checked>"
    " Warp to the start</label>"
    "<label><input type=\"radio\" name=\"action\" value=\"1\" id=\"reset\">"
    " Reset the account (power, items and weapons)</label>"
    "<button id=\"send\" type=\"submit\">Send</button></form>"
)


class DeadlineReader(io.RawIOBase):
    """A connection's reading side that gives up at a fixed time, however
    slowly the bytes trickle in."""

    def __init__(self, sock, deadline):
        super().__init__()
        self.sock = sock
        self.deadline = deadline

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request took too long to arrive")
        self.sock.settimeout(left)
        return self.sock.recv_into(buffer)


class TooSlow(Exception):
    pass


BUSY_TEXT = b"The site is busy; try again in a moment.\n"
BUSY = (b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        b"Retry-After: 10\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
        % (len(BUSY_TEXT), BUSY_TEXT))


class Site(http.server.BaseHTTPRequestHandler):
    server_version = "site"
    sys_version = ""

    def setup(self):
        super().setup()
        self.rfile.close()
        self.rfile = io.BufferedReader(
            DeadlineReader(self.connection, time.monotonic() + self.server.request_seconds))

    def send_response(self, code, message=None):
        # The request is in: what is left is the answer's own time.
        self.connection.settimeout(self.server.response_seconds)
        super().send_response(code, message)

    def send(self, status, body, kind="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        if status == 405:
            self.send_header("Allow", "POST")
        for header in headers:
            self.send_header(*header)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        peer = self.client_address[0]
        client = self.client()
        self.server.log_line(peer if client == peer else f"{client} via {peer}", format % args)

    def client(self):
        """The client's address: the peer's, or behind the proxy named by
        --proxy the last address that proxy put in X-Forwarded-For."""
        peer = self.client_address[0]
        headers = getattr(self, "headers", None)
        if peer != self.server.proxy or headers is None:
            return peer
        forwarded = headers.get_all("X-Forwarded-For") or []
        if forwarded:
            try:
                return str(ipaddress.ip_address(forwarded[-1].split(",")[-1].strip()))
            except ValueError:
                pass
        return peer

    def foreign(self):
        """True when the browser says the form came from another site's
        page: a Sec-Fetch-Site other than same-origin (or none, the user's
        own navigation), or an Origin that is not this site's. A client that
        sends neither is not a browser that could be misled into sending it."""
        fetch = self.headers.get("Sec-Fetch-Site")
        if fetch is not None and fetch.strip().lower() not in ("same-origin", "none"):
            return True
        origins = self.headers.get_all("Origin") or []
        if not origins:
            return False
        if len(origins) > 1:
            return True
        origin = origins[0].strip().lower()
        if self.server.origin:
            return origin != self.server.origin
        # Without --origin this site's origin is the one the browser asked:
        # its Host header (an origin leaves out the default port, as Host does).
        scheme, separator, authority = origin.partition("://")
        host = (self.headers.get("Host") or "").strip().lower()
        return not separator or scheme not in ("http", "https") or not host or authority != host

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/":
            self.send(200, page("Register", REGISTER_FORM))
        elif path == "/account":
            self.send(200, page("Warp or reset", ACCOUNT_FORM))
        elif path.startswith("/rankings/"):
            self.ranking(path[len("/rankings/"):] or "index.html")
        elif path == "/register":
            self.send(405, page("Register", "<p>Registrations are sent with the form.</p>"))
        else:
            self.send(404, page("Not found", ""))

    def ranking(self, name):
        # Only the page files stats writes, by a name of letters.
        wanted = name.encode("utf-8", "replace")
        fd = None
        if PAGE_NAME.match(wanted):
            fd = open_regular(os.path.join(self.server.pages, name), os.O_RDONLY)
        if fd is None:
            self.send(404, page("Not found", "<p>There is no such ranking yet.</p>"))
            return
        try:
            body = os.read(fd, PAGE_FILE_MAX + 1) if os.fstat(fd).st_size <= PAGE_FILE_MAX else None
        finally:
            os.close(fd)
        if body is None or len(body) > PAGE_FILE_MAX:
            self.send(404, page("Not found", "<p>The ranking is too large to show.</p>"))
            return
        self.send(200, body)

    def form(self):
        """The form's fields; None when the request is malformed. Raises
        TooSlow when the body did not arrive by the deadline."""
        lengths = self.headers.get_all("Content-Length") or []
        if len(lengths) != 1 or "Transfer-Encoding" in self.headers:
            return None
        length = lengths[0].strip(" \t")
        if not CONTENT_LENGTH.fullmatch(length) or int(length) > BODY_MAX:
            return None
        length = int(length)
        try:
            body = self.rfile.read(length)
        except TimeoutError:
            raise TooSlow() from None
        if len(body) != length:
            return None
        # Names and passwords are bytes to the store: taken from the form's
        # percent-escapes as they are, never through a text decoding.
        fields = {}
        for part in body.split(b"&") if body else []:
            key, _, value = part.partition(b"=")
            key, value = (unquote_to_bytes(x.replace(b"+", b" ")) for x in (key, value))
            if key in fields or len(fields) >= 8:
                return None
            fields[key] = value
        return fields

    def answer(self, title, form, refused, done, status=400, headers=()):
        if refused:
            note = f"<p class=\"refused\" id=\"outcome\">{html.escape(refused)}</p>"
            self.send(status, page(title, note + form), headers=headers)
        else:
            self.send(200, page(title, f"<p class=\"done\" id=\"outcome\">{done}</p>"))

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if path not in ("/register", "/account"):
            self.send(404, page("Not found", ""))
            return
        try:
            fields = self.form()
        except TooSlow:
            self.close_connection = True
            self.send(408, page("Too slow", "<p class=\"refused\">The request took too long to "
                                "arrive.</p>"), headers=[("Connection", "close")])
            return
        if fields is None:
            self.send(400, page("Refused", "<p class=\"refused\">That request is malformed.</p>"))
            return
        if self.foreign():
            self.send(403, page("Refused", "<p class=\"refused\" id=\"outcome\">That form was "
                                "sent from another site's page; this site takes only its own "
                                "forms.</p>"))
            return
        name = fields.get(b"name", b"")
        password = fields.get(b"password", b"")
        if path == "/register":
            self.register(name, password)
        else:
            self.account(name, password, fields.get(b"action", b""))

    def too_many(self, title, form, what, wait):
        minutes = max(1, math.ceil(wait / 60))
        self.answer(title, form, f"Too many {what} from your address; try again in {minutes} "
                    f"minute{'' if minutes == 1 else 's'}.", None, 429,
                    [("Retry-After", str(math.ceil(wait)))])

    def register(self, name, password):
        why = name_refusal(name) or refusal("password", password)
        wait = 0
        if not why:
            taken = self.server.names.taken(name)
            if taken is None:
                why = "The list of taken names cannot be read just now; try again in a minute."
            elif taken:
                why = f"The name {name.decode('utf-8', 'replace')} is taken."
                with self.server.lock:
                    self.server.sent.drop(name.lower())
            else:
                why, wait = self.send_registration(name, password)
        if wait:
            self.too_many("Register", REGISTER_FORM, "registrations", wait)
            return
        self.answer("Register", REGISTER_FORM, why,
                    f"The account {text(name)} is requested; it will be checked by the game "
                    "server.")

    def send_registration(self, name, password):
        """Appends the request of a name that names.txt does not list: why
        it was not sent, and the seconds the client has to wait first."""
        # The server registers the first request of a name and drops the
        # others without a word: one is sent until names.txt lists the
        # name or the grace time passes.
        server, folded, client = self.server, name.lower(), client_key(self.client())
        with server.lock:
            now = server.clock()
            if server.sent.waiting(folded, now):
                return (f"The name {name.decode('utf-8', 'replace')} has been requested "
                        "already and waits for the game server; choose another."), 0
            wait = server.registrations.wait(client, now)
            if wait:
                return None, wait
            server.registrations.record(client, now)
            server.sent.add(folded, now)
        why = append_request(server.newaccounts, name + b":" + password + b"\n")
        if why:
            with server.lock:
                server.sent.drop(folded, now)
                server.registrations.forget(client, now)
        return why, 0

    def account(self, name, password, action):
        why = refusal("name", name) or refusal("password", password)
        if not why and action not in WARP_ACTIONS:
            why = "Choose what to do with the account."
        if not why:
            client = client_key(self.client())
            with self.server.lock:
                now = self.server.clock()
                wait = self.server.attempts.wait(client, now)
                if not wait:
                    self.server.attempts.record(client, now)
            if wait:
                self.too_many("Warp or reset", ACCOUNT_FORM, "warp and reset requests", wait)
                return
            why = append_request(self.server.warps, name + b":" + password + b":" + action + b"\n")
        done = WARP_ACTIONS.get(action, "")
        self.answer("Warp or reset", ACCOUNT_FORM, why,
                    f"Asked to {done} for {text(name)}; the game server does it within a "
                    "minute if the name and password are right.")


class SiteServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # A burst of connections waits in the kernel rather than being dropped.
    request_queue_size = 1024

    def __init__(self, address, connections, connections_per_address, proxy):
        super().__init__(address, Site)
        self.proxy = proxy
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft != resource.RLIM_INFINITY:
            connections = min(connections, max(1, (soft - DESCRIPTORS_SPARE) // 3))
        self.connections_max = connections
        self.address_connections_max = connections_per_address
        self.counts_lock = threading.Lock()
        self.connections = 0
        self.by_address = {}
        self.request_seconds = REQUEST_SECONDS
        self.response_seconds = RESPONSE_SECONDS

    def get_request(self):
        try:
            return super().get_request()
        except OSError as error:
            if error.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                time.sleep(ACCEPT_PAUSE_SECONDS)
            raise

    def process_request(self, request, client_address):
        address = client_address[0]
        with self.counts_lock:
            # The proxy brings every client: its connections count only
            # against the whole site's cap.
            full = (self.connections >= self.connections_max
                    or (address != self.proxy
                        and self.by_address.get(address, 0) >= self.address_connections_max))
            if not full:
                self.connections += 1
                self.by_address[address] = self.by_address.get(address, 0) + 1
        if not full:
            try:
                super().process_request(request, client_address)
                return
            except RuntimeError:  # no thread could be started
                self.release(address)
        self.refuse(request, address)

    def process_request_thread(self, request, client_address):
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            # Free the place before the close, which the client sees.
            self.release(client_address[0])
            self.shutdown_request(request)

    def release(self, address):
        with self.counts_lock:
            self.connections -= 1
            left = self.by_address[address] - 1
            if left:
                self.by_address[address] = left
            else:
                del self.by_address[address]

    def log_line(self, client, message):
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        self.log.write(f"site: {stamp} {escaped(client)} {escaped(message)}\n")

    def refuse(self, request, address):
        """Answers 503 without a thread and without waiting on the client."""
        self.log_line(address, "busy: answered 503")
        try:
            request.setblocking(False)
            request.send(BUSY)
            # Unread bytes would turn the close into a reset that can
            # overtake the answer.
            request.recv(1 << 16)
        except OSError:
            pass
        try:
            request.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        request.close()


def make_server(server, pages, bind, port, connections=CONNECTIONS_MAX,
                connections_per_address=ADDRESS_CONNECTIONS_MAX,
                registrations=REGISTRATIONS_PER_WINDOW, attempts=ATTEMPTS_PER_WINDOW,
                origin=None, proxy=None, name_grace=NAME_GRACE_SECONDS):
    """The site of the server directory `server`, listening."""
    cgi = os.path.join(server, "cgi-bin")
    httpd = SiteServer((bind, port), connections, connections_per_address, proxy)
    httpd.names = TakenNames(os.path.join(cgi, "names.txt"))
    httpd.newaccounts = os.path.join(cgi, "newaccounts.txt")
    httpd.warps = os.path.join(cgi, "warpaccounts.txt")
    httpd.pages = pages
    httpd.origin = origin.strip().rstrip("/").lower() if origin else None
    httpd.lock = threading.Lock()
    httpd.clock = time.monotonic
    httpd.registrations = Limiter(registrations)
    httpd.attempts = Limiter(attempts)
    httpd.sent = SentNames(name_grace)
    httpd.log = sys.stderr
    return httpd


def main():
    parser = argparse.ArgumentParser(description="The game's web site.")
    parser.add_argument("--server", required=True, help="the game server's directory")
    parser.add_argument("--pages", required=True, help="the folder stats --all writes")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080, help="0 for any free port")
    parser.add_argument("--request-seconds", type=float, default=REQUEST_SECONDS,
                        help="time a client has to send a whole request")
    parser.add_argument("--connections", type=int, default=CONNECTIONS_MAX,
                        help="connections served at once")
    parser.add_argument("--connections-per-address", type=int, default=ADDRESS_CONNECTIONS_MAX,
                        help="connections served at once from one address")
    parser.add_argument("--registrations", type=int, default=REGISTRATIONS_PER_WINDOW,
                        help="registrations sent from one address in an hour (0: no limit)")
    parser.add_argument("--attempts", type=int, default=ATTEMPTS_PER_WINDOW,
                        help="warp and reset requests from one address in an hour (0: no limit)")
    parser.add_argument("--name-grace", type=float, default=NAME_GRACE_SECONDS,
                        help="seconds a requested name is refused while names.txt does not "
                        "list it; more than the server takes between two names.txt")
    parser.add_argument("--origin", help="the site's origin as browsers see it, "
                        "https://game.example.org, when a proxy changes the Host header")
    parser.add_argument("--proxy", help="the reverse proxy's address: its X-Forwarded-For "
                        "names the client")
    args = parser.parse_args()

    httpd = make_server(args.server, args.pages, args.bind, args.port, args.connections,
                        args.connections_per_address, args.registrations, args.attempts,
                        args.origin, args.proxy, args.name_grace)
    httpd.request_seconds = args.request_seconds
    host, port = httpd.server_address[:2]
    print(f"site: http://{host}:{port}/", flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        httpd.server_close()


if __name__ == "__main__":
    main()
