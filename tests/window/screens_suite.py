"""Real-window suite of the management screens against the real core.

usage: screens_suite.py <lumivane binary> <artefact dir>
       (run inside xvfb-run with a fresh XDG_DATA_HOME; tests/window/run.sh does both)

The library is made through the command interface (lmv-invoke on the same data directory) before
the window starts; the screens are then driven as a person drives them, by clicks and key
presses, and what they did is read back from the core through the page's own ipc: transport.
The GTK file dialogs (upload, export, import) are driven by key presses sent through XTEST with
xdotool. Screenshots of every screen go to the artefact directory.
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(__file__))
from wd import ELEMENT, Driver, check, click_el, finish, running, wait_for, xpath  # noqa: E402

ENTER = "\ue007"

binary, artefacts = sys.argv[1], sys.argv[2]
lmv_invoke = os.path.join(os.path.dirname(binary), "lmv-invoke")
os.makedirs(artefacts, exist_ok=True)
data_home = os.environ["XDG_DATA_HOME"]
work = tempfile.mkdtemp(prefix="lmv-screens-")


# ---------------------------------------------------------------- fixture files

def write_glb(path):
    """One triangle as a binary glTF: enough for the library to take it as a model."""
    positions = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
    doc = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
           "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
           "buffers": [{"byteLength": len(positions)}],
           "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(positions)}],
           "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                          "min": [0, 0, 0], "max": [1, 1, 0]}]}
    js = json.dumps(doc).encode()
    js += b" " * (-len(js) % 4)
    body = struct.pack("<II", len(js), 0x4E4F534A) + js + struct.pack("<II", len(positions), 0x004E4942) + positions
    with open(path, "wb") as f:
        f.write(struct.pack("<III", 0x46546C67, 2, 12 + len(body)) + body)


def fixture(name, make):
    path = os.path.join(work, name)
    make(path)
    return path


arm = fixture("arm.glb", write_glb)
def turned_photo(path):
    """A JPEG as a camera held on its side writes it: the pixels landscape, blue at the top, and an
    EXIF orientation of 6 (turn a quarter clockwise to be upright)."""
    subprocess.run(["convert", "-size", "320x200", "gradient:#1e5799-#f3c623", path], check=True)
    with open(path, "rb") as f:
        jpeg = f.read()
    tiff = b"II*\x00" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1, 6, 0) + struct.pack("<I", 0)
    app1 = b"Exif\x00\x00" + tiff
    with open(path, "wb") as f:
        f.write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + jpeg[2:])


poster = fixture("poster.jpg", turned_photo)
sky = fixture("sky.png", lambda p: subprocess.run(
    ["convert", "-size", "320x200", "gradient:#87ceeb-#ffffff", p], check=True))
# Typed into the file dialogs through XTEST, which carries ASCII only: these names stay ASCII.
cover = fixture("cover.png", lambda p: subprocess.run(
    ["convert", "-size", "240x160", "plasma:fractal", p], check=True))
clip = fixture("clip.webm", lambda p: subprocess.run(
    ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "3",
     "-c:v", "libvpx", "-b:v", "2M", p], check=True))
notes = fixture("notes.txt", lambda p: open(p, "w").write("not a medium\n"))
# Long enough that its compression keeps the command queue busy for some seconds.
hall_clip = fixture("hall.webm", lambda p: subprocess.run(
    ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "10",
     "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "2M", p], check=True))


# ---------------------------------------------------------------- the command interface

def cli(*calls):
    """Runs calls through lmv-invoke on the suite's data directory; one (kind, value) per call."""
    text = "".join(f"{name} {json.dumps(args, ensure_ascii=False)}\n" for name, args in calls)
    r = subprocess.run([lmv_invoke], input=text, capture_output=True, text=True, timeout=60)
    answers = []
    for line in r.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        answers.append((kind, json.loads(rest) if rest else None))
    if len(answers) != len(calls) or any(k != "ok" for k, _ in answers):
        raise RuntimeError(f"lmv-invoke: {answers} {r.stderr[-500:]}")
    return [v for _, v in answers]


def item(**over):
    base = {"id": None, "project_name": "", "item_type": "m3d", "sort_order": 0, "is_default": 0, "is_enabled": 1}
    base.update(over)
    return {"item": base}


arm_asset, poster_asset, sky_asset = cli(("upload_asset_from_path", {"sourcePath": arm}),
                                         ("upload_asset_from_path", {"sourcePath": poster, "name": "展厅海报"}),
                                         ("upload_asset_from_path", {"sourcePath": sky, "name": "天空"}))
# A preview file that is there but is no picture.
broken = os.path.join(data_home, "com.wepo.lmv", "sitepack", ".assets", "broken.png")
with open(broken, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n not a picture")
arm_id, _ = cli(
    # made as the exhibit screen makes them: files in the asset library, no folder of their own
    ("save_exhibit", item(project_name="机械臂", model_path=arm_asset["file_path"],
                          preview_path="/sitepack/.assets/broken.png")),
    ("save_exhibit", item(project_name="旧展品", item_type="vd", sort_order=1,
                          video_path="/sitepack/.assets/已删除.mp4", preview_path="/sitepack/.assets/已删除.png")))
cli(("set_setting", {"key": "loop_time", "value": "12"}))
# A display configuration with a media list, a point and a button, which a save of the editor's
# defaults would empty.
ARM_CONFIG = {"name": "机械臂展示", "im": [{"path": sky_asset["file_path"], "type": "image"}],
              "plus_tpoints": {"Part001": {"name": "夹爪"}}, "buttons": {"演示": {"video": "", "mode": "loop"}}}
cli(("save_exhibit_config", {"exhibitId": arm_id, "config": ARM_CONFIG}))


def arm_config_kept(d):
    c = ipc(d, "get_exhibit_config", {"exhibitId": arm_id})
    kept = (c.get("name") == "机械臂展示" and [m["path"] for m in c.get("im", [])] == [sky_asset["file_path"]]
            and c.get("plus_tpoints", {}).get("Part001", {}).get("name") == "夹爪"
            and c.get("buttons", {}).get("演示", {}).get("mode") == "loop")
    return kept, c


# ---------------------------------------------------------------- the window

def frames(d, n=3):
    d.run_async("for (let i = 0; i < arguments[0]; i++) await new Promise(r => requestAnimationFrame(r));", n)


def shot(d, name):
    frames(d)
    path = os.path.join(artefacts, name)
    with open(path, "wb") as f:
        f.write(base64.b64decode(d.cmd("GET", "/screenshot")))
    return path


def root_shot(name):
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, name)], check=False)


def css(d, sel):
    return d.cmd("POST", "/element", {"using": "css selector", "value": sel})[ELEMENT]


def click(d, expr):
    """Clicks the first element the XPath finds, waiting for it to appear."""
    deadline = time.time() + 10
    while True:
        try:
            el = xpath(d, expr)
            click_el(d, el)
            return el
        except RuntimeError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)


def button(text, within=""):
    return f"{within}//button[not(@disabled)][normalize-space(.)={json.dumps(text, ensure_ascii=False)}]"


def double_click(d, el):
    d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": [{"type": "pointerMove", "x": 0, "y": 0, "origin": {ELEMENT: el}},
                                                        {"type": "pointerDown", "button": 0},
                                                        {"type": "pointerUp", "button": 0},
                                                        {"type": "pointerDown", "button": 0},
                                                        {"type": "pointerUp", "button": 0}]}]})
    d.cmd("DELETE", "/actions")


def type_into(d, el, text, enter=False):
    """Replaces the text of an input as typing does: an input event, then a change event. Key
    presses cannot carry Chinese text into the engine, so the text arrives the way an input
    method delivers it."""
    d.run("const e = arguments[0]; e.focus(); e.select(); e.value = arguments[1];"
          "e.dispatchEvent(new InputEvent('input', {bubbles: true, inputType: arguments[1] ? 'insertText' : "
          "'deleteContentBackward', data: arguments[1] || null}));"
          "e.dispatchEvent(new Event('change', {bubbles: true}));",
          {ELEMENT: el}, text)
    if enter:
        d.cmd("POST", f"/element/{el}/value", {"text": ENTER})


def choose_in_picker(d, name=None):
    """Selects a card of the open asset picker (the first, or the one named) and confirms it."""
    card = "//div[contains(@class,'asset-picker')]//div[contains(@class,'picker-card')]"
    if name:
        card += f"[.//*[normalize-space(.)={json.dumps(name, ensure_ascii=False)}]]"
    click(d, card)
    click(d, button("确认选择", "//div[contains(@class,'asset-picker')]"))
    return wait_for(d, "return !document.querySelector('.asset-picker') || document.querySelector('.asset-picker').offsetParent === null", 5)


def close_overlays(d):
    """Leaves no dialog or message box open from a step that failed midway."""
    for _ in range(3):
        closed = d.run("const open = [...document.querySelectorAll('.el-message-box__headerbtn, .el-dialog__headerbtn')]"
                       ".filter(b => b.offsetParent !== null); open.forEach(b => b.click()); return open.length;")
        if not closed:
            return
        time.sleep(0.5)


def ipc(d, name, args=None):
    """One call to the real core as the page's bridge makes it; the answer or {'error': text}."""
    r = d.ipc(name, args or {})
    return r["body"] if 200 <= r["status"] < 300 else {"error": r["body"]}


WATCH_NOTICES = """
  if (window.__notices) return true;
  window.__notices = [];
  new MutationObserver(ms => { for (const m of ms) for (const n of m.addedNodes) {
    if (n.nodeType !== 1) continue;
    const found = n.matches('.el-message') ? [n] : [...n.querySelectorAll('.el-message')];
    for (const e of found) window.__notices.push(e.innerText.trim());
  } }).observe(document.body, {childList: true, subtree: true});
  return true;"""


def notices(d):
    return d.run("return window.__notices || []")


def wait_notice(d, mark, pred, timeout=20.0):
    """The first notice after `mark` for which pred(text) holds, or None; also the notices seen."""
    deadline = time.time() + timeout
    while True:
        seen = notices(d)[mark:]
        for t in seen:
            if pred(t):
                return t, seen
        if time.time() > deadline:
            return None, seen
        time.sleep(0.1)


def confirm_box(d, title, button_text=None):
    """Waits for the message box titled `title`, returns its text and presses its confirm button."""
    box = wait_for(d, "const b = [...document.querySelectorAll('.el-message-box')].find(b => "
                      "b.offsetParent !== null && b.querySelector('.el-message-box__title')?.innerText.trim() === arguments[0]);"
                      "return b ? b.querySelector('.el-message-box__message').innerText : null;", 10, title)
    if box is None:
        return None
    expr = "//div[contains(@class,'el-message-box')]//div[contains(@class,'el-message-box__btns')]//button"
    expr += f"[normalize-space(.)={json.dumps(button_text, ensure_ascii=False)}]" if button_text else \
        "[contains(@class,'el-button--primary')]"
    click(d, expr)
    wait_for(d, "return ![...document.querySelectorAll('.el-message-box')].some(b => b.offsetParent !== null)", 5)
    return box


def section(d, label, ready):
    click(d, f"//li[contains(@class,'el-menu-item')][normalize-space(.)={json.dumps(label, ensure_ascii=False)}]")
    shown = wait_for(d, ready, 15)
    check(f"section {label} shows", shown, ready)
    return shown


def scroll_table_right(d, table):
    """Scrolls a table wider than the screen to its last columns (beside the fixed one)."""
    d.run("const w = document.querySelector(arguments[0] + ' .el-table__body-wrapper .el-scrollbar__wrap');"
          "if (w) w.scrollLeft = w.scrollWidth;", table)
    frames(d, 2)


def rows_text(d, table):
    return d.run("return [...document.querySelectorAll(arguments[0] + ' .el-table__body-wrapper tbody tr')]"
                 ".map(tr => tr.innerText.replace(/\\s+/g, ' ').trim())", table)


def row_of(name, table):
    return (f"//*[contains(@class,{json.dumps(table)})]//div[contains(@class,'el-table__body-wrapper')]"
            f"//tr[.//td[normalize-space(.)={json.dumps(name, ensure_ascii=False)}]]")


def same_file(listed, stored):
    """A path as the list resolves it against the stored short form."""
    return bool(listed) and listed.endswith(stored.replace("/sitepack/", "/com.wepo.lmv/sitepack/", 1))


def exhibit(d, name):
    return next((e for e in ipc(d, "get_exhibits") or [] if e.get("project_name") == name), None)


# ---------------------------------------------------------------- GTK file dialogs through XTEST

def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20).stdout.split()


def app_windows(pid):
    return set(xdo("search", "--onlyvisible", "--pid", str(pid), "--name", ""))


def drive_file_dialog(pid, known, path, save=False, timeout=15.0, shot_name=None):
    """Waits for a new window of the app (the chooser), then types the path into it and accepts.
    Without a window manager the focus is set by hand; a chooser that did not take the keys is
    tried again, and one that still stays open is cancelled so the window goes on."""
    deadline = time.time() + timeout
    new = set()
    while time.time() < deadline:
        new = app_windows(pid) - known
        if new:
            break
        time.sleep(0.2)
    if not new:
        return False
    win = sorted(new, key=int)[-1]
    time.sleep(0.8)  # the chooser fills its file list before it takes keys
    for attempt in range(3):
        xdo("windowfocus", win)
        time.sleep(0.3)
        xdo("key", "--clearmodifiers", "ctrl+a" if save else "ctrl+l")
        time.sleep(0.4)
        if save or attempt:
            xdo("key", "--clearmodifiers", "ctrl+a")
        xdo("type", "--delay", "15", path)
        time.sleep(0.3)
        if shot_name and attempt == 0:
            root_shot(shot_name)
        xdo("key", "Return")
        gone_by = time.time() + 6
        while time.time() < gone_by:
            if not (app_windows(pid) & new):
                return True
            time.sleep(0.2)
        root_shot(f"dialog-stuck-{attempt}.png")
    xdo("windowfocus", win)
    xdo("key", "Escape")
    return False


def with_dialog(d, start, path, save=False, shot_name=None):
    """Runs `start` (a click that opens a file dialog) and answers the dialog with `path`."""
    pid = d.app_pid()
    known = app_windows(pid)
    start()
    return drive_file_dialog(pid, known, path, save=save, shot_name=shot_name)


# ---------------------------------------------------------------- the run

def open_admin(d):
    # The cabinet runs the window full screen; without a window manager the suite sizes it so.
    d.cmd("POST", "/window/rect", {"x": 0, "y": 0, "width": 1280, "height": 1400})
    d.run("location.hash = '#/admin'")
    ok = wait_for(d, "return document.body.innerText.includes('展品管理') && !!document.querySelector('.em-table')", 30)
    d.run(WATCH_NOTICES)
    return ok


def exhibits_screen(d):
    check("exhibit screen lists the library made through the commands",
          wait_for(d, "return document.querySelectorAll('.em-table .el-table__body-wrapper tbody tr').length === 2"),
          rows_text(d, ".em-table"))
    rows = wait_for(d, "const t = [...document.querySelectorAll('.em-table .el-table__body-wrapper tbody tr')]"
                       ".map(tr => tr.innerText.replace(/\\s+/g, ' ').trim());"
                       "return t.every(r => r.includes('无预览')) ? t : null;", 10) or rows_text(d, ".em-table")
    check("a preview that is no picture, and one that is gone, show 无预览",
          len(rows) == 2 and all("无预览" in r and "加载失败" not in r for r in rows), rows)
    shot(d, "10-exhibits.png")

    # create
    mark = len(notices(d))
    click(d, button("添加展品"))
    name_box = wait_for(d, "return document.querySelector('.em-dialog .em-name input')", 10)
    check("the add dialog opens", name_box)
    type_into(d, css(d, ".em-dialog .em-name input"), "青铜鼎")
    click(d, button("保存", "//div[contains(@class,'em-dialog')]"))
    said, seen = wait_notice(d, mark, lambda t: t == "添加成功")
    row = exhibit(d, "青铜鼎")
    check("create: 添加成功 and the core holds the exhibit", said and row and row["is_enabled"] == 1, (seen, row))
    wait_for(d, "return document.querySelector('.em-table').innerText.includes('青铜鼎')")

    row_text = " ".join(rows_text(d, ".em-table"))
    check("the rows show their kind and file tags", "3D模型" in row_text and "模型" in row_text.replace("3D模型", "")
          and "视频" in row_text, row_text)

    # disable
    scroll_table_right(d, ".em-table")
    mark = len(notices(d))
    click(d, row_of("青铜鼎", "em-table") + "//*[contains(@class,'em-enabled')]")
    said, seen = wait_notice(d, mark, lambda t: t == "展品已禁用")
    check("disable: 展品已禁用 and stored", said and exhibit(d, "青铜鼎")["is_enabled"] == 0, (seen, exhibit(d, "青铜鼎")))

    # make default
    scroll_table_right(d, ".em-table")
    mark = len(notices(d))
    click(d, row_of("青铜鼎", "em-table") + "//*[contains(@class,'em-default')]//span[contains(@class,'el-checkbox__inner')]")
    said, seen = wait_notice(d, mark, lambda t: t == '"青铜鼎" 已设为默认显示产品')
    rows = {e["project_name"]: e["is_default"] for e in ipc(d, "get_exhibits")}
    check("make default: stored for that exhibit only", said and rows.get("青铜鼎") == 1 and rows.get("机械臂") == 0,
          (seen, rows))
    ticked = wait_for(d, "const r = [...document.querySelectorAll('.em-table .el-table__body-wrapper tr')]"
                         ".find(tr => tr.innerText.includes('青铜鼎'));"
                         "const i = r && r.querySelector('.em-default input'); return i && i.checked && i.disabled;", 5)
    check("the default's box is ticked and cannot be unticked", ticked)

    # link files from the asset library
    click(d, row_of("青铜鼎", "em-table") + button("编辑", ""))
    wait_for(d, "return document.querySelector('.em-dialog .em-model-zone')", 10)
    mark = len(notices(d))
    click(d, "//div[contains(@class,'em-model-zone')]" + button("资产库", ""))
    card = wait_for(d, "return [...document.querySelectorAll('.asset-picker .picker-card')].length", 10)
    check("the picker lists the model", card == 1, card)
    # the picker's own upload, with a file the library refuses: the error, and the list reloaded
    mark = len(notices(d))
    driven = with_dialog(d, lambda: click(d, button("上传新文件", "//div[contains(@class,'asset-picker')]")), notes)
    said, seen = wait_notice(d, mark, lambda t: t.startswith("上传失败") or t.startswith("成功上传"), 20)
    cards = wait_for(d, "return document.querySelectorAll('.asset-picker .picker-card').length", 5)
    check("a refused picker upload shows 上传失败 with the reason and keeps the list",
          driven and said == "上传失败: 不支持的文件类型: txt" and cards == 1, (driven, seen, cards))
    mark = len(notices(d))
    shot(d, "11-exhibit-picker.png")
    double_click(d, css(d, ".asset-picker .picker-card"))  # a double click chooses at once
    if not wait_for(d, "return !document.querySelector('.asset-picker') || document.querySelector('.asset-picker').offsetParent === null", 2):
        # the engine took the double click as two clicks: the card is selected, confirm it
        print("note: the double click reached the picker as two clicks; chosen with 确认选择")
        click(d, button("确认选择", "//div[contains(@class,'asset-picker')]"))
    said, seen = wait_notice(d, mark, lambda t: t == "模型已从资产库关联")
    check("link a model: 模型已从资产库关联", said, seen)
    mark = len(notices(d))
    click(d, "//button[contains(@class,'em-preview-pick')]")
    wait_for(d, "return [...document.querySelectorAll('.asset-picker .picker-card')].some(c => c.innerText.includes('展厅海报'))", 10)
    choose_in_picker(d, "展厅海报")
    said, seen = wait_notice(d, mark, lambda t: t == "预览图已从资产库关联")
    check("link a preview: 预览图已从资产库关联", said, seen)
    wait_for(d, "const i = document.querySelector('.em-dialog .em-preview-img'); return i && i.complete && i.naturalWidth > 0", 10)
    shot(d, "12-exhibit-form.png")
    mark = len(notices(d))
    click(d, button("保存", "//div[contains(@class,'em-dialog')]"))
    said, seen = wait_notice(d, mark, lambda t: t == "更新成功")
    row = exhibit(d, "青铜鼎")
    check("the linked files are stored and the exhibit stays switched off",
          said and same_file(row["model_path"], arm_asset["file_path"])
          and same_file(row["preview_path"], poster_asset["file_path"]) and row["is_enabled"] == 0, (seen, row))
    shown = wait_for(d, "const r = [...document.querySelectorAll('.em-table .el-table__body-wrapper tr')]"
                        ".find(tr => tr.innerText.includes('青铜鼎'));"
                        "const i = r && r.querySelector('.em-thumb img'); return i && i.complete && i.naturalWidth > 0;", 10)
    check("the row shows the linked preview", shown)
    shot(d, "13-exhibits-linked.png")

    # delete
    mark = len(notices(d))
    click(d, row_of("青铜鼎", "em-table") + button("删除", ""))
    asked = confirm_box(d, "确认删除")
    said, seen = wait_notice(d, mark, lambda t: t == "删除成功")
    gone = wait_for(d, "return !document.querySelector('.em-table').innerText.includes('青铜鼎')", 10)
    check("delete: asked, 删除成功, row and record gone",
          asked and "确定要删除展品 \"青铜鼎\" 吗？" in asked and said and gone and exhibit(d, "青铜鼎") is None,
          (asked, seen))

    # clean-up: the exhibit whose files lie in the asset library stays, the one whose files are gone goes
    mark = len(notices(d))
    click(d, button("清理无效记录"))
    asked = confirm_box(d, "清理无效记录")
    said, seen = wait_notice(d, mark, lambda t: t.startswith("已清理") or t.startswith("没有") or t.startswith("清理失败"))
    names = [e["project_name"] for e in ipc(d, "get_exhibits")]
    listed = wait_for(d, "return !document.querySelector('.em-table').innerText.includes('旧展品')", 10)
    check("clean-up removes only the exhibit whose files are gone",
          said == "已清理 1 条无效记录" and names == ["机械臂"] and listed, (seen, names))
    shot(d, "14-exhibits-cleaned.png")


def local_minutes(utc_text):
    t = datetime.strptime(utc_text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc)
    return t.astimezone().strftime("%Y-%m-%d %H:%M")


def card_of(name):
    return f"//div[contains(@class,'asset-card')][.//div[contains(@class,'asset-name')][normalize-space(.)={json.dumps(name, ensure_ascii=False)}]]"


def assets_screen(d):
    section(d, "资产库", "return document.querySelectorAll('.asset-card').length === 3")
    listed = ipc(d, "list_assets", {"assetType": None, "search": None})
    first = next(a for a in listed if a["name"] == "展厅海报")
    shown = d.run("const c = [...document.querySelectorAll('.asset-card')].find(c => c.innerText.includes('展厅海报'));"
                  "return c && c.querySelector('.asset-time').innerText.trim();")
    check("the stored UTC time shows in local time", shown == local_minutes(first["created_at"]),
          (first["created_at"], shown, os.environ.get("TZ")))
    size = wait_for(d, "const c = [...document.querySelectorAll('.asset-card')].find(c => c.innerText.includes('展厅海报'));"
                       "const i = c && c.querySelector('.asset-thumb img');"
                       "return i && i.complete && i.naturalWidth > 0 && [i.naturalWidth, i.naturalHeight];", 10)
    check("a photo taken turned shows upright on its card (a portrait thumbnail)", size == [200, 320], size)

    # uploads through the file dialog
    for path, expect in [(cover, "成功上传 1 个文件"), (clip, "成功上传 1 个文件"), (notes, "上传失败 (notes.txt): ")]:
        mark = len(notices(d))
        driven = with_dialog(d, lambda: click(d, button("上传文件")), path,
                             shot_name="22-upload-dialog.png" if path == cover else None)
        said, seen = wait_notice(d, mark, lambda t: t.startswith(expect), 30)
        check(f"upload {os.path.basename(path)} through the file dialog: {expect}", driven and said, (driven, seen))
        if expect.startswith("上传失败"):
            check("the refused file names its reason", said and "不支持的文件类型" in said, said)
    kinds = sorted(a["asset_type"] for a in ipc(d, "list_assets", {"assetType": None, "search": None}))
    check("the core holds the uploaded PNG and WebM", kinds == ["image", "image", "image", "model", "video"], kinds)
    wait_for(d, "return document.querySelectorAll('.asset-card').length === 5", 10)
    shot(d, "20-assets.png")

    # rename
    mark = len(notices(d))
    double_click(d, xpath(d, card_of("cover") + "//div[contains(@class,'asset-name')]"))
    box = wait_for(d, "return document.querySelector('.asset-rename-input input')", 3)
    if not box:  # a double click the engine took as two clicks: the rename button does the same
        click(d, card_of("cover") + "//button[contains(@class,'asset-rename-btn')]")
        box = wait_for(d, "return document.querySelector('.asset-rename-input input')", 3)
    check("the rename box opens", box)
    type_into(d, css(d, ".asset-rename-input input"), "  封面图  ", enter=True)
    said, seen = wait_notice(d, mark, lambda t: t.startswith("重命名"))
    names = [a["name"] for a in ipc(d, "list_assets", {"assetType": "image", "search": None})]
    check("rename: 重命名成功 with the trimmed name", said == "重命名成功" and "封面图" in names, (seen, names))

    # compress the video
    mark = len(notices(d))
    before = next(a for a in ipc(d, "list_assets", {"assetType": "video", "search": None}))
    click(d, card_of("clip") + "//button[contains(@class,'asset-compress-btn')]")
    asked = confirm_box(d, "压缩视频", "开始压缩")
    said, seen = wait_notice(d, mark, lambda t: t.startswith("压缩"), 90)
    after = next(a for a in ipc(d, "list_assets", {"assetType": "video", "search": None}))
    check("compress: the video is re-encoded and the saving reported",
          asked and said and said.startswith("压缩完成") and after["file_size"] != before["file_size"],
          (seen, before["file_size"], after["file_size"]))

    # delete
    mark = len(notices(d))
    click(d, card_of("封面图") + "//button[contains(@class,'asset-delete-btn')]")
    asked = confirm_box(d, "删除确认")
    said, seen = wait_notice(d, mark, lambda t: t == "已删除" or t.startswith("删除失败"))
    names = [a["name"] for a in ipc(d, "list_assets", {"assetType": None, "search": None})]
    check("delete: 已删除 and the asset is gone", said == "已删除" and "封面图" not in names, (asked, seen, names))
    wait_for(d, "return document.querySelectorAll('.asset-card').length === 4", 10)
    shot(d, "21-assets-after.png")


def backgrounds_screen(d):
    section(d, "背景管理", "return !!document.querySelector('.bg-table')")
    start = [b["name"] for b in ipc(d, "get_backgrounds")]
    for picked in ["天空", "展厅海报"]:
        mark = len(notices(d))
        click(d, button("添加背景"))
        click(d, "//button[contains(@class,'bg-pick-btn')]")
        wait_for(d, "return [...document.querySelectorAll('.asset-picker .picker-card')].some(c => c.innerText.includes(arguments[0]))",
                 10, picked)
        choose_in_picker(d, picked)
        wait_for(d, "return document.querySelector('.bg-dialog .bg-name-input input')?.value === arguments[0]", 5, picked)
        if picked == "展厅海报":
            shot(d, "30-background-form.png")
        click(d, "//button[contains(@class,'bg-save-btn')]")
        said, seen = wait_notice(d, mark, lambda t: t == "添加成功" or t.startswith("保存失败"))
        check(f"add background {picked}: 添加成功", said == "添加成功", seen)
    got = {b["name"]: b for b in ipc(d, "get_backgrounds")}
    check("the backgrounds are stored with the picture and its library preview",
          same_file(got.get("天空", {}).get("src_path"), sky_asset["file_path"])
          and same_file(got["天空"].get("preview_path"), sky_asset["preview_path"]) and "展厅海报" in got, got)

    # order: the sky goes last
    mark = len(notices(d))
    click(d, row_of("天空", "bg-table") + button("编辑", ""))
    sort_box = wait_for(d, "return document.querySelector('.bg-dialog .el-input-number input')", 5)
    check("the edit dialog has the order box", sort_box)
    type_into(d, css(d, ".bg-dialog .el-input-number input"), "5")
    click(d, "//button[contains(@class,'bg-save-btn')]")
    said, seen = wait_notice(d, mark, lambda t: t == "更新成功" or t.startswith("保存失败"))
    wait_for(d, "return (document.querySelector('.bg-table tbody tr')?.innerText || '').includes('展厅海报')", 10)
    order = [(b["name"], b["sort_order"]) for b in ipc(d, "get_backgrounds")]
    table = rows_text(d, ".bg-table")
    check("order: the background moved to 5 comes last, in the core and the table",
          said == "更新成功" and [n for n, _ in order][-1] == "天空" and ("天空", 5) in order
          and "展厅海报" in table[0], (seen, order, table))
    shot(d, "31-backgrounds.png")

    mark = len(notices(d))
    click(d, row_of("天空", "bg-table") + button("删除", ""))
    asked = confirm_box(d, "确认删除")
    said, seen = wait_notice(d, mark, lambda t: t == "删除成功" or t.startswith("删除失败"))
    names = [b["name"] for b in ipc(d, "get_backgrounds")]
    check("delete background: 删除成功 and gone", said == "删除成功" and "天空" not in names
          and sorted(names) == sorted(start + ["展厅海报"]), (asked, seen, names))


LOOP_BOX = "//div[contains(@class,'el-form-item')][.//label[normalize-space(.)='自动轮播时间(秒)']]//input"
LOOP_VALUE = (f"return document.evaluate({json.dumps(LOOP_BOX, ensure_ascii=False)}, document, null,"
              " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.value")


SETTINGS_STATE = ("const b = document.querySelector('.settings-save-btn'),"
                  " m = document.querySelector('.settings-form .el-loading-mask');"
                  "return {disabled: !!b && b.disabled, busy: !!m && m.offsetParent !== null && m.innerText.trim(),"
                  " compressing: window.__compressed === null, loop: " + LOOP_VALUE[len("return "):] + "};")


_hall = {}


def hold_queue(d):
    """Sets a compression going, as an operator does in the asset library: the calls after it
    wait until it is done (window.__compressed is null until then)."""
    if "id" not in _hall:
        _hall.update(ipc(d, "upload_asset_from_path", {"sourcePath": hall_clip, "name": None, "tags": None}))
    d.run("window.__compressed = null;"
          "fetch('ipc://localhost/compress_video_asset', {method: 'POST', headers: {'Content-Type': 'application/json'},"
          " body: JSON.stringify({id: arguments[0]})}).then(r => r.text()).then(t => window.__compressed = t,"
          " e => window.__compressed = String(e));", _hall["id"])


def settings_while_busy(d):
    """Opens the settings while a compression holds the command queue: the reads wait behind it."""
    mark = len(notices(d))
    hold_queue(d)
    click(d, "//li[contains(@class,'el-menu-item')][normalize-space(.)='系统设置']")
    waiting = wait_for(d, "const s = (() => {" + SETTINGS_STATE + "})(); return s.busy ? s : null;", 10)
    check("while the compression runs the form is busy and 保存设置 is off, not showing the defaults as settings",
          waiting and waiting["compressing"] and waiting["disabled"] and waiting["busy"] == "正在读取已保存的设置…",
          waiting)
    shot(d, "39-settings-loading.png")
    # The operator presses 保存设置 while waiting: nothing is written.
    try:
        click_el(d, css(d, ".settings-save-btn"))
    except RuntimeError:
        pass
    loaded = wait_for(d, "const s = (() => {" + SETTINGS_STATE + "})();"
                         "return !s.compressing && !s.busy && !s.disabled && s.loop === '12' ? s : null;", 120)
    check("once the compression is done the stored values show and 保存设置 is on", loaded,
          d.run("return (() => {" + SETTINGS_STATE + "})()"))
    check("nothing was saved meanwhile", ipc(d, "get_setting", {"key": "loop_time"}) == "12"
          and not [t for t in notices(d)[mark:] if t == "设置已保存"], notices(d)[mark:])
    shot(d, "39-settings-loaded.png")


def config_while_busy(d):
    """Opens an exhibit's display configuration from the list while a compression holds the
    queue and presses 保存配置 before the stored configuration has arrived: nothing is stored,
    and once it is read the screen shows it and saves it as it is."""
    section(d, "展品管理", "return !!document.querySelector('.em-table tbody tr')")
    mark = len(notices(d))
    hold_queue(d)
    click(d, row_of("机械臂", "em-table") + "//button[contains(@class,'em-config')]")
    state = ("const b = document.querySelector('.ec-save');"
             "return b ? {disabled: b.disabled, compressing: window.__compressed === null,"
             " name: document.querySelector('.ec-title')?.innerText} : null;")
    waiting = wait_for(d, state, 10)
    check("while the compression runs the editor's 保存配置 is off",
          waiting and waiting["compressing"] and waiting["disabled"], waiting)
    shot(d, "15-config-loading.png")
    try:
        click_el(d, css(d, ".ec-save"))
    except RuntimeError:
        pass
    loaded = wait_for(d, "const b = document.querySelector('.ec-save');"
                         "return window.__compressed !== null && b && !b.disabled"
                         " && [...document.querySelectorAll('.ect-tabs input')].some(i => i.value === '机械臂展示');", 120)
    kept, stored = arm_config_kept(d)
    check("nothing was stored meanwhile, and the stored configuration shows once read",
          loaded and kept and "配置保存成功" not in notices(d)[mark:], (loaded, stored, notices(d)[mark:]))
    shot(d, "15-config-loaded.png")
    click(d, "//button[contains(@class,'ec-save')]")
    said, seen = wait_notice(d, mark, lambda t: t == "配置保存成功" or t.startswith("保存失败"))
    kept, stored = arm_config_kept(d)
    check("saved once read, the configuration is stored as it was", said == "配置保存成功" and kept, (seen, stored))
    click(d, "//button[contains(@class,'ec-back')]")
    wait_for(d, "return !!document.querySelector('.em-table')", 15)


def settings_screen(d):
    settings_while_busy(d)
    # the loop time box cleared, the auto loop switched on, the default HDR text changed
    type_into(d, xpath(d, LOOP_BOX), "")
    click(d, "//div[contains(@class,'el-form-item')][.//label[normalize-space(.)='自动轮播']]//div[contains(@class,'el-switch')]")
    type_into(d, xpath(d, "//div[contains(@class,'el-form-item')][.//label[normalize-space(.)='默认环境贴图']]//input"),
              "studio_small.jpg")
    shot(d, "40-settings-edited.png")
    mark = len(notices(d))
    click(d, "//button[contains(@class,'settings-save-btn')]")
    said, seen = wait_notice(d, mark, lambda t: t == "设置已保存" or t.startswith("保存失败"))
    stored = {k: ipc(d, "get_setting", {"key": k}) for k in ["loop_time", "auto_loop", "default_hdr", "page_scale"]}
    check("settings saved: a cleared box stores its default, the rest as edited",
          said == "设置已保存" and stored == {"loop_time": "8.5", "auto_loop": "true", "default_hdr": "studio_small.jpg",
                                           "page_scale": "1"}, (seen, stored))
    section(d, "系统日志", "return !!document.querySelector('.logs-container')")
    # the form starts at the defaults (8.5 among them): wait for a value only the load brings
    section(d, "系统设置", "return [...document.querySelectorAll('.settings-form input')].some(i => i.value === 'studio_small.jpg')")
    form = d.run("const item = l => [...document.querySelectorAll('.el-form-item')].find(i => i.querySelector('label')?.innerText.trim() === l);"
                 "return {loop: item('自动轮播时间(秒)').querySelector('input').value,"
                 " auto: item('自动轮播').querySelector('.el-switch').classList.contains('is-checked'),"
                 " hdr: item('默认环境贴图').querySelector('input').value};")
    check("the settings screen shows the stored values again", form == {"loop": "8.5", "auto": True, "hdr": "studio_small.jpg"},
          form)
    shot(d, "41-settings.png")


def logs_screen(d):
    section(d, "系统日志", "return document.querySelectorAll('.log-row').length > 0")
    got = wait_for(d, "const fe = document.querySelectorAll('.log-row.src-fe').length,"
                      " rs = document.querySelectorAll('.log-row.src-rs').length;"
                      "return fe && rs ? {fe, rs, stats: document.querySelector('.logs-stats').innerText} : null;", 10)
    check("the log screen shows records of the page and of the native core", got, got)
    native = d.run("return [...document.querySelectorAll('.log-row.src-rs .log-message')].map(e => e.innerText)"
                   ".find(m => m.includes('[upload_asset]') || m.includes('资产上传成功')) || null")
    check("a native record of this run is listed", native, native)
    d.run("document.querySelector('.logs-container').scrollTop = 0")
    shot(d, "50-logs.png")


def data_screen(d):
    section(d, "数据管理", "return !!document.querySelector('.data-export-btn')")
    shot(d, "59-data.png")
    package = os.path.join(work, "backup.lmvp")
    mark = len(notices(d))
    driven = with_dialog(d, lambda: click(d, "//button[contains(@class,'data-export-btn')]"), package, save=True,
                         shot_name="60-export-dialog.png")
    said, seen = wait_notice(d, mark, lambda t: t == "完整包导出成功" or t.startswith("导出失败"), 60)
    members = []
    if os.path.exists(package):
        with zipfile.ZipFile(package) as z:
            members = z.namelist()
    check("export through the save dialog: 完整包导出成功 and a package with the database and media",
          driven and said == "完整包导出成功" and "lmv.db" in members and any(m.startswith("sitepack/") for m in members),
          (driven, seen, members[:8]))

    # Changes after the export: the restore must undo the library's, and keep the device's page scale.
    ipc(d, "save_background", {"item": {"id": None, "name": "导出后新增", "item_type": "img",
                                         "src_path": sky_asset["file_path"], "preview_path": None, "sort_order": 9}})
    ipc(d, "set_setting", {"key": "page_scale", "value": "1.25"})

    # A wrong file picked after a package was staged: the failure says that no import is pending
    # any more (left staged, that package would replace the library at the next start), and none is.
    pending = os.path.join(data_home, "com.wepo.lmv", ".pending_import", "pending_import.json")
    ipc(d, "import_full_package_cmd", {"packagePath": package})
    wrong = os.path.join(work, "notes.lmvp")
    with open(wrong, "w") as f:
        f.write("not a package")
    mark = len(notices(d))

    def pick_import():
        click(d, "//button[contains(@class,'data-import-btn')]")
        confirm_box(d, "确认导入完整包")

    driven = with_dialog(d, pick_import, wrong)
    said, seen = wait_notice(d, mark, lambda t: t.startswith("导入失败"), 30)
    time.sleep(0.4)  # past the notice's fade-in
    root_shot("61-import-wrong-file.png")
    check("a wrong file after a staging: 导入失败 says no import is pending any more, and none is",
          driven and said and "现在没有等待恢复的导入" in said and not os.path.exists(pending), (driven, said, seen))

    pid = d.app_pid()
    known = app_windows(pid)
    click(d, "//button[contains(@class,'data-import-btn')]")
    asked = confirm_box(d, "确认导入完整包")
    check("import asks first", asked and asked.startswith("导入完整包会在下次启动时直接覆盖"), asked)
    driven = drive_file_dialog(pid, known, package)
    ready = wait_for(d, "const b = [...document.querySelectorAll('.el-message-box')].find(b => b.offsetParent !== null);"
                        "return b ? b.innerText : null;", 30)
    check("import through the open dialog: 导入包已就绪 with 关闭程序", driven and ready and "导入包已就绪" in ready
          and "关闭程序" in ready, (driven, ready, notices(d)[mark:]))
    check("the package is staged", os.path.exists(pending))
    time.sleep(0.6)  # past the box's fade-in
    root_shot("61-import-ready.png")
    try:
        click(d, "//div[contains(@class,'el-message-box__btns')]//button[normalize-space(.)='关闭程序']")
    except RuntimeError:
        pass  # the window may go before the click is answered
    deadline = time.time() + 15
    while time.time() < deadline and pid and running(pid):
        time.sleep(0.2)
    check("关闭程序 ends the program", not running(pid))


def after_restart(d):
    check("restarted", open_admin(d))
    names = [b["name"] for b in ipc(d, "get_backgrounds")]
    scale = ipc(d, "get_setting", {"key": "page_scale"})
    exhibits = [e["project_name"] for e in ipc(d, "get_exhibits")]
    check("the restore at start brings back the exported library and keeps the page scale",
          "导出后新增" not in names and "展厅海报" in names and exhibits == ["机械臂"] and scale == "1.25",
          (names, exhibits, scale))
    check("the staged import is used up",
          not os.path.exists(os.path.join(data_home, "com.wepo.lmv", ".pending_import", "pending_import.json")))
    shot(d, "62-after-restore.png")


d = Driver(binary)
try:
    if check("admin opens", open_admin(d)):
        for step in [exhibits_screen, assets_screen, backgrounds_screen, settings_screen, config_while_busy, logs_screen,
                     data_screen]:
            try:
                close_overlays(d)
                step(d)
            except Exception as e:  # one broken screen must not hide the others
                check(f"{step.__name__} ran to its end", False, repr(e))
                root_shot(f"fail-{step.__name__}.png")
finally:
    d.quit()

d = Driver(binary)
try:
    after_restart(d)
except Exception as e:
    check("after_restart ran to its end", False, repr(e))
finally:
    d.quit()

shutil.rmtree(work, ignore_errors=True)
finish()
