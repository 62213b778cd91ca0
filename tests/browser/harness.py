"""What the browser tests stand on: a throwaway PostgreSQL cluster
(scripts/pg-cluster), the site binary in a scratch folder, headless Chromium
driven through WebDriver, and a listener that records every request a page
sends it."""

import base64
import http.server
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, UnexpectedAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

PG_BINDIR = os.environ.get("PG_BINDIR", "/usr/lib/postgresql/15/bin")
SITE = "http://127.0.0.1:8080"


class Janitor:
    """Removes what the run left should it die before its own clean-up (a
    CTest timeout, a kill): a process in its own session that waits for the
    end of a pipe from this one, then kills the processes and removes the
    clusters and folders listed in a state file. The run's own clean-up
    empties the list first."""

    WATCH = r"""
import json, os, signal, subprocess, shutil, sys, time
sys.stdin.read()
try:
    with open(sys.argv[1]) as f:
        state = json.load(f)
except (OSError, ValueError):
    state = {}
for pid in state.get("kill", []):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
time.sleep(0.5)  # for the killed to let go of their folders
for script, folder in state.get("clusters", []):
    subprocess.run([script, "remove", folder], capture_output=True)
for folder in state.get("folders", []) + [os.path.dirname(sys.argv[1])]:
    shutil.rmtree(folder, ignore_errors=True)
"""

    def __init__(self):
        self.state = {"kill": [], "clusters": [], "folders": []}
        self.path = os.path.join(tempfile.mkdtemp(prefix="browser-janitor-"), "state.json")
        self._save()
        self.proc = subprocess.Popen([sys.executable, "-c", self.WATCH, self.path], stdin=subprocess.PIPE,
                                     start_new_session=True)

    def _save(self):
        with open(self.path + ".new", "w") as f:
            json.dump(self.state, f)
        os.replace(self.path + ".new", self.path)

    def add(self, kind, item):
        self.state[kind].append(item)
        self._save()

    def done(self):
        """The run cleaned up after itself: nothing is left to do."""
        self.state = {"kill": [], "clusters": [], "folders": []}
        self._save()
        self.proc.stdin.close()
        self.proc.wait()


JANITOR = None


def _janitor(kind, item):
    if JANITOR is not None:
        JANITOR.add(kind, item)


def _children(pid):
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def _without_pg_variables():
    return {k: v for k, v in os.environ.items() if not k.startswith("PG") or k == "PG_BINDIR"}


def _listens(port, host="127.0.0.1"):
    with socket.socket() as s:
        return s.connect_ex((host, port)) == 0


class Cluster:
    """A PostgreSQL 15 cluster on localhost:5432 with the role, database and
    table the site reads; removed by remove()."""

    def __init__(self, source_dir):
        self.script = os.path.join(source_dir, "scripts", "pg-cluster")
        self.dir = tempfile.mkdtemp(prefix="browser-pg-")
        _janitor("clusters", [self.script, self.dir])
        self.password = secrets.token_hex(16)
        made = subprocess.run([self.script, "create", self.dir, "-"], input=self.password + "\n",
                              capture_output=True, text=True, check=False)
        if made.returncode != 0:
            self.remove()
            raise RuntimeError("scripts/pg-cluster create failed: " + made.stderr.strip())

    def sql(self, text):
        """Runs SQL as the superuser over the cluster's unix socket."""
        cmd = [os.path.join(PG_BINDIR, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
               "-h", self.dir, "-p", "5432", "-U", "postgres", "-d", "talmeraweb"]
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        ran = subprocess.run(cmd, input=text, capture_output=True, text=True, check=False,
                             env=_without_pg_variables())
        if ran.returncode != 0:
            raise RuntimeError("psql failed: " + ran.stderr.strip())

    def remove(self):
        subprocess.run([self.script, "remove", self.dir], capture_output=True, check=False)


def text_literal(value):
    """A SQL expression for a text, its bytes in hexadecimal: nothing of the
    value passes through psql's or the SQL lexer's hands."""
    return "convert_from('\\x%s'::bytea, 'UTF8')" % value.encode("utf-8").hex()


class Site:
    """The real site binary with the shipped templates, on 127.0.0.1:8080."""

    def __init__(self, binary, source_dir, password):
        if _listens(8080):
            raise RuntimeError("port 8080 on 127.0.0.1 is taken (run inside 'unshare -n')")
        self.dir = tempfile.mkdtemp(prefix="browser-site-")
        _janitor("folders", self.dir)
        for folder in ("tpl", "data"):
            shutil.copytree(os.path.join(source_dir, "web", folder), os.path.join(self.dir, "web", folder))
        env = _without_pg_variables()
        env.update(PGPASSWORD=password, TZ="UTC")
        self.out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.err = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, env=env, stdout=self.out, stderr=self.err)
        _janitor("kill", self.proc.pid)
        for _ in range(1000):
            if _listens(8080):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("the site did not start listening on 127.0.0.1:8080: " + self.errors())

    def errors(self):
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Listener:
    """An HTTP server on a free loopback port that answers 204 to anything
    and records what was asked: a payload that ran could call it."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def _hit(self):
                hits.append(self.command + " " + self.path)
                self.send_response(204)
                self.end_headers()

            do_GET = do_POST = do_HEAD = do_PUT = do_OPTIONS = _hit

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class View:
    """What a page load left behind: the document's status, console errors,
    requests the page made after the document, those that failed, dialogs."""

    def __init__(self):
        self.status = None
        self.protocol = None
        self.urls = []
        self.console_errors = []
        self.subrequests = []
        self.failed = []
        self.dialogs = []


# Run in every document before its own scripts: a dialog would stop the page
# (and one opened on focus opens again each time it is closed), so the
# dialog functions only leave the marker.
NO_DIALOGS = """
for (const name of ['alert', 'confirm', 'prompt', 'print'])
  window[name] = function (text) { window.__pwned = name + ': ' + text; };
"""


class Browser:
    """One headless Chromium for the whole run, driven by chromedriver; both
    are Debian's, found on PATH or named by WEB_CHROMIUM / WEB_CHROMEDRIVER.
    extra_args: more Chromium switches (the deployment test's certificate)."""

    def __init__(self, log_dir, extra_args=()):
        chromium = os.environ.get("WEB_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
        driver = os.environ.get("WEB_CHROMEDRIVER") or shutil.which("chromedriver")
        if not chromium or not driver:
            raise RuntimeError("chromium and chromedriver are needed (scripts/setup test installs them)")
        self.profile = tempfile.mkdtemp(prefix="browser-profile-")
        _janitor("folders", self.profile)
        opts = Options()
        opts.binary_location = chromium
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--user-data-dir=" + self.profile, *extra_args):
            opts.add_argument(arg)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        opts.add_experimental_option("perfLoggingPrefs", {"enableNetwork": True, "enablePage": False})
        # Dialogs stay open until looked at, so that none goes unseen.
        opts.set_capability("unhandledPromptBehavior", "ignore")
        os.makedirs(log_dir, exist_ok=True)
        service = Service(driver, log_path=os.path.join(log_dir, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=opts)
        _janitor("kill", service.process.pid)
        for pid in _children(service.process.pid):
            _janitor("kill", pid)  # Chromium outlives a killed chromedriver
        self.driver.set_script_timeout(60)
        self.driver.set_page_load_timeout(60)
        self.cdp("Page.enable")
        self.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": NO_DIALOGS})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def cdp(self, method, params=None):
        return self.driver.execute_cdp_cmd(method, params or {})

    def emulate(self, width, scheme):
        """A viewport `width` CSS pixels wide (a phone's below 600) and
        prefers-color-scheme as `scheme`; both hold for later loads."""
        phone = width < 600
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": 800 if phone else 900, "deviceScaleFactor": 1, "mobile": phone})
        self.cdp("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})

    def _dialogs(self):
        """Dialogs that opened all the same (a document the script above
        did not reach): closed, and their text returned. One that keeps
        opening again ends the page."""
        seen = []
        while True:
            try:
                alert = self.driver.switch_to.alert
                seen.append(alert.text)
                alert.dismiss()
            except NoAlertPresentException:
                return seen
            if len(seen) >= 3:
                for _ in range(20):
                    try:
                        self.driver.get("about:blank")
                        return seen
                    except UnexpectedAlertPresentException:
                        try:
                            self.driver.switch_to.alert.dismiss()
                        except NoAlertPresentException:
                            pass
                return seen

    def _logs(self, kind):
        try:
            return self.driver.get_log(kind)
        except UnexpectedAlertPresentException:
            self._dialogs()
            return self.driver.get_log(kind)

    def load(self, url):
        """Loads url and reports what the load did."""
        self._logs("browser")
        self._logs("performance")
        view = View()
        try:
            self.driver.get(url)
        except UnexpectedAlertPresentException:
            pass
        view.dialogs = self._dialogs()
        view.console_errors = [e["message"] for e in self._logs("browser") if e["level"] == "SEVERE"]
        urls = {}
        for entry in self._logs("performance"):
            event = json.loads(entry["message"])["message"]
            method, p = event.get("method"), event.get("params", {})
            if method == "Network.requestWillBeSent":
                urls[p["requestId"]] = p["request"]["url"]
                view.urls.append(p["request"]["url"])
                if p.get("type") != "Document":
                    view.subrequests.append(p["request"]["url"])
            elif method == "Network.responseReceived":
                if p.get("type") == "Document" and view.status is None:
                    view.status = p["response"]["status"]
                    view.protocol = p["response"].get("protocol")
                elif p["response"]["status"] >= 400:
                    view.failed.append("%s: %d" % (p["response"]["url"], p["response"]["status"]))
            elif method == "Network.loadingFailed" and p.get("type") != "Document":
                view.failed.append("%s: %s" % (urls.get(p["requestId"], "?"), p.get("errorText")))
        return view

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def inject(self, source):
        """Runs source as a classic script of the page (global declarations
        stay global, unlike execute_script's function body)."""
        got = self.cdp("Runtime.evaluate", {"expression": source, "returnByValue": False})
        if "exceptionDetails" in got:
            raise RuntimeError("script failed: %s" % got["exceptionDetails"].get("text"))

    def screenshot(self, path):
        """The whole page, beyond the viewport, as a PNG file."""
        size = self.cdp("Page.getLayoutMetrics")["cssContentSize"]
        shot = self.cdp("Page.captureScreenshot",
                        {"format": "png", "captureBeyondViewport": True,
                         "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
