"""Real-window suite of the UI: lumivane under Xvfb, driven through WebKitWebDriver.

usage: ui_suite.py <lumivane binary> <artefact dir> [side-menu harness dir]
       (run inside xvfb-run with a fresh XDG_DATA_HOME; tests/window/run.sh does both)

Covers what only the real engine and the real core can show: the start on "/main", F4 into the
administration frame, the side menu's clicks, commands through the page's own transport, refused
built-ins and asset paths, and the page policy against inline script. Screenshots of each screen
go to the artefact directory.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(__file__))
from wd import Driver, process_start_epoch, check, finish, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
F4, ESCAPE = "\ue034", "\ue00c"

binary, artefacts = sys.argv[1], sys.argv[2]
harness = sys.argv[3] if len(sys.argv) > 3 else None
os.makedirs(artefacts, exist_ok=True)
data_home = os.environ["XDG_DATA_HOME"]
sitepack = os.path.join(data_home, "com.wepo.lmv", "sitepack")
os.makedirs(sitepack, exist_ok=True)
picture = os.path.join(sitepack, "inside.svg")
with open(picture, "w") as f:
    f.write('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>')
outside_dir = tempfile.mkdtemp()
outside = os.path.join(outside_dir, "outside.svg")
with open(outside, "w") as f:
    f.write('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>')

figures = {}


def asset_url(path):
    return "asset://localhost/" + "/".join(quote(c, safe="") for c in path.lstrip("/").split("/"))


def next_frames(d, n=2):
    """Waits for `n` painted frames, so that a screenshot shows the DOM as it is now."""
    d.run_async("for (let i = 0; i < arguments[0]; i++) await new Promise(r => requestAnimationFrame(r));", n)


def shot(d, name):
    path = os.path.join(artefacts, name)
    with open(path, "wb") as f:
        f.write(base64.b64decode(d.cmd("GET", "/screenshot")))
    # A blank page gives one flat colour; the UI gives a spread of them.
    spread = subprocess.run(["identify", "-format", "%[fx:standard_deviation]", path],
                            capture_output=True, text=True).stdout.strip()
    return float(spread) if spread else None


def find(d, css):
    return d.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]


def click(d, css):
    d.cmd("POST", f"/element/{find(d, css)}/click", {})


def press(d, key):
    d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
    d.cmd("DELETE", "/actions")


def click_at(d, x, y):
    d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                                                        {"type": "pointerDown", "button": 0},
                                                        {"type": "pointerUp", "button": 0}]}]})
    d.cmd("DELETE", "/actions")


d = Driver(binary)
try:
    # ---- the start: the page the app loads by itself, before any navigation of ours ----
    pid = d.app_pid()
    started = process_start_epoch(pid) if pid else None
    # The first frame that shows "/main": if the route is not mounted yet, wait for it; then the
    # next animation frame is the first one painted with it.
    first = d.run_async("""
        const mounted = () => location.hash === '#/main' && document.querySelector('.screen-main');
        const already = !!mounted();
        if (!already) await new Promise(res => {
          const mo = new MutationObserver(() => { if (mounted()) { mo.disconnect(); res(); } });
          mo.observe(document, {childList: true, subtree: true, attributes: true});
          window.addEventListener('hashchange', () => { if (mounted()) res(); });
        });
        const ts = await new Promise(r => requestAnimationFrame(r));
        const nav = performance.getEntriesByType('navigation')[0] || {};
        return {already, origin: performance.timeOrigin, frame: ts, dcl: nav.domContentLoadedEventEnd || null,
                href: location.href};""")
    check("boots to /main", first.get("href", "").endswith("#/main") and first.get("href", "").startswith("app://"),
          first)
    if started:
        frame_ms = (first["origin"] + first["frame"]) / 1000.0 - started
        figures["start_to_main_frame_ms"] = round(frame_ms * 1000)
        if first.get("dcl"):
            figures["start_to_dom_ready_ms"] = round(((first["origin"] + first["dcl"]) / 1000.0 - started) * 1000)
        # When the route was already on screen as the session attached, this frame is an upper bound.
        figures["main_frame_is_upper_bound"] = bool(first.get("already"))
    check("main screen mounted", d.run("return !!document.querySelector('#app .screen-main')"))
    next_frames(d)
    spread = shot(d, "01-main.png")
    check("main screenshot saved", spread is not None, spread)

    # ---- F4 into the administration frame ----
    d.run("window.focus(); document.body.focus();")
    press(d, F4)
    href = wait_for(d, "return location.hash === '#/admin' && location.href")
    check("F4 reaches /admin", bool(href), d.run("return location.href"))
    admin = wait_for(d, "const t = document.body.innerText;"
                        "return t.includes('返回展示') && t.includes('展品管理') ? t : ''")
    for text in ["Lumivane", "管理系统", "展品管理", "资产库", "背景管理", "系统设置", "系统日志", "数据管理", "全屏", "返回展示"]:
        check(f"admin shows {text!r}", text in (admin or ""), (admin or "")[:300])
    sidebar = d.run("const e = document.querySelector('.el-menu'); if (!e) return null;"
                    "let n = e; while (n && n.parentElement && n.getBoundingClientRect().width < 200) n = n.parentElement;"
                    "return Math.round(n.getBoundingClientRect().width);")
    check("admin sidebar 240 px wide", sidebar == 240, sidebar)
    next_frames(d)
    spread = shot(d, "02-admin.png")
    check("admin screenshot is not blank", spread is not None and spread > 0.01, spread)

    # ---- a command through the page's own command client: the full-screen button ----
    # The button calls set_fullscreen through commandClient and the bridge; the native window
    # answers is_fullscreen from what it was asked.
    # A new database starts the window in full screen; leave it first so that the click is what
    # changes it.
    d.ipc("set_fullscreen", '{"fullscreen": false}')
    before = d.ipc("is_fullscreen")
    button = "//button[.//span[normalize-space()='全屏'] or normalize-space()='全屏']"
    el = d.cmd("POST", "/element", {"using": "xpath", "value": button})[ELEMENT]
    d.cmd("POST", f"/element/{el}/click", {})
    label = wait_for(d, "return document.body.innerText.includes('退出全屏')")
    after = d.ipc("is_fullscreen")
    stored = d.run("return localStorage.getItem('admin-fullscreen')")
    check("full-screen button round-trips set_fullscreen",
          before == {"status": 200, "body": False} and label and after == {"status": 200, "body": True}
          and stored == "true", (before, label, after, stored))
    next_frames(d)
    shot(d, "03-admin-fullscreen.png")
    el = d.cmd("POST", "/element", {"using": "xpath",
                                    "value": "//button[.//span[normalize-space()='退出全屏'] or normalize-space()='退出全屏']"})[ELEMENT]
    d.cmd("POST", f"/element/{el}/click", {})
    wait_for(d, "return !document.body.innerText.includes('退出全屏')")
    check("leaving full screen round-trips", d.ipc("is_fullscreen") == {"status": 200, "body": False}
          and d.run("return localStorage.getItem('admin-fullscreen')") == "false")

    # A stored value travels to the database and back, as the bridge sends it.
    r1 = d.ipc("set_setting", json.dumps({"key": "loop_time", "value": "12.5"}))
    r2 = d.ipc("get_setting", json.dumps({"key": "loop_time"}))
    check("set_setting / get_setting round trip", r1["status"] == 200 and r2 == {"status": 200, "body": "12.5"},
          (r1, r2))
    # The page's console reaches the application log through the log forwarder.
    d.run("console.error('window suite probe ' + arguments[0]);", str(os.getpid()))
    probe = f"window suite probe {os.getpid()}"
    logs = None
    deadline = time.time() + 10
    while time.time() < deadline:
        logs = d.ipc("read_logs", json.dumps({}))
        if logs["status"] == 200 and any(probe in (e.get("message") or "") for e in logs["body"] or []):
            break
        time.sleep(0.2)
    entry = next((e for e in (logs or {}).get("body") or [] if probe in (e.get("message") or "")), None)
    check("console error forwarded to the log", entry is not None and entry.get("level") == "ERROR"
          and (entry.get("source") or "").startswith("fe:"), entry or str(logs)[:300])

    # ---- refused built-ins ----
    for name, body in [("plugin:window|set_fullscreen", '{"value": true}'),
                       ("plugin:shell|execute", '{"program": "sh", "args": ["-c", "true"]}')]:
        r = d.ipc(name, body)
        check(f"{name} refused", r["status"] == 400 and isinstance(r["body"], str) and "not allowed" in r["body"], r)
    check("window not made full screen by the refused call", d.ipc("is_fullscreen")["body"] is False)
    r = d.ipc("plugin:fs|read_file", json.dumps({"path": outside}))
    check("read_file outside the scope refused", r["status"] == 400 and r["body"] == "forbidden path: " + outside, r)
    r = d.ipc("plugin:fs|read_file", json.dumps({"path": picture}))
    got = r["body"] if isinstance(r["body"], list) else None
    check("read_file inside the scope", r["status"] == 200 and got is not None
          and bytes(got) == open(picture, "rb").read(), str(r)[:200])

    # ---- asset: inside and outside the scope, as a page picture would load it ----
    img = """
        const load = url => new Promise(res => { const i = new Image();
          i.onload = () => res('loaded'); i.onerror = () => res('refused'); i.src = url; });
        return [await load(arguments[0]), await load(arguments[1])];"""
    r = d.run_async(img, asset_url(picture), asset_url(outside))
    check("asset picture inside the scope loads, outside refused", r == ["loaded", "refused"], r)
    r = d.run_async("try { return (await fetch(arguments[0])).status; } catch (e) { return 'refused'; }",
                    asset_url(outside))
    check("asset fetch outside the scope refused", r in (403, "refused"), r)

    # ---- the policy: no inline script, no inline handlers ----
    r = d.run_async("""
        const seen = [];
        document.addEventListener('securitypolicyviolation', e => seen.push(e.violatedDirective));
        window.__inline_ran = false; window.__handler_ran = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inline_ran = true;';
        document.body.appendChild(s);
        const b = document.createElement('button');
        b.setAttribute('onclick', 'window.__handler_ran = true');
        document.body.appendChild(b);
        b.click();
        b.remove();
        await new Promise(res => setTimeout(res, 200));
        return {inline: window.__inline_ran, handler: window.__handler_ran, seen};""")
    check("inline script blocked by the policy", r.get("inline") is False and r.get("handler") is False
          and any(v.startswith("script-src") for v in r.get("seen", [])), r)

    # ---- the side menu, on /main ----
    d.run("location.hash = '#/main'")
    check("back on /main", bool(wait_for(d, "return !!document.querySelector('.screen-main')")))
    # The main display places the real menu: 12 % down, its own top menu; the harness copy uses
    # the component's defaults. On a fresh library the background list holds the white one only.
    real_menu = bool(wait_for(d, "return !!document.querySelector('.screen-main .side-fab')", 5))
    menu_top, menu_tops = (0.12, ["数字展品", "切换背景", "资料播放", "介绍", "循环播放"]) if real_menu else \
        (0.3, ["打开列表", "打开备选", "功能 2", "功能 3"])
    list_entry, list_tiles, list_title, tile_pick = (2, ["系统白底"], "备选项", 1) if real_menu else \
        (1, ["青铜鼎", "玉琮"], "请选择", 2)
    if not d.run("return !!document.querySelector('.side-fab')"):
        if harness and os.path.exists(os.path.join(harness, "sidefab.js")):
            # The main display does not place the menu yet: mount the app's component on the page.
            css = open(os.path.join(harness, "sidefab.css")).read()
            js = open(os.path.join(harness, "sidefab.js")).read()
            d.run("const s = document.createElement('style'); s.textContent = arguments[0];"
                  "document.head.appendChild(s);", css)
            d.run(js + "\nreturn true;")
            d.run("const el = document.createElement('div'); el.id = 'fab-host'; document.body.appendChild(el);"
                  "window.__mountSideFab(el, {items: [{label: '青铜鼎', color: '#8a5a2b'}, {label: '玉琮'}],"
                  " altItems: [{label: '白色背景', color: '#ffffff'}]});")
        else:
            print("skip side menu: not on the main display and no harness built")
    if d.run("return !!document.querySelector('.side-fab')"):
        geo = d.run("const r = document.querySelector('.side-fab').getBoundingClientRect();"
                    "const b = document.querySelector('.fab-button').getBoundingClientRect();"
                    "return {right: Math.round(innerWidth - r.right), top: Math.round(r.top),"
                    " want: Math.round(innerHeight * arguments[0]), w: Math.round(b.width), h: Math.round(b.height)};",
                    menu_top)
        check(f"side menu at the right edge, {round(menu_top * 100)}% down", geo["right"] == 20 and abs(geo["top"] - geo["want"]) <= 1
              and geo["w"] == 56 and geo["h"] == 56, geo)
        check("side menu closed at first", not d.run("return !!document.querySelector('.fab-panel')"))
        click(d, ".fab-button")
        tops = wait_for(d, "return Array.from(document.querySelectorAll('.fab-top-item')).map(e => e.innerText.trim())")
        check("side menu opens on its top menu", tops == menu_tops, tops)
        check("open menu holds the focus", d.run("return document.activeElement === document.querySelector('.side-fab')"))
        next_frames(d, 20)  # past the 0.18 s entry transition
        shot(d, "04-side-menu-open.png")
        click(d, f".fab-top-item:nth-child({list_entry})")
        tiles = wait_for(d, "return Array.from(document.querySelectorAll('.fab-tile')).map(e => e.innerText.trim())")
        title = d.run("const h = document.querySelector('.fab-list-title'); return h && h.innerText")
        check("a list entry shows its list", tiles == list_tiles and title == list_title, (tiles, title))
        next_frames(d, 20)
        shot(d, "05-side-menu-list.png")
        click(d, f".fab-tile:nth-child({tile_pick})")
        closed = wait_for(d, "return !document.querySelector('.fab-panel')", 3)
        events = d.run("return window.__fabEvents || null")
        check("a tile choice closes the menu", closed, events)
        if events is not None:
            check("tile choice reported", ["select", 1, "玉琮"] in events and events[-1] == ["close"], events)
        click(d, ".fab-button")
        again = wait_for(d, "return document.querySelectorAll('.fab-top-item').length")
        check("reopened menu shows the top menu", again == len(menu_tops), again)
        click_at(d, 100, 300)  # on the display, far from the menu
        check("outside click closes the menu", wait_for(d, "return !document.querySelector('.fab-panel')", 3))
        click(d, ".fab-button")
        wait_for(d, "return !!document.querySelector('.fab-panel')", 3)
        press(d, ESCAPE)
        check("Escape closes the menu", wait_for(d, "return !document.querySelector('.fab-panel')", 3))
        click(d, ".fab-button")
        wait_for(d, "return !!document.querySelector('.fab-panel')", 3)
        click(d, ".fab-button")
        check("the round button closes it again", wait_for(d, "return !document.querySelector('.fab-panel')", 3))
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "06-screen.png")], check=False)
finally:
    d.quit()

with open(os.path.join(artefacts, "figures.json"), "w") as f:
    json.dump(figures, f, indent=2)
print("figures:", json.dumps(figures))
finish()
