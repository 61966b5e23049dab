"""Real-window suite of the exhibit display on real content: lumivane under Xvfb, driven through
WebKitWebDriver, its library filled through the page's own command transport.

usage: models_suite.py <lumivane binary> <artefact dir>
       (inside xvfb-run with a fresh XDG_DATA_HOME and ui/node_modules installed;
        tests/window/run.sh does all three)

Shows that Chinese text is drawn with real glyphs, that a model in every accepted form becomes
the current model when chosen from the side menu (a .gltf with a separate buffer file fails with
a message naming the exhibit), that loop playback steps over a broken model and a missing video,
and that a broken default exhibit still gives the background menu, the neighbours and the loop.
Full-window screenshots (the WebGL canvas shows only in those) go to the artefact directory.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from wd import Driver, check, finish, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))

binary, artefacts = sys.argv[1], sys.argv[2]
os.makedirs(artefacts, exist_ok=True)
data_home = os.environ["XDG_DATA_HOME"]
models = os.path.join(data_home, "com.wepo.lmv", "sitepack", "models")
subprocess.run(["node", os.path.join(ROOT, "tests/window/model_fixtures.mjs"), models], check=True,
               stdout=subprocess.DEVNULL)
picture = os.path.join(models, "bg.svg")
with open(picture, "w") as f:
    f.write('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#9cf"/></svg>')


def ipc(d, name, args=None):
    """One command as the page's bridge sends it; returns (status, body)."""
    r = d.ipc(name, args or {})
    return r["status"], r["body"]


def save_exhibit(d, name, order, model=None, video=None):
    status, body = ipc(d, "save_exhibit", {"item": {
        "id": None, "project_name": name, "description": f"{name} 的介绍", "preview_path": None,
        "model_path": os.path.join(models, model) if model else None,
        "video_path": os.path.join(models, video) if video else None,
        "item_type": "vd" if video else "m3d", "audio_path": None,
        "config_json": None, "sort_order": order, "is_default": 0, "is_enabled": 1, "folder_name": None}})
    assert status == 200, (name, status, body)
    # Every exhibit shows its title, so a failed one could be seen over the model before it.
    status, _ = ipc(d, "save_exhibit_config", {"exhibitId": body, "config": {"title_name": True}})
    assert status == 200, (name, status)
    return body


def reload_main(d):
    """Reloads the display so that it starts again from the library as it is now."""
    d.run("window.__before_reload = true; location.reload();")
    ok = wait_for(d, "return !window.__before_reload && !!(window.threeScene && window.threeScene.renderer)"
                     " && !!document.querySelector('.screen-main .side-fab')", 30)
    # Messages come and go within seconds: keep every text shown from now on.
    d.run("""window.__messages = [];
        new MutationObserver(() => document.querySelectorAll('.el-message').forEach(m => {
          const t = m.innerText.trim(); if (t && !window.__messages.includes(t)) window.__messages.push(t); }))
          .observe(document.body, {childList: true, subtree: true});""")
    return ok


CURRENT = """const s = window.threeScene; const m = s && s.currentModel.value;
    if (!m) return null; let meshes = 0; m.traverse(o => { if (o.isMesh) meshes++; });
    return {path: decodeURIComponent(s.currentModelPath.value || ''), visible: m.visible, meshes};"""


def current_file(d):
    c = d.run(CURRENT)
    return os.path.basename(c["path"]) if c and c["visible"] and c["meshes"] > 0 else None


def screen(name):
    """Full-window screenshot (shows the WebGL canvas) and the colour spread of its middle."""
    path = os.path.join(artefacts, name)
    subprocess.run(["import", "-window", "root", path], check=False)
    out = subprocess.run(["convert", path, "-gravity", "center", "-crop", "30%x30%+0+0", "+repage",
                          "-format", "%[fx:standard_deviation]", "info:"], capture_output=True, text=True)
    try:
        return float(out.stdout.strip())
    except ValueError:
        return None


def pick_from_menu(d, page, label, keep_open=False):
    """Opens the side menu, its list `page` (1 exhibits, 2 backgrounds) and returns the tile labels;
    with `label`, clicks that tile; otherwise closes the menu again unless `keep_open`."""
    d.cmd("POST", f"/element/{find(d, '.fab-button')}/click", {})
    wait_for(d, "return document.querySelectorAll('.fab-top-item').length", 5)
    d.cmd("POST", f"/element/{find(d, f'.fab-top-item:nth-child({page})')}/click", {})
    tiles = wait_for(d, "return Array.from(document.querySelectorAll('.fab-tile')).map(e => e.innerText.trim())", 5)
    if label is None:
        if keep_open:
            return tiles
        d.run("document.querySelector('.fab-button').click()")
        wait_for(d, "return !document.querySelector('.fab-panel')", 3)
        return tiles
    index = tiles.index(label) + 1
    d.cmd("POST", f"/element/{find(d, f'.fab-tile:nth-child({index})')}/click", {})
    wait_for(d, "return !document.querySelector('.fab-panel')", 3)
    return tiles


def find(d, css):
    return d.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]


def logged(d, *parts, timeout=10.0):
    """Whether the application log gets an entry holding every part (the page forwards in batches)."""
    deadline = time.time() + timeout
    while True:
        status, entries = ipc(d, "read_logs", {})
        if status == 200 and any(all(p in (e.get("message") or "") for p in parts) for e in entries or []):
            return True
        if time.time() > deadline:
            return False
        time.sleep(0.3)


d = Driver(binary)
try:
    check("the display comes up", bool(wait_for(d, "return !!(window.threeScene && window.threeScene.renderer)", 30)))

    # ---- Chinese text: real glyphs, not the box drawn for code points no font has ----
    glyphs = d.run("""
        const family = getComputedStyle(document.querySelector('.screen-main') || document.body).fontFamily;
        const draw = (text) => { const c = document.createElement('canvas'); c.width = 64; c.height = 64;
          const g = c.getContext('2d'); g.font = '40px ' + family; g.fillStyle = '#000';
          g.fillText(text, 4, 48); const px = g.getImageData(0, 0, 64, 64).data;
          let ink = 0; for (let i = 3; i < px.length; i += 4) ink += px[i] > 0 ? 1 : 0;
          return {text, ink, sig: Array.from(px.filter((_, i) => i % 4 === 3)).join(','), width: g.measureText(text).width}; };
        // U+0378 and U+0AF5 are unassigned: every font lacks them, so they show the missing-glyph box.
        const missing = [draw('\\u0378'), draw('\\u0af5')];
        const chinese = ['展', '品', '循', '环', '播', '放', '背', '景'].map(draw);
        return {family, missingSame: missing[0].sig === missing[1].sig,
          boxed: chinese.filter(c => missing.some(m => m.sig === c.sig)).map(c => c.text),
          blank: chinese.filter(c => c.ink === 0).map(c => c.text),
          distinct: new Set(chinese.map(c => c.sig)).size, count: chinese.length};""")
    check("Chinese characters are drawn with their own glyphs",
          not glyphs["boxed"] and not glyphs["blank"] and glyphs["distinct"] == glyphs["count"],
          {k: glyphs[k] for k in ("family", "boxed", "blank", "distinct", "missingSame")})

    # ---- pictures made in the page: the display draws video thumbnails as JPEG data: URLs ----
    r = d.run_async("""
        const c = document.createElement('canvas'); c.width = 8; c.height = 8;
        c.getContext('2d').fillRect(0, 0, 8, 8);
        const url = c.toDataURL('image/jpeg', 0.72);
        return await new Promise(res => { const i = new Image(); i.onload = () => res('loaded');
          i.onerror = () => res('refused'); i.src = url; });""")
    check("a picture made in the page as a data: URL shows", r == "loaded", r)

    # ---- every model form, chosen from the side menu ----
    forms = [("GLB 盒子", "box.glb"), ("内嵌 glTF", "box.gltf"), ("分离 glTF", "split.gltf"),
             ("OBJ 盒子", "box.obj"), ("FBX 盒子", "box.fbx"), ("FBX 二进制", "box-binary.fbx")]
    ids = {name: save_exhibit(d, name, i, model=f) for i, (name, f) in enumerate(forms)}
    check("display restarts with the forms", bool(reload_main(d)))
    before = screen("models-00-empty.png")
    for i, (name, file) in enumerate(forms):
        pick_from_menu(d, 1, name)
        if file == "split.gltf":
            msg = wait_for(d, "return (window.__messages || []).find(t => t.includes(arguments[0])) || ''", 15,
                           f"展品「{name}」的模型无法加载")
            check("a .gltf with a separate buffer file fails with a message naming the exhibit and the file",
                  "单独的文件（split.bin）" in (msg or ""), msg)
            check("the failure is logged with the display's tag", logged(d, "[gpu_mode] 展品模型加载失败:", name), name)
            time.sleep(1)
            title = d.run("const h = document.querySelector('.exhibit-title'); return h ? h.innerText : null")
            check("no title of the failed exhibit over the model before", title != name, title)
            check("the model before stays on screen", current_file(d) == forms[i - 1][1], d.run(CURRENT))
            screen(f"models-{i + 1:02d}-{file}.png")
            continue
        shown = wait_for(d, "const s = window.threeScene; const p = decodeURIComponent(s.currentModelPath.value || '');"
                            "const m = s.currentModel.value; let n = 0; m && m.traverse(o => { if (o.isMesh) n++; });"
                            "return p.endsWith('/' + arguments[0]) && m.visible && n > 0;", 20, file)
        check(f"{file} becomes the current model", bool(shown), d.run(CURRENT))
        if file == "box.gltf":
            # The picture went to the GPU while the model loaded and its decoded copy was closed.
            tex = wait_for(d, "let t = null; window.threeScene.currentModel.value.traverse(o => {"
                              " if (o.isMesh && o.material.map) t = o.material.map; });"
                              "const gpu = t && window.threeScene.renderer.properties.get(t).__webglTexture;"
                              "return t ? [t.userData.mimeType, !!gpu, t.image] : null;", 10)
            check("the embedded picture of the .gltf is its texture, on the GPU", tex == ["image/png", True, None], tex)
        title = wait_for(d, "const h = document.querySelector('.exhibit-title');"
                            "return h && h.innerText === arguments[0] ? h.innerText : null", 5, name)
        check(f"{file}: its title is shown", title == name, title)
        time.sleep(1.5)  # a few frames of the software renderer
        spread = screen(f"models-{i + 1:02d}-{file}.png")
        check(f"{file} is drawn in the middle of the window", spread is not None and before is not None
              and spread > before + 0.02, (before, spread))

    # ---- loop playback over [good, broken model, missing video, good] ----
    for name in ids:
        ipc(d, "set_exhibit_enabled", {"id": ids[name], "enabled": False})
    loop = [("循环一", "box.glb", None), ("坏模型", "cut.glb", None), ("缺视频", None, "missing.mp4"),
            ("循环四", "box.fbx", None)]
    loop_ids = {name: save_exhibit(d, name, 10 + i, model=m, video=v) for i, (name, m, v) in enumerate(loop)}
    ipc(d, "set_default_exhibit", {"id": loop_ids["循环一"]})
    ipc(d, "set_setting", {"key": "loop_time", "value": "1"})
    ipc(d, "set_setting", {"key": "auto_loop", "value": "true"})
    status, listed = ipc(d, "get_exhibits")
    enabled = [e["project_name"] for e in listed if e["is_enabled"] == 1]
    check("the loop's exhibits in their order", enabled == [n for n, _, _ in loop], enabled)
    reload_main(d)
    check("auto loop is on", bool(wait_for(d, "return !!document.querySelector('.loop-indicator')", 10)))
    reached = wait_for(d, "const p = decodeURIComponent(window.threeScene.currentModelPath.value || '');"
                          "return p.endsWith('/box.fbx') && (window.__messages || []).length >= 2;", 40)
    messages = d.run("return window.__messages")
    check("the loop reaches the last exhibit past a broken model and a missing video", bool(reached),
          (d.run(CURRENT), messages))
    check("both failures were named to the operator",
          any("展品「坏模型」的模型无法加载" in m for m in messages or [])
          and any("展品「缺视频」的视频无法播放" in m for m in messages or []), messages)
    check("both failures are logged", logged(d, "[gpu_mode] 展品模型加载失败:", "坏模型")
          and logged(d, "[gpu_mode] 展品视频播放失败:", "缺视频"))
    time.sleep(0.4)  # drawn, and before the next step a second later
    screen("models-10-loop-last.png")

    # ---- a broken default exhibit: the rest of the start still happens ----
    ipc(d, "set_default_exhibit", {"id": loop_ids["坏模型"]})
    ipc(d, "set_setting", {"key": "loop_time", "value": "3"})
    status, _ = ipc(d, "save_background", {"item": {"id": None, "name": "浅蓝背景", "item_type": "img",
                                                   "src_path": picture, "preview_path": None, "sort_order": 0}})
    check("background saved", status == 200, status)
    reload_main(d)
    msg = wait_for(d, "return (window.__messages || []).find(t => t.includes('展品「坏模型」的模型无法加载')) || ''", 15)
    check("the broken default exhibit is named", bool(msg), d.run("return window.__messages"))
    check("loop playback still starts", bool(wait_for(d, "return !!document.querySelector('.loop-indicator')", 10)))
    warmed = wait_for(d, "const keys = Array.from(window.threeScene.modelCache.keys()).map(decodeURIComponent);"
                         "return keys.some(k => k.endsWith('/box.glb')) && keys.some(k => k.endsWith('/box.fbx')) && keys;", 10)
    check("the neighbours of the broken default are preloaded", bool(warmed),
          d.run("return Array.from(window.threeScene.modelCache.keys())"))
    stepped = wait_for(d, "return decodeURIComponent(window.threeScene.currentModelPath.value || '').endsWith('/box.fbx')", 20)
    check("the loop steps on from the broken default", bool(stepped), d.run(CURRENT))
    tiles = pick_from_menu(d, 2, None, keep_open=True)
    check("the background menu lists the white and the stored background", tiles == ["系统白底", "浅蓝背景"], tiles)
    time.sleep(0.5)  # past the list's entry transition
    screen("models-11-background-menu.png")
finally:
    d.quit()

finish()
