#!/usr/bin/env python3
"""The whole road in a real browser: the example bank page in headless Chromium talks to the
real host executable, which runs the reference plug-in.

The host runs from a private copy of its install folder (program, plug-in, ssl/ and an INI
beside the program) with HOME and the XDG folders in a temporary directory, on free ports,
headless (questions about new domains are declined at once). Only the page's origin
http://127.0.0.1:<port> is trusted. The development CA is trusted by an NSS database in the
temporary HOME, so Chromium checks the HTTPS server's certificate for real. The page is served
by a static server inside this script; Chromium is driven over the DevTools protocol on a pipe.

Cases:
  - the trusted page runs every step over HTTPS, and again over HTTP; the detached CMS signature
    it got is checked with `openssl cms -verify` against the container's certificate;
  - the trusted page sends a request that needs a CORS pre-flight (JSON body, x-compress);
  - the same page from a second origin (untrusted.localhost) reads no reply: the host answers
    403 without CORS headers, and no command runs.

Every wait is bounded and the whole run has a deadline; the host and Chromium are ended even
when a check fails or the run is interrupted. Exit code 0 when every check passed.
"""

import argparse
import base64
import ctypes
import fcntl
import functools
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

UNTRUSTED_HOST = "untrusted.localhost"


class Failure(Exception):
    pass


class Deadline:
    """The time left of the whole run; every wait takes the smaller of its own limit and this."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self, limit=None):
        rest = self.end - time.monotonic()
        if rest <= 0:
            raise Failure("the run's total time-out has passed")
        return rest if limit is None else min(rest, limit)


# ---- Processes ---------------------------------------------------------------------------------

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # In the child before exec: should this script be killed outright, the child gets SIGTERM.
    # Children are started before this script starts any thread.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    os.setsid()


def stop_process(proc, name, grace=8.0):
    """SIGTERM to the process group, SIGKILL after the grace time; returns the exit code."""
    if proc is None:
        return None
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            print(f"[e2e] {name} did not end within {grace} s; killing it", flush=True)
    # Whatever is left in the group (Chromium's helpers, a hung host) goes for good.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    return proc.returncode


def _above_nine(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tail(path, lines=60):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return f"({path}: not readable)"
    return "\n".join(text.splitlines()[-lines:])


# ---- The static page server --------------------------------------------------------------------


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def start_page_server(page_dir):
    handler = functools.partial(QuietHandler, directory=page_dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    return server


# ---- DevTools protocol over a pipe -------------------------------------------------------------


class DevTools:
    """Chromium's DevTools protocol on --remote-debugging-pipe: JSON messages ending in a NUL,
    commands written to the browser's fd 3, replies and events read from its fd 4."""

    def __init__(self, write_fd, read_fd):
        self._write = os.fdopen(write_fd, "wb", buffering=0)
        self._read_fd = read_fd
        self._next_id = 0
        self._lock = threading.Lock()
        self._waiters = {}
        self.events = queue.Queue()
        self.console = []  # (session, text) for the report when something fails
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    def _read_loop(self):
        buffer = b""
        with os.fdopen(self._read_fd, "rb", buffering=0) as f:
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                buffer += chunk
                while b"\0" in buffer:
                    raw, buffer = buffer.split(b"\0", 1)
                    self._dispatch(json.loads(raw))
        with self._lock:
            for w in self._waiters.values():
                w.put({"error": {"message": "the browser closed the DevTools pipe"}})

    def _dispatch(self, message):
        if "id" in message:
            with self._lock:
                waiter = self._waiters.pop(message["id"], None)
            if waiter:
                waiter.put(message)
            return
        method = message.get("method", "")
        params = message.get("params", {})
        if method == "Runtime.consoleAPICalled":
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
            self.console.append((message.get("sessionId"), f"console.{params.get('type')}: {text}"))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("exception", {}).get("description") or details.get("text")
            self.console.append((message.get("sessionId"), f"exception: {text}"))
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            self.console.append((message.get("sessionId"), f"log.{entry.get('level')}: {entry.get('text')}"))

    def call(self, method, params=None, session=None, timeout=10.0):
        with self._lock:
            self._next_id += 1
            ident = self._next_id
            waiter = queue.Queue(maxsize=1)
            self._waiters[ident] = waiter
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        try:
            self._write.write(json.dumps(message).encode() + b"\0")
        except OSError as e:
            raise Failure(f"DevTools {method}: cannot write to the browser: {e}")
        try:
            reply = waiter.get(timeout=timeout)
        except queue.Empty:
            with self._lock:
                self._waiters.pop(ident, None)
            raise Failure(f"DevTools {method}: no answer within {timeout:.0f} s")
        if "error" in reply:
            raise Failure(f"DevTools {method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def close(self):
        try:
            self._write.close()
        except OSError:
            pass


class Page:
    """One tab, attached in flat mode."""

    def __init__(self, devtools, url, deadline):
        self.devtools = devtools
        self.deadline = deadline
        target = devtools.call("Target.createTarget", {"url": "about:blank"}, timeout=deadline.left(15))
        self.target = target["targetId"]
        attached = devtools.call(
            "Target.attachToTarget", {"targetId": self.target, "flatten": True}, timeout=deadline.left(15)
        )
        self.session = attached["sessionId"]
        devtools.call("Runtime.enable", session=self.session, timeout=deadline.left(10))
        devtools.call("Log.enable", session=self.session, timeout=deadline.left(10))
        devtools.call("Page.enable", session=self.session, timeout=deadline.left(10))
        nav = devtools.call("Page.navigate", {"url": url}, session=self.session, timeout=deadline.left(20))
        if nav.get("errorText"):
            raise Failure(f"cannot load {url}: {nav['errorText']}")

    def evaluate(self, expression, timeout=10.0):
        result = self.devtools.call(
            "Runtime.evaluate",
            {"expression": expression, "returnByValue": True, "awaitPromise": True},
            session=self.session,
            timeout=self.deadline.left(timeout),
        )
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise Failure(f"script failed: {details.get('exception', {}).get('description') or details.get('text')}")
        return result.get("result", {}).get("value")

    def wait_for_results(self, limit):
        """Polls <pre id="results"> until the page says done or error; returns its JSON."""
        end = time.monotonic() + self.deadline.left(limit)
        probe = (
            "(() => { const p = document.getElementById('results');"
            " return p ? JSON.stringify({status: p.dataset.status, text: p.textContent}) : null; })()"
        )
        last = None
        while time.monotonic() < end:
            try:
                value = self.evaluate(probe, timeout=5)
            except Failure as e:
                # The document may be replaced while the navigation commits.
                if "context" not in str(e).lower():
                    raise
                value = None
            if value:
                last = json.loads(value)
                if last["status"] in ("done", "error"):
                    return json.loads(last["text"])
            time.sleep(0.2)
        raise Failure(f"the page did not finish in time; last state: {last}")

    def console_lines(self):
        return [text for session, text in self.devtools.console if session == self.session]

    def close(self):
        try:
            self.devtools.call("Target.closeTarget", {"targetId": self.target}, timeout=5)
        except Failure:
            pass


# ---- The run -----------------------------------------------------------------------------------


class Run:
    def __init__(self, args):
        self.args = args
        self.deadline = Deadline(args.timeout)
        self.tmp = tempfile.mkdtemp(prefix="quill-e2e-")
        os.chmod(self.tmp, 0o700)
        self.install = os.path.join(self.tmp, "install")
        self.home = os.path.join(self.tmp, "home")
        self.config = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self.tmp, "run")
        self.profile = os.path.join(self.tmp, "chromium-profile")
        self.host_log = os.path.join(self.tmp, "host.log")
        for d in (self.install, self.home, self.config, self.runtime, self.profile):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.host = None
        self.browser = None
        self.devtools = None
        self.server = None
        self.failures = []
        self.passed = 0

    # -- set-up --

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QUILL_", "QT_"))}
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(
            HOME=self.home,
            XDG_CONFIG_HOME=self.config,
            XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
            XDG_RUNTIME_DIR=self.runtime,
            QT_QPA_PLATFORM="offscreen",
            QUILL_HEADLESS="1",
            # Key files with the smallest accepted iteration count keep the run quick.
            QUILL_PLUGIN_KDF_ITERATIONS="100000",
        )
        return env

    def prepare_install(self):
        exe = os.path.join(self.install, "quill-plugin-host")
        shutil.copy2(self.args.exe, exe)
        shutil.copy2(self.args.plugin, os.path.join(self.install, "libnpQuillPlugin.so"))
        shutil.copytree(self.args.ssl_dir, os.path.join(self.install, "ssl"))
        self.ca = os.path.join(self.install, "ssl", "ca.pem")
        self.http_port = free_port()
        self.https_port = free_port()
        while self.https_port == self.http_port:
            self.https_port = free_port()
        with open(os.path.join(self.install, "quill-plugin-host.ini"), "w") as f:
            f.write(
                "[Server]\n"
                "Domains=127.0.0.1\n"
                "ProxyMonitor=0\n"
                f"[Server_HTTP]\nPort={self.http_port}\n"
                f"[Server_HTTPS]\nPort={self.https_port}\n"
                f"[Log]\nFileName={self.host_log}\n"
            )
        return exe

    def trust_ca(self):
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        proc = subprocess.run(
            [self.args.trust_tool, "--ca", self.ca, "--nssdb", nssdb],
            env=self.env(),
            capture_output=True,
            text=True,
            timeout=self.deadline.left(30),
        )
        if proc.returncode != 0:
            raise Failure(f"trusting the development CA failed:\n{proc.stdout}{proc.stderr}")

    def start_host(self, exe):
        out = open(os.path.join(self.tmp, "host.out"), "wb")
        self.host = subprocess.Popen(
            [exe], cwd=self.tmp, env=self.env(), stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.STDOUT, preexec_fn=_die_with_parent,
        )
        out.close()

    def start_browser(self):
        chromium = self.args.chromium
        # Our ends: we write commands into to_browser_w and read from from_browser_r.
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # The browser's ends move above fd 9, so that the shell's moves to 3 and 4 below
        # cannot overwrite or close one another.
        to_browser_r = _above_nine(to_browser_r)
        from_browser_w = _above_nine(from_browser_w)
        flags = [
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-default-browser-check", "--disable-dev-shm-usage",
            f"--user-data-dir={self.profile}", "--remote-debugging-pipe", "about:blank",
        ]
        # The pipe ends must be the browser's fds 3 and 4.
        script = f'exec "$0" "$@" 3<&{to_browser_r} 4>&{from_browser_w} {to_browser_r}<&- {from_browser_w}>&-'
        out = open(os.path.join(self.tmp, "chromium.out"), "wb")
        self.browser = subprocess.Popen(
            ["bash", "-c", script, chromium, *flags], env=self.env(), stdin=subprocess.DEVNULL,
            stdout=out, stderr=subprocess.STDOUT, pass_fds=(to_browser_r, from_browser_w),
            preexec_fn=_die_with_parent,
        )
        out.close()
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.devtools = DevTools(to_browser_w, from_browser_r)
        version = self.devtools.call("Browser.getVersion", timeout=self.deadline.left(30))
        print(f"[e2e] browser: {version.get('product')}", flush=True)

    def wait_for_host(self):
        """Both servers answer GET / (HTTPS checked against the development CA)."""
        context = ssl.create_default_context(cafile=self.ca)
        urls = [f"http://127.0.0.1:{self.http_port}/", f"https://127.0.0.1:{self.https_port}/"]
        end = time.monotonic() + self.deadline.left(30)
        waiting = list(urls)
        last_error = None
        while waiting and time.monotonic() < end:
            if self.host.poll() is not None:
                raise Failure(f"the host ended at start with code {self.host.returncode}")
            url = waiting[0]
            try:
                with urllib.request.urlopen(url, timeout=3, context=context if url.startswith("https") else None) as r:
                    if r.status == 200:
                        waiting.pop(0)
                        continue
            except (OSError, ssl.SSLError) as e:
                last_error = e
            time.sleep(0.2)
        if waiting:
            raise Failure(f"the host's servers did not answer in time ({waiting[0]}: {last_error})")

    # -- checks --

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"[e2e]   ok   {name}", flush=True)
        else:
            self.failures.append(f"{name}: {detail}")
            print(f"[e2e]   FAIL {name}: {detail}", flush=True)
        return condition

    def page_url(self, origin_host, **params):
        query = urllib.parse.urlencode(
            dict(host="127.0.0.1", httpsPort=self.https_port, httpPort=self.http_port, timeout=20, auto=1, **params)
        )
        return f"http://{origin_host}:{self.server.server_address[1]}/index.html?{query}"

    def containers(self):
        folder = os.path.join(self.config, "Quill", "containers")
        return sorted(n for n in os.listdir(folder) if n.endswith(".json")) if os.path.isdir(folder) else []

    def host_log_text(self):
        try:
            with open(self.host_log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def verify_with_openssl(self, case, signature_b64, data, cert_pem):
        """openssl cms -verify with the container's certificate as the only trust anchor; the same
        signature over changed data must fail, or the check would prove nothing."""
        work = os.path.join(self.tmp, f"cms-{case}")
        os.makedirs(work, exist_ok=True)
        paths = {name: os.path.join(work, name) for name in ("sig.der", "data.txt", "other.txt", "cert.pem", "signer.pem")}
        with open(paths["sig.der"], "wb") as f:
            f.write(base64.b64decode(signature_b64, validate=True))
        with open(paths["data.txt"], "wb") as f:
            f.write(data.encode("utf-8"))
        with open(paths["other.txt"], "wb") as f:
            f.write(data.encode("utf-8") + b"!")
        with open(paths["cert.pem"], "w") as f:
            f.write(cert_pem)

        def verify(content):
            return subprocess.run(
                ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", paths["sig.der"],
                 "-content", content, "-CAfile", paths["cert.pem"], "-purpose", "any",
                 "-signer", paths["signer.pem"], "-out", os.devnull],
                capture_output=True, text=True, timeout=self.deadline.left(20),
            )

        good = verify(paths["data.txt"])
        self.check(f"{case}: openssl cms -verify accepts the signature", good.returncode == 0, good.stderr.strip())
        if good.returncode == 0:
            fingerprint = lambda p: subprocess.run(  # noqa: E731
                ["openssl", "x509", "-in", p, "-noout", "-fingerprint", "-sha256"],
                capture_output=True, text=True, timeout=10).stdout.strip()
            self.check(f"{case}: the signer is the container's certificate",
                       fingerprint(paths["signer.pem"]) == fingerprint(paths["cert.pem"]) != "",
                       "signer certificate differs")
        bad = verify(paths["other.txt"])
        self.check(f"{case}: openssl cms -verify refuses other data", bad.returncode != 0, "changed data verified")

    def run_trusted(self, case, scheme, algorithm):
        """Every step from the trusted origin over one scheme; the HTTPS case then also sends a
        request that needs a pre-flight."""
        other = "http" if scheme == "https" else "https"
        url = self.page_url("127.0.0.1", algorithm=algorithm, **{other: 0})
        print(f"[e2e] case {case}: {url}", flush=True)
        page = Page(self.devtools, url, self.deadline)
        try:
            results = page.wait_for_results(60)
            expected_host = f"{scheme}://127.0.0.1:{self.https_port if scheme == 'https' else self.http_port}/"
            ok = self.check(f"{case}: the page ran every step", results.get("status") == "done",
                            f"{results.get('error')} / attempts {results.get('attempts')}")
            self.check(f"{case}: the host was found at {expected_host}", results.get("host") == expected_host,
                       str(results.get("host")))
            steps = {s["step"]: s for s in results.get("steps", [])}
            expected_steps = ["listContainers", "createContainer", "sign", "verify", "deleteContainer"]
            self.check(f"{case}: every command came back with HTTP 200 and ok",
                       [s for s in expected_steps if steps.get(s, {}).get("httpStatus") == 200
                        and steps[s].get("reply", {}).get("ok") is True] == expected_steps,
                       json.dumps(results.get("steps"))[:2000])
            self.check(f"{case}: the container has the asked algorithm", results.get("algorithm") == algorithm,
                       str(results.get("algorithm")))
            self.check(f"{case}: the plug-in verified its signature", results.get("valid") is True, str(results.get("valid")))
            self.check(f"{case}: the container was deleted again", results.get("deleted") is True and not self.containers(),
                       f"deleted={results.get('deleted')} files={self.containers()}")
            if not ok:
                print("\n".join(page.console_lines()[-20:]), flush=True)
                return
            data = page.evaluate("document.getElementById('text').value")
            signed = steps["sign"]["reply"]["result"]
            self.check(f"{case}: the reply's signature is the one the page kept",
                       signed["signature"] == results.get("signature"), "")
            self.verify_with_openssl(case, results["signature"], data, signed["certificate"]["pem"])
            if scheme == "https":
                self.run_preflight(case, page, expect_readable=True)
        finally:
            page.close()

    # A request the browser must pre-flight: a JSON body type and the x-compress header. The
    # promise gives the HTTP status and the reply's text, or the name of the error.
    PREFLIGHT = """(async () => {
        try {
          const r = await fetch(%s, {method: 'POST', mode: 'cors', credentials: 'omit', cache: 'no-store',
            headers: {'Content-Type': 'application/json', 'X-Compress': '0'},
            body: JSON.stringify({cmd: 'about', id: 7})});
          return JSON.stringify({status: r.status, text: await r.text()});
        } catch (e) { return JSON.stringify({error: e.name + ': ' + e.message}); }
      })()"""

    def run_preflight(self, case, page, expect_readable):
        url = f"https://127.0.0.1:{self.https_port}/"
        before = self.host_log_text().count("Method=OPTIONS")
        outcome = json.loads(page.evaluate(self.PREFLIGHT % json.dumps(url), timeout=30))
        options_seen = self.host_log_text().count("Method=OPTIONS") > before
        self.check(f"{case}: the browser sent a pre-flight (OPTIONS) to the host", options_seen, "no OPTIONS in the host log")
        if expect_readable:
            try:
                reply = json.loads(outcome.get("text") or "null")
            except ValueError:
                reply = None
            self.check(f"{case}: the pre-flighted command came back readable",
                       outcome.get("status") == 200 and reply and reply.get("ok") is True and reply.get("id") == 7,
                       json.dumps(outcome)[:500])
        else:
            self.check(f"{case}: the pre-flighted command gave the page nothing to read",
                       "status" not in outcome and outcome.get("error", "").startswith("TypeError"), json.dumps(outcome)[:500])

    def run_untrusted(self, case):
        url = self.page_url(UNTRUSTED_HOST)
        print(f"[e2e] case {case}: {url}", flush=True)
        refused_before = self.host_log_text().count("Reply: Status = 403")
        files_before = self.containers()
        page = Page(self.devtools, url, self.deadline)
        try:
            results = page.wait_for_results(60)
            self.check(f"{case}: the page reports failure", results.get("status") == "error", str(results.get("status")))
            attempts = results.get("attempts", [])
            self.check(f"{case}: both servers were tried and neither gave a readable reply",
                       len(attempts) == 2 and all(a.get("ok") is False and "httpStatus" not in a
                                                  and "could not reach" in a.get("error", "") for a in attempts),
                       json.dumps(attempts)[:1000])
            self.check(f"{case}: no command step ran", not results.get("steps") and not results.get("host"),
                       json.dumps(results.get("steps"))[:500])
            refused = self.host_log_text().count("Reply: Status = 403") - refused_before
            self.check(f"{case}: the host refused both requests with 403", refused >= 2, f"{refused} refusals logged")
            self.check(f"{case}: no container was made", self.containers() == files_before, str(self.containers()))
            self.run_preflight(case, page, expect_readable=False)
        finally:
            page.close()

    def main(self):
        exe = self.prepare_install()
        self.trust_ca()
        # Both children start before any thread of this script exists (see _die_with_parent).
        self.start_host(exe)
        self.start_browser()
        self.server = start_page_server(self.args.page_dir)
        self.wait_for_host()
        print(f"[e2e] host on http {self.http_port} / https {self.https_port}, page server on "
              f"{self.server.server_address[1]}", flush=True)

        cases = [
            ("https-ec", "https", "EC-P256"),
            ("http-rsa", "http", "RSA-2048"),
        ]
        for case, scheme, algorithm in cases:
            self.run_trusted(case, scheme, algorithm)
        self.run_untrusted("untrusted-origin")

    def cleanup(self):
        if self.devtools:
            try:
                self.devtools.call("Browser.close", timeout=5)
            except Failure:
                pass
            self.devtools.close()
        stop_process(self.browser, "Chromium")
        code = stop_process(self.host, "the host", grace=10)
        if code not in (None, 0):
            self.failures.append(f"the host ended with code {code}")
        if self.server:
            self.server.shutdown()
            self.server.server_close()


def main():
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--exe", required=True, help="the quill-plugin-host executable")
    parser.add_argument("--plugin", required=True, help="the reference plug-in libnpQuillPlugin.so")
    parser.add_argument("--ssl-dir", required=True, help="the build's ssl/ folder (key store and ca.pem)")
    parser.add_argument("--page-dir", default=os.path.join(repo, "examples", "bank-page"))
    parser.add_argument("--trust-tool", default=os.path.join(repo, "tools", "trust-local-ca.sh"))
    parser.add_argument("--chromium", default=None, help="the Chromium binary")
    parser.add_argument("--timeout", type=float, default=float(os.environ.get("QUILL_E2E_TIMEOUT", 120)),
                        help="total seconds for the run")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()

    if args.chromium is None:
        for candidate in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
            if candidate and os.access(candidate, os.X_OK):
                args.chromium = candidate
                break
    if not args.chromium:
        print("[e2e] FAIL: Chromium is not installed (scripts/deps.sh installs it)", flush=True)
        return 1
    for tool in ("openssl", "certutil", "bash"):
        if not shutil.which(tool):
            print(f"[e2e] FAIL: {tool} is not installed (scripts/deps.sh installs it)", flush=True)
            return 1

    # An interrupted run (ctest's time-out, Ctrl+C) still ends its processes.
    def interrupted(signum, frame):
        raise Failure(f"interrupted by signal {signum}")

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGALRM, interrupted)
    signal.alarm(int(args.timeout) + 20)  # last resort should a wait hang beyond its own bound

    run = Run(args)
    try:
        run.main()
    except Exception as e:  # noqa: BLE001 - everything ends in the report
        run.failures.append(f"{type(e).__name__}: {e}")
        print(f"[e2e] FAIL: {type(e).__name__}: {e}", flush=True)
    finally:
        signal.alarm(0)
        run.cleanup()
        if run.failures:
            print("[e2e] ---- host log (tail) ----\n" + tail(run.host_log), flush=True)
            print("[e2e] ---- host output (tail) ----\n" + tail(os.path.join(run.tmp, "host.out"), 30), flush=True)
            print("[e2e] ---- Chromium output (tail) ----\n" + tail(os.path.join(run.tmp, "chromium.out"), 30), flush=True)
        if args.keep:
            print(f"[e2e] kept {run.tmp}", flush=True)
        else:
            shutil.rmtree(run.tmp, ignore_errors=True)
    print(f"{run.passed} passed, {len(run.failures)} failed", flush=True)
    for failure in run.failures:
        print(f"[e2e]   {failure}", flush=True)
    return 0 if not run.failures else 1


if __name__ == "__main__":
    sys.exit(main())
