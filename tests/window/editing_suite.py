"""Real-window suite of the configuration editor and the display's visual editor: lumivane under
Xvfb against the real core, driven through WebKitWebDriver with real key presses and pointer
moves.

usage: editing_suite.py <lumivane binary> <artefact dir>
       (run inside xvfb-run with a fresh XDG_DATA_HOME; tests/window/run.sh does both)

Covers what the fake core cannot show: typing into the JSON tab keeps the caret and half-typed
text and stores what was typed; the editor's "编辑位置" → visual editor → drag → 取消 (or leaving
the screen) stores nothing, and a later save keeps the stored position exactly; the dragged label
stays shown past the overlays' hide delay while its edit runs; a hovered tile
of the side menu is not clipped. Screenshots of the editor, the visual editor and the hovered
tile go to the artefact directory.
"""
import base64
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from wd import Driver, check, finish, wait_for, window_origin, xdotool  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
BACKSPACE, TAB = "\ue003", "\ue004"

binary, artefacts = sys.argv[1], sys.argv[2]
os.makedirs(artefacts, exist_ok=True)
sitepack = os.path.join(os.environ["XDG_DATA_HOME"], "com.wepo.lmv", "sitepack")
model_dir = os.path.join(sitepack, "鼎")
os.makedirs(model_dir, exist_ok=True)
glb = subprocess.run(
    ["node", "--input-type=module", "-e",
     "import { makeBoxGlb } from './fixtures.js';"
     "process.stdout.write(Buffer.from(makeBoxGlb({ size: 1.5, color: [0.7, 0.45, 0.2] })).toString('base64'))"],
    cwd=os.path.join(HERE, "../../ui/tests/three"), check=True, capture_output=True, text=True).stdout
with open(os.path.join(model_dir, "m.glb"), "wb") as f:
    f.write(base64.b64decode(glb))

# Positions a drag cannot produce (off the drag band, more decimals than a drag keeps): a
# cancelled edit and a later save must keep them as they are.
STORED_POS = {"x": 0.123456, "y": 0.02}


def next_frames(d, n=2):
    d.run_async("for (let i = 0; i < arguments[0]; i++) await new Promise(r => requestAnimationFrame(r));", n)


def shot(d, name):
    with open(os.path.join(artefacts, name), "wb") as f:
        f.write(base64.b64decode(d.cmd("GET", "/screenshot")))


def root_shot(name):
    """The X root window: the only screenshot that shows the WebGL canvas."""
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, name)], check=False)


def find_xpath(d, xpath):
    return d.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]


def click_el(d, el):
    d.cmd("POST", f"/element/{el}/click", {})


def click_text(d, scope_css, text):
    """Clicks the element under `scope_css` whose own text is `text` (a button, a tab)."""
    sel = d.run("""
        const [scope, text] = arguments;
        const all = [...document.querySelectorAll(scope + ' button, ' + scope + ' .el-tabs__item')];
        const hit = all.find(e => e.innerText.trim() === text && e.offsetParent !== null);
        if (!hit) return null;
        hit.setAttribute('data-probe', 'x'); return true;""", scope_css, text)
    if not sel:
        return False
    el = d.cmd("POST", "/element", {"using": "css selector", "value": "[data-probe='x']"})[ELEMENT]
    d.run("document.querySelector(\"[data-probe='x']\").removeAttribute('data-probe')")
    click_el(d, el)
    return True


def keys(d, text):
    acts = []
    for ch in text:
        acts += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": acts}]})
    d.cmd("DELETE", "/actions")


def pointer(d, steps):
    d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": steps}]})
    d.cmd("DELETE", "/actions")


def stored_point(d):
    cfg = d.call("get_exhibit_config", {"exhibitId": exhibit_id})
    return ((cfg.get("plus_tpoints") or {}).get("Part001") or {}).get("screenPos")


def save_and_wait(d, scope):
    """Clicks "保存配置" under `scope` and waits for its answer; the message tells which it was."""
    d.run("document.querySelectorAll('.el-message').forEach(m => m.remove())")
    click_text(d, scope, "保存配置")
    return wait_for(d, "return [...document.querySelectorAll('.el-message')].map(m => m.innerText).join('|')", 10)


JSON_AREA = "textarea.json-preview"


def area_state(d):
    return d.run("const a = document.querySelector(arguments[0]);"
                 "return a && {value: a.value, caret: a.selectionStart, focused: document.activeElement === a};",
                 JSON_AREA)


def open_editor(d):
    d.run("location.hash = arguments[0]", "#/exhibit-config/%d/%s" % (exhibit_id, "%E9%BC%8E"))
    return wait_for(d, "return document.querySelector('.ec-title')?.innerText.includes('展品配置') &&"
                       " !document.querySelector('.el-loading-mask:not([style*=\"display: none\"])')")


d = Driver(binary)
try:
    wait_for(d, "return !!document.querySelector('.screen-main')")
    exhibit_id = d.call("save_exhibit", {"item": {"project_name": "鼎", "item_type": "m3d",
                                                  "model_path": "/sitepack/鼎/m.glb", "sort_order": 0,
                                                  "is_default": 0, "is_enabled": 1}})
    d.call("save_exhibit_config", {"exhibitId": exhibit_id, "config": {
        "plus": True, "title_name": True, "name": "",
        "plus_tpoints": {"Part001": {"name": "青铜鼎腹部", "screenPos": STORED_POS},
                         "Part002": {"name": "鼎足", "screenPos": {"x": 0.5, "y": 0.85}}}}})

    # ---- typing into the JSON tab ----
    check("editor opens", bool(open_editor(d)))
    check("JSON tab opens", click_text(d, ".exhibit-config", "JSON配置"))
    wait_for(d, "return !!document.querySelector(arguments[0])?.offsetParent", 5, JSON_AREA)
    click_el(d, d.cmd("POST", "/element", {"using": "css selector", "value": JSON_AREA})[ELEMENT])
    text = area_state(d)["value"]
    anchor = '"name": "'
    at = text.index(anchor) + len(anchor)
    d.run("const a = document.querySelector(arguments[0]); a.focus(); a.setSelectionRange(arguments[1], arguments[1]);",
          JSON_AREA, at)
    keys(d, "Bronze")
    s = area_state(d)
    check("typed text stays where it was typed, caret after it",
          s["value"] == text[:at] + "Bronze" + text[at:] and s["caret"] == at + 6 and s["focused"],
          (s["caret"], at + 6, s["value"][at - 10:at + 20]))
    # Retype the key: the steps between do not all parse, and none of them may lose it.
    key_end = s["value"].index('"name"') + len('"name')
    d.run("const a = document.querySelector(arguments[0]); a.setSelectionRange(arguments[1], arguments[1]);",
          JSON_AREA, key_end)
    keys(d, BACKSPACE * 3)
    mid = area_state(d)
    check("a half-typed key stays as typed", '"n": "Bronze"' in mid["value"] and mid["caret"] == key_end - 3,
          mid["value"][:200])
    keys(d, "ame")
    back = area_state(d)
    check("the retyped key is back, caret in place", '"name": "Bronze"' in back["value"] and back["caret"] == key_end,
          (back["caret"], key_end))
    # Leave the area: the configuration's own text comes back, with what was typed in it.
    click_text(d, ".exhibit-config", "基础配置")
    name_value = wait_for(d, "const i = document.querySelector('.ect-name input'); return i && i.value", 5)
    check("the basic tab shows the typed name", name_value == "Bronze", name_value)
    click_text(d, ".exhibit-config", "JSON配置")
    wait_for(d, "return !!document.querySelector(arguments[0])?.offsetParent", 5, JSON_AREA)
    next_frames(d)
    shot(d, "editing-01-json-tab.png")
    # Invalid text on leaving: refused with a message, the draft stays.
    before = area_state(d)["value"]
    d.run("const a = document.querySelector(arguments[0]); a.focus(); a.setSelectionRange(1, 1);", JSON_AREA)
    keys(d, "x")
    click_text(d, ".exhibit-config", "基础配置")
    msg = wait_for(d, "return [...document.querySelectorAll('.el-message')].map(m => m.innerText).join('|')", 5)
    check("invalid JSON on leaving shows JSON格式错误", "JSON格式错误" in (msg or ""), msg)
    click_text(d, ".exhibit-config", "JSON配置")
    wait_for(d, "return !!document.querySelector(arguments[0])?.offsetParent", 5, JSON_AREA)
    check("the draft is kept after invalid JSON", area_state(d)["value"] == before)
    saved = save_and_wait(d, ".ec-actions")
    cfg = d.call("get_exhibit_config", {"exhibitId": exhibit_id})
    check("the typed name is stored", "配置保存成功" in (saved or "") and cfg.get("name") == "Bronze", (saved, cfg.get("name")))
    check("saving keeps the stored position exactly", stored_point(d) == STORED_POS, stored_point(d))

    # ---- editor → visual editor → drag → 取消 ----
    def enter_visual_editor():
        click_text(d, ".exhibit-config", "标注点配置")
        wait_for(d, "return !!document.querySelector('.ect-edit-position')?.offsetParent", 5)
        click_text(d, ".exhibit-config", "编辑位置")
        return wait_for(d, "const l = document.querySelector('.point-label[data-key=\"Part001\"]');"
                           "return location.hash.startsWith('#/main') && !!document.querySelector('.ve-toolbar')"
                           " && l && l.offsetParent !== null && (() => { const r = l.getBoundingClientRect();"
                           " return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}; })()",
                        60)

    # Far enough to end on the display, clear of the point toolbar.
    DRAG = (300, 400)

    def drag_label(at):
        """Drags the label with the X pointer (XTEST), as a person's mouse does: the press, the
        moves and the release reach the page as real events, the release's click included."""
        ox, oy = window_origin(d.app_pid())
        x, y = ox + at["x"], oy + at["y"]
        xdotool("mousemove", x, y)
        time.sleep(0.2)
        xdotool("mousedown", 1)
        for i in range(1, 11):
            xdotool("mousemove", x + DRAG[0] * i // 10, y + DRAG[1] * i // 10)
            time.sleep(0.05)
        time.sleep(0.3)
        xdotool("mouseup", 1)
        # The label is where the pointer let go of it once the page has drawn a frame or two.
        return wait_for(d, "const l = document.querySelector('.point-label[data-key=\"Part001\"]').getBoundingClientRect();"
                           "const at = {x: Math.round(l.left + l.width / 2), y: Math.round(l.top + l.height / 2)};"
                           "return Math.abs(at.x - arguments[0]) <= 4 && Math.abs(at.y - arguments[1]) <= 4 ? at : null;",
                        10, at["x"] + DRAG[0], at["y"] + DRAG[1])

    label = enter_visual_editor()
    check("编辑位置 opens the visual editor with the toolbar and the label", bool(label), label)
    check("the panel is collapsed for the edit",
          d.run("return !document.querySelector('.ve-panel') && !!document.querySelector('.ve-tab')"))
    moved = drag_label(label)
    check("the label follows the drag", bool(moved), label)
    # The drag ends with a click on the display; past the overlays' hide delay (5 s) the label
    # under edit is still there to be grabbed again, and the edit still runs.
    time.sleep(6.5)
    still = d.run("const l = document.querySelector('.point-label[data-key=\"Part001\"]');"
                  "const r = l && l.getBoundingClientRect();"
                  "return {shown: !!l && l.offsetParent !== null && r.width > 0, toolbar: !!document.querySelector('.ve-toolbar'),"
                  " x: r && Math.round(r.left + r.width / 2), y: r && Math.round(r.top + r.height / 2)};")
    check("the label under edit stays shown long after the drag, where it was dragged",
          still["shown"] and still["toolbar"] and moved and abs(still["x"] - moved["x"]) <= 2
          and abs(still["y"] - moved["y"]) <= 2, (moved, still))
    next_frames(d, 4)
    # Its leader line was painted anew and ends at the box's anchor, where the drag left it.
    line_end = d.run("const c = document.querySelector('canvas.annotation-lines');"
                     "const b = document.querySelector('.point-label[data-key=\"Part001\"]');"
                     "const k = c.width / c.clientWidth;"
                     "const x = Math.round(parseFloat(b.style.left) * k), y = Math.round(parseFloat(b.style.top) * k);"
                     "const px = c.getContext('2d').getImageData(x - 3, y - 3, 7, 7).data;"
                     "let white = 0; for (let i = 0; i < px.length; i += 4) if (px[i] > 200 && px[i + 3] > 200) white++;"
                     "return white;")
    check("the dragged label's leader line ends at its box", line_end > 0, line_end)
    root_shot("editing-02-visual-editor-drag.png")
    # The model stands still while the label is placed (rotation resumes 1 s after a touch).
    check("the model does not turn during the edit", d.run("return window.threeScene.controls.autoRotate") is False)
    # A click on another label flies no camera and hides nothing while the edit runs.
    other = d.run("const r = document.querySelector('.point-label[data-key=\"Part002\"]').getBoundingClientRect();"
                  "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};")
    ox, oy = window_origin(d.app_pid())
    xdotool("mousemove", ox + other["x"], oy + other["y"])
    time.sleep(0.2)
    xdotool("click", 1)
    time.sleep(1)
    seen = d.run("const l = document.querySelector('.point-label[data-key=\"Part001\"]');"
                 "return {focus: !!document.querySelector('.focus-buttons'), shown: !!l && l.offsetParent !== null};")
    check("a label clicked during the edit enters no focus view; the edited label stays", not seen["focus"] and seen["shown"], seen)
    # 保存配置 while the edit runs stores everything but the dragged, unconfirmed position.
    d.run("document.querySelector('.ve-tab').click()")
    wait_for(d, "return !!document.querySelector('.ve-panel')", 5)
    saved = save_and_wait(d, ".ve-actions")
    check("a save during the edit keeps the stored position; the edit goes on",
          "配置保存成功" in (saved or "") and stored_point(d) == STORED_POS and d.run("return !!document.querySelector('.ve-toolbar')"),
          (saved, stored_point(d)))
    click_text(d, ".ve-actions", "‹")
    wait_for(d, "return !!document.querySelector('.ve-tab')", 5)
    click_text(d, ".ve-toolbar", "取消")
    check("取消 ends the edit", bool(wait_for(d, "return !document.querySelector('.ve-toolbar')", 5)))
    check("取消 stores nothing", stored_point(d) == STORED_POS, stored_point(d))
    back_at = d.run("const l = document.querySelector('.point-label[data-key=\"Part001\"]').getBoundingClientRect();"
                    "return {x: Math.round(l.left + l.width / 2), y: Math.round(l.top + l.height / 2)};")
    check("the label is back where it was", abs(back_at["x"] - label["x"]) <= 2 and abs(back_at["y"] - label["y"]) <= 2,
          (label, back_at))
    # 刷新预览 after 取消 must not start the edit of the query's point again.
    click_text(d, ".ve-tab", "展开配置") or d.run("document.querySelector('.ve-tab').click()")
    wait_for(d, "return !!document.querySelector('.ve-panel')", 5)
    click_text(d, ".ve-actions", "刷新预览")
    wait_for(d, "return [...document.querySelectorAll('.el-message')].some(m => m.innerText.includes('预览已刷新'))", 60)
    check("刷新预览 does not restart the edit", not d.run("return !!document.querySelector('.ve-toolbar')"))
    next_frames(d, 4)
    root_shot("editing-03-visual-editor-panel.png")
    saved = save_and_wait(d, ".ve-actions")
    check("a save after 取消 keeps the stored position exactly",
          "配置保存成功" in (saved or "") and stored_point(d) == STORED_POS, (saved, stored_point(d)))

    # ---- leaving the screen during an edit cancels it ----
    click_text(d, ".ve-actions", "返回")
    check("返回 leads to the editor", bool(wait_for(d, "return location.hash.startsWith('#/exhibit-config/')", 10)))
    label = enter_visual_editor()
    check("a second edit starts", bool(label), label)
    drag_label(label)
    d.run("document.querySelector('.ve-tab').click()")
    wait_for(d, "return !!document.querySelector('.ve-panel')", 5)
    click_text(d, ".ve-actions", "返回")
    wait_for(d, "return location.hash.startsWith('#/exhibit-config/') && !!document.querySelector('.ec-title')", 10)
    check("leaving the display ends the edit",
          not d.run("return document.body.innerText.includes('正在编辑位置')"))
    saved = save_and_wait(d, ".ec-actions")
    check("the dragged position of the left edit is not stored",
          "配置保存成功" in (saved or "") and stored_point(d) == STORED_POS, (saved, stored_point(d)))
    fit = d.run("const t = document.querySelector('.ect-tpoints').getBoundingClientRect();"
                "const f = [...document.querySelectorAll('.ect-tpoint-form input, .ect-tpoint-form textarea')];"
                "return {n: f.length, right: Math.max(...f.map(e => e.getBoundingClientRect().right)), table: t.right,"
                " left: Math.min(...f.map(e => e.getBoundingClientRect().left)), tableLeft: t.left};")
    check("the expanded point form lies within the visible table",
          fit["n"] > 0 and fit["right"] <= fit["table"] + 1 and fit["left"] >= fit["tableLeft"] - 1, fit)
    next_frames(d)
    shot(d, "editing-04-editor-points.png")

    # ---- a hovered side-menu tile ----
    d.run("location.hash = '#/main'")
    wait_for(d, "return !!document.querySelector('.screen-main .side-fab')", 20)
    d.run("document.querySelector('.fab-button').click()")
    wait_for(d, "return document.querySelectorAll('.fab-top-item').length", 5)
    click_text(d, ".side-fab", "数字展品")
    tile = wait_for(d, "const t = document.querySelector('.fab-tile'); if (!t) return null; const r = t.getBoundingClientRect();"
                       "return r.width && {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};", 5)
    pointer(d, [{"type": "pointerMove", "x": tile["x"], "y": tile["y"], "origin": "viewport"}])
    time.sleep(0.4)  # past the 0.18 s hover transition
    geo = d.run("const t = document.querySelector('.fab-tile'), l = t.parentElement;"
                "const tr = t.getBoundingClientRect(), lr = l.getBoundingClientRect();"
                "return {tile: tr.left, list: lr.left, listPad: parseFloat(getComputedStyle(l).paddingLeft),"
                " hovered: t.matches(':hover'), moved: getComputedStyle(t).transform};")
    check("the hovered tile moves left and stays inside its list",
          geo["hovered"] and geo["tile"] >= geo["list"] - 0.5 and geo["moved"] != "none", geo)
    next_frames(d, 4)
    shot(d, "editing-05-hovered-tile.png")
finally:
    d.quit()

finish()
