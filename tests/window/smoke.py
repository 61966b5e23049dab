"""Real-window smoke run: lumivane under Xvfb, driven through WebKitWebDriver.

usage: smoke.py <lumivane binary> <artefact dir>   (run inside xvfb-run with a fresh XDG_DATA_HOME)
"""
import base64
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(__file__))
from wd import Driver, running  # noqa: E402

binary, artefacts = sys.argv[1], sys.argv[2]
os.makedirs(artefacts, exist_ok=True)
data_home = os.environ["XDG_DATA_HOME"]
sitepack = os.path.join(data_home, "com.wepo.lmv", "sitepack")
os.makedirs(sitepack, exist_ok=True)
inside = os.path.join(sitepack, "probe file.bin")
with open(inside, "wb") as f:
    f.write(bytes(range(256)) * 4)
# Several of the asset stream's pieces, and not a whole number of them.
model = os.path.join(sitepack, "model.glb")
model_bytes = bytes((i * 7919 + (i >> 13)) & 0xFF for i in range(3 * 1048576 + 4567))
with open(model, "wb") as f:
    f.write(model_bytes)
outside_dir = tempfile.mkdtemp()
outside = os.path.join(outside_dir, "secret.txt")
with open(outside, "w") as f:
    f.write("not for the page")
# A link inside the scope that points out of it must not leak the target.
os.symlink(outside, os.path.join(sitepack, "link.txt"))
clip = os.path.join(sitepack, "probe clip.mp4")
with open(clip, "wb") as f:
    f.write(bytes(range(256)) * 64)
native_log = os.path.join(data_home, "com.wepo.lmv", "logs", "lmv-native.log")
app_log = os.path.join(data_home, "com.wepo.lmv", "app.log")

failures = []


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


def read_answer(s, head_only=False):
    """One answer off a connection the client keeps open: headers, then Content-Length bytes
    (none for a HEAD request)."""
    raw = b""
    while b"\r\n\r\n" not in raw:
        chunk = s.recv(65536)
        if not chunk:
            break
        raw += chunk
    head, _, body = raw.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    want = int(m.group(1)) if m and not head_only else 0
    while m and len(body) < want:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.decode("latin-1")


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else f": {detail}"))
    if not cond:
        failures.append(name)


def asset_url(path):
    return "asset://localhost/" + "/".join(quote(c, safe="") for c in path.lstrip("/").split("/"))


# A setup that cannot create the data directory ends the start with its error.
blocker = os.path.join(outside_dir, "not-a-directory")
open(blocker, "w").close()
bad = subprocess.run([binary], env=dict(os.environ, XDG_DATA_HOME=blocker), capture_output=True, text=True,
                     timeout=30)
check("failed setup ends the start", bad.returncode != 0 and "Failed to setup app: " in bad.stderr,
      (bad.returncode, bad.stderr[-300:]))

d = Driver(binary)
try:
    d.get("app://localhost/index.html")
    deadline = time.time() + 20
    while d.run("return document.readyState") != "complete" and time.time() < deadline:
        time.sleep(0.1)

    # The window: its title and size as the X server sees them.
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    line = next((l for l in tree.splitlines() if '"Lumivane APP0-indev"' in l), "")
    check("window title", bool(line), tree[-2000:])
    check("window size 850x1200", " 850x1200+" in line, line)
    props = subprocess.run(["xprop", "-name", "Lumivane APP0-indev", "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                           capture_output=True, text=True).stdout
    check("minimum size 800x900", "minimum size: 800 by 900" in props, props[:600])
    check("window icon 32x32", "Icon (32 x 32)" in props, props[:300])
    rect = d.cmd("GET", "/window/rect")
    check("WebDriver window rect", rect["width"] == 850 and rect["height"] == 1200, rect)

    href = d.run("return location.href")
    check("page from app:", href.startswith("app://localhost/index.html"), href)
    check("app element", d.run("return !!document.getElementById('app')"))
    # The script bundle came through the policy and the content type: the application mounted.
    mounted = d.run("const a = document.getElementById('app'); return a ? a.childElementCount : -1")
    if d.run("return !!document.querySelector('script[src]')"):  # not with the bare fallback page
        check("UI script ran", mounted > 0, mounted)
    check("bridge marker", d.run("return window.__LMV__ && window.__LMV__.shell === true") is True)

    r = d.run_async("const r = await fetch('/index.html');"
                    "return {status: r.status, csp: r.headers.get('Content-Security-Policy'),"
                    " type: r.headers.get('Content-Type')};")
    csp = r.get("csp") or ""
    check("policy header on HTML", csp.startswith("default-src 'self' ipc: http://ipc.localhost;")
          and "script-src 'self' 'sha256-" in csp, r)
    check("HTML content type", (r.get("type") or "").startswith("text/html"), r)
    r = d.run_async("const r = await fetch('/no/such/page.js'); return {status: r.status,"
                    " html: (await r.text()).includes('id=\"app\"')};")
    check("unknown path falls back to index.html", r == {"status": 200, "html": True}, r)

    r = d.run_async("""
        let violated = false;
        document.addEventListener('securitypolicyviolation', () => { violated = true; });
        window.__inline_ran = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inline_ran = true;';
        document.body.appendChild(s);
        await new Promise(res => setTimeout(res, 200));
        const div = document.createElement('div');
        div.setAttribute('style', 'width: 7px');
        document.body.appendChild(div);
        return {ran: window.__inline_ran, violated, styled: getComputedStyle(div).width};""")
    check("inline script refused", r.get("ran") is False and r.get("violated") is True, r)
    check("inline style accepted", r.get("styled") == "7px", r)

    r = d.run_async("const r = await fetch('ipc://localhost/get_app_version', {method: 'POST', body: '{}'});"
                    "return {status: r.status, body: await r.text()};")
    check("ipc round trip", r == {"status": 200, "body": '"5.3.10"'}, r)
    r = d.run_async("const r = await fetch('ipc://localhost/' + encodeURIComponent('no_such_cmd'),"
                    " {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});"
                    "return {status: r.status, body: await r.json()};")
    check("ipc unknown command", r == {"status": 400, "body": "Command no_such_cmd not found"}, r)
    r = d.run_async("""
        await fetch('ipc://localhost/set_fullscreen', {method: 'POST', body: '{"fullscreen":false}'});
        const a = await (await fetch('ipc://localhost/is_fullscreen', {method: 'POST', body: '{}'})).text();
        await fetch('ipc://localhost/set_fullscreen', {method: 'POST', body: '{"fullscreen":true}'});
        const b = await (await fetch('ipc://localhost/is_fullscreen', {method: 'POST', body: '{}'})).text();
        return [a, b];""")
    check("set_fullscreen / is_fullscreen", r == ["false", "true"], r)

    r = d.run_async("const r = await fetch('ipc://localhost/init_app', {method: 'POST', body: '{}'});"
                    "return {status: r.status, body: await r.text()};")
    check("ipc task command", r == {"status": 200, "body": "null"}, r)
    check("init_app made the sitepack folders", os.path.isdir(os.path.join(sitepack, ".UI")))
    r = d.run_async("const r = await fetch('ipc://localhost/set_fullscreen', {method: 'POST',"
                    " headers: {'Content-Type': 'application/octet-stream'}, body: new Uint8Array([1, 2, 3])});"
                    "return {status: r.status, body: await r.json()};")
    check("raw bytes to a JSON command refused", r.get("status") == 400 and isinstance(r.get("body"), str), r)

    url = asset_url(inside)
    r = d.run_async("const r = await fetch(arguments[0]); const b = new Uint8Array(await r.arrayBuffer());"
                    "return {status: r.status, len: b.length, cors: r.headers.get('Access-Control-Allow-Origin'),"
                    " ranges: r.headers.get('Accept-Ranges')};", url)
    check("asset inside the scope", r == {"status": 200, "len": 1024, "cors": "*", "ranges": "bytes"}, r)
    r = d.run_async("const r = await fetch(arguments[0], {headers: {Range: 'bytes=10-19'}});"
                    "const b = Array.from(new Uint8Array(await r.arrayBuffer()));"
                    "return {status: r.status, range: r.headers.get('Content-Range'), bytes: b};", url)
    check("asset Range request", r == {"status": 206, "range": "bytes 10-19/1024", "bytes": list(range(10, 20))}, r)
    # A file of several pieces: the whole body, a range across a piece's edge, the last bytes,
    # and a range past the end.
    r = d.run_async("const r = await fetch(arguments[0]); const b = await r.arrayBuffer();"
                    "const h = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)));"
                    "return {status: r.status, len: b.byteLength, sha: h.map(x => x.toString(16).padStart(2, '0')).join('')};",
                    asset_url(model))
    check("asset of several pieces whole", r == {"status": 200, "len": len(model_bytes),
                                                 "sha": hashlib.sha256(model_bytes).hexdigest()}, r)
    ranges = d.run_async("""
        const out = [];
        for (const range of arguments[1]) {
          const r = await fetch(arguments[0], {headers: {Range: range}});
          out.push({status: r.status, range: r.headers.get('Content-Range'),
                    bytes: Array.from(new Uint8Array(await r.arrayBuffer()))});
        }
        return out;""", asset_url(model), ["bytes=1048570-1048585", "bytes=-5", "bytes=99999999-"])
    size = len(model_bytes)
    check("asset ranges across a piece, at the end, past the end", ranges == [
        {"status": 206, "range": f"bytes 1048570-1048585/{size}", "bytes": list(model_bytes[1048570:1048586])},
        {"status": 206, "range": f"bytes {size - 5}-{size - 1}/{size}", "bytes": list(model_bytes[-5:])},
        {"status": 416, "range": f"bytes */{size}", "bytes": list(b"range not satisfiable")}], ranges)
    for label, path in [("outside", outside), ("symlink out", os.path.join(sitepack, "link.txt"))]:
        r = d.run_async("try { const r = await fetch(arguments[0]); return r.status; }"
                        " catch (e) { return 'refused'; }", asset_url(path))
        check(f"asset {label} the scope refused", r in (403, "refused"), r)
    r = d.run_async("try { const r = await fetch(arguments[0]); return r.status; }"
                    " catch (e) { return 'refused'; }", "asset://localhost/" + sitepack.lstrip("/") + "/%2E%2E/lmv.db")
    check("asset with .. refused", r in (403, "refused"), r)

    d.run("location.href = 'https://example.org/'")
    time.sleep(0.5)
    check("navigation off the app origin refused", d.run("return location.origin") == "app://localhost")
    d.run("location.href = 'about:blank'")
    time.sleep(0.5)
    check("navigation to about:blank refused", d.run("return location.href").startswith("app://localhost/"),
          d.run("return location.href"))

    # Every kind of call the page makes says it comes from the app's origin and is served: a JSON
    # body, byte lists beside the JSON text, a byte list sent ahead in pieces, and the bridge's
    # own read of a dropped file.
    r = d.run_async("""
        const json = await fetch('ipc://localhost/get_app_version', {method: 'POST',
            headers: {'Content-Type': 'application/json'}, body: '{}'});
        const text = new TextEncoder().encode('{"path":' + JSON.stringify(arguments[0]) + ',"data":[]}');
        const body = new Uint8Array(text.length + 3); body.set(text); body.set([7, 8, 9], text.length);
        const at = text.indexOf(91);  // the "[]" standing for the bytes
        const beside = await fetch('ipc://localhost/' + encodeURIComponent('plugin:fs|write_file'), {method: 'POST',
            headers: {'Content-Type': `application/x-lmv-args; json=${text.length}; binary=${at}:3`}, body});
        const piece = await fetch('ipc://localhost/upload_asset', {method: 'POST',
            headers: {'Content-Type': 'application/x-lmv-piece; id=probe1; offset=0; total=2'},
            body: new Uint8Array([1, 2])});
        window.__LMV__.droppedFiles([{name: 'probe file.bin', path: arguments[1], size: 1024}]);
        const dt = new DataTransfer();
        window.dispatchEvent(new DragEvent('drop', {dataTransfer: dt}));
        const dropped = dt.files.length ? (await dt.files[0].bytes()).length : -1;
        return {json: json.status, beside: beside.status, piece: piece.status, dropped};""",
                    os.path.join(sitepack, "written.bin"), inside)
    check("the page's own calls are served", r == {"json": 200, "beside": 200, "piece": 200, "dropped": 1024}, r)
    with open(os.path.join(sitepack, "written.bin"), "rb") as f:
        check("bytes beside the JSON text arrive", f.read() == bytes([7, 8, 9]))
    # A sandboxed frame's no-cors request carries no Origin: it is refused like a foreign one.
    d.run("const f = document.createElement('iframe'); f.id = 'sandboxed'; f.setAttribute('sandbox', 'allow-scripts');"
          "f.src = '/index.html#/none'; document.body.appendChild(f);")
    time.sleep(1.5)
    frame = d.cmd("POST", "/element", {"using": "css selector", "value": "#sandboxed"})
    d.cmd("POST", "/frame", {"id": frame})
    d.run_async("await fetch('ipc://localhost/set_setting', {method: 'POST', mode: 'no-cors',"
                " body: JSON.stringify({key: 'probe_from_frame', value: 'ran'})}).catch(() => null); return true;")
    d.cmd("POST", "/frame", {"id": None})
    r = d.ipc("get_setting", {"key": "probe_from_frame"})
    check("a call without Origin runs nothing", r == {"status": 200, "body": None}, r)
    d.run("document.getElementById('sandboxed').remove()")

    # The page's console reaches app.log without the media origin's token.
    media = d.run("return window.__LMV__.media")
    token = media.rsplit("/", 1)[1]
    d.run("console.log('[probe] playing', arguments[0] + '/home/x%20y.mp4')", media)
    forwarded = wait_until(lambda: os.path.exists(app_log) and "[probe] playing" in open(app_log).read(), 10)
    text = open(app_log).read() if os.path.exists(app_log) else ""
    check("a media URL reaches app.log without its token", forwarded and token not in text and "/[token]/" in text,
          text[-400:])

    # Refused requests, however many and however long their Host header, add a line or two.
    port = int(media.split(":")[2].split("/")[0])
    before = os.path.getsize(native_log)
    for _ in range(300):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: " + b"h" * 60000 + b"\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
    grown = os.path.getsize(native_log) - before
    check("refused requests do not flood the log", grown < 4096, grown)

    # Descriptors: keep-alive clients that hang up after their answers, then clients that open
    # connections and never ask. The process ends up with the descriptors it had before.
    pid = d.app_pid()
    host = f"127.0.0.1:{port}".encode()
    target = (media[len(f"http://127.0.0.1:{port}"):] + "/" +
              "/".join(quote(c, safe="") for c in clip.lstrip("/").split("/"))).encode()
    time.sleep(1)
    base = descriptors(pid)
    asks = [b"GET " + target, b"HEAD " + target, b"GET /no-token/x.mp4", b"GET " + target + b"%00"]
    heads = []
    for _ in range(60):
        for ask in asks:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(ask + b" HTTP/1.1\r\nHost: " + host + b"\r\nRange: bytes=0-99\r\n\r\n")
                heads.append(read_answer(s, ask.startswith(b"HEAD")))
    check("every answer tells the client the connection closes",
          all(re.search(r"(?i)\r\nconnection: *close", h) for h in heads),
          [h for h in heads if not re.search(r"(?i)\r\nconnection: *close", h)][:2])
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(300)]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\nRange: bytes=0-3\r\n\r\n")
        check("a player gets its answer past many idle connections", " 206 " in read_answer(s))
    returned = wait_until(lambda: descriptors(pid) <= base + 2, 45)
    check("the descriptors come back", returned, (base, descriptors(pid)))
    for s in idle:
        s.close()

    png = d.cmd("GET", "/screenshot")
    with open(os.path.join(artefacts, "main-window.png"), "wb") as f:
        f.write(base64.b64decode(png))
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "screen.png")], check=False)

    # exit_application ends the process from inside its event loop.
    pid = d.app_pid()
    try:
        d.run("fetch('ipc://localhost/exit_application', {method: 'POST', body: '{}'}); return true;")
    except RuntimeError:
        pass  # the process may end before the driver hears back
    deadline = time.time() + 10
    while pid and running(pid) and time.time() < deadline:
        time.sleep(0.05)
    check("exit_application ends the process", pid is not None and not running(pid), pid)
finally:
    d.quit()

print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
