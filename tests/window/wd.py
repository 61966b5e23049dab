"""A tiny WebDriver client for WebKitWebDriver driving the real lumivane window, and the result
lines every window suite prints."""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Driver:
    def __init__(self, binary, timeout=60):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.timeout = timeout
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.time() + 15
        while True:
            try:
                self._req("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    raise RuntimeError("WebKitWebDriver did not come up")
                time.sleep(0.05)
        self.session_started = time.time()
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "Lumivane",
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.sid = self._req("POST", "/session", caps)["sessionId"]

    def _req(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}")

    def cmd(self, method, path, body=None):
        return self._req(method, f"/session/{self.sid}{path}", body)

    def get(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def run(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        """`script` is the body of an async function; its resolved value comes back."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async () => {" + script + "})()"
                   ".then(done, e => done({error: String(e)}));")
        return self.cmd("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def ipc(self, name, body="{}", content_type="application/json"):
        """One call as the page's bridge makes it: POST ipc://localhost/<encoded name>. `body` is the
        request text, or a value sent as its JSON; the answer is {status, body}, the body parsed when
        it is JSON."""
        if not isinstance(body, str):
            body = json.dumps(body, ensure_ascii=False)
        return self.run_async(
            "const r = await fetch('ipc://localhost/' + encodeURIComponent(arguments[0]),"
            " {method: 'POST', headers: {'Content-Type': arguments[2]}, body: arguments[1]});"
            "const t = await r.text(); let v = t; try { v = JSON.parse(t); } catch (e) {}"
            "return {status: r.status, body: v};", name, body, content_type)

    def call(self, name, args=None):
        """One command through the bridge that must succeed: its answer's body, else an error."""
        r = self.ipc(name, args if args is not None else {})
        if r.get("status") != 200:
            raise RuntimeError(f"{name}: {r}")
        return r["body"]

    def app_pid(self):
        """The lumivane process the driver started (a child of the driver)."""
        for tid in os.listdir(f"/proc/{self.proc.pid}/task"):
            with open(f"/proc/{self.proc.pid}/task/{tid}/children") as f:
                for pid in f.read().split():
                    with open(f"/proc/{pid}/comm") as c:
                        if c.read().strip() == "lumivane":
                            return int(pid)
        return None

    def quit(self):
        try:
            self.cmd("DELETE", "")
        except Exception:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)


def process_start_epoch(pid):
    """Wall-clock start time of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    started_after_boot = int(fields[19]) / os.sysconf("SC_CLK_TCK")
    # /proc/uptime has centiseconds; the boot time in /proc/stat only whole seconds.
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return time.time() - (uptime - started_after_boot)


def running(pid):
    """False once the process is gone or a zombie; it can go between any two looks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


failures = []


def check(name, cond, detail=""):
    """Prints one result line; a failed check is counted for `finish`."""
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else f": {str(detail)[:2000]}"), flush=True)
    if not cond:
        failures.append(name)
    return cond


def finish():
    print(f"{len(failures)} failure(s)")
    sys.exit(1 if failures else 0)


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C WebDriver element reference key


def xpath(d, expr):
    return d.cmd("POST", "/element", {"using": "xpath", "value": expr})[ELEMENT]


def click_el(d, el):
    d.cmd("POST", f"/element/{el}/click", {})


_PRESENT = ("return !!document.evaluate(arguments[0], document, null,"
            " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue")


def menu(d, top, tile=None):
    """Opens the display's side menu, picks the top entry `top` and, in its list, the tile `tile`.

    A panel still fading out, or a press that an overlay on its way out took, opens nothing: the
    button is pressed again until the entry is there."""
    entry = f"//*[contains(@class,'fab-top-item')][normalize-space()='{top}']"
    for _ in range(3):
        if not d.run("return !!document.querySelector('.fab-panel:not(.fab-panel-leave-active)')"):
            click_el(d, xpath(d, "//*[contains(@class,'fab-button')]"))
        if wait_for(d, _PRESENT, 5, entry):
            break
    click_el(d, xpath(d, entry))
    if tile:
        entry = f"//*[contains(@class,'fab-tile')][.//*[normalize-space()='{tile}']]"
        wait_for(d, _PRESENT, 5, entry)
        click_el(d, xpath(d, entry))
    wait_for(d, "return !document.querySelector('.fab-panel')", 3)


def xdotool(*args):
    """XTEST input under the same display: the pointer and keys as a person's would be."""
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True).stdout


def window_origin(pid):
    """The screen position of the app's largest mapped window (no window manager: no frame)."""
    best = None
    for wid in xdotool("search", "--onlyvisible", "--pid", pid).split():
        geo = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", wid).split())
        area = int(geo["WIDTH"]) * int(geo["HEIGHT"])
        if best is None or area > best[0]:
            best = (area, int(geo["X"]), int(geo["Y"]))
    return (best[1], best[2]) if best else (0, 0)


def wait_for(d, script, timeout=20.0, *args):
    """Polls `script` (a sync script body) until it returns something truthy; returns that value."""
    deadline = time.time() + timeout
    value = None
    while time.time() < deadline:
        value = d.run(script, *args)
        if value:
            return value
        time.sleep(0.05)
    return value
