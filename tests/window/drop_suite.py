"""Native drops on the real window: lumivane under Xvfb, a GTK drag source in a second process,
the pointer moved with XTEST (xdotool), so the drop goes through the X drag-and-drop protocol,
the GTK view and the page's own drop handler, as an operator's drop does.

usage: drop_suite.py <lumivane binary> <artefact dir>   (inside xvfb-run, fresh XDG_DATA_HOME)

A 70 MiB model dropped on the exhibit form's model zone must be uploaded from its local path:
without the path the page would refuse it (larger than what it may read into memory).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from wd import ELEMENT, Driver, check, click_el, finish, wait_for, window_origin, xdotool, xpath  # noqa: E402

binary, artefacts = sys.argv[1], sys.argv[2]
os.makedirs(artefacts, exist_ok=True)
HERE = os.path.dirname(os.path.abspath(__file__))


def native_drop(files, to_x, to_y, source_at=(1100, 1200), settle=0.5):
    """Drags `files` from a GTK source window onto the screen point (to_x, to_y) and drops; waits
    `settle` seconds after the release."""
    src = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drop_source.py"), *map(str, source_at), *files],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if src.stdout.readline().strip() != "ready":
            raise RuntimeError("drag source did not start")
        sx, sy = source_at[0] + 60, source_at[1] + 60
        xdotool("mousemove", sx, sy)
        time.sleep(0.2)
        xdotool("mousedown", 1)
        steps = 12
        for i in range(1, steps + 1):
            xdotool("mousemove", sx + (to_x - sx) * i // steps, sy + (to_y - sy) * i // steps)
            time.sleep(0.08)
        time.sleep(0.8)  # the view fetches the drag's data while it hovers
        xdotool("mousemove", to_x + 2, to_y + 1)
        time.sleep(0.5)
        xdotool("mouseup", 1)
        time.sleep(settle)
    finally:
        src.stdin.close()
        src.wait(timeout=10)


work = tempfile.mkdtemp()
big = os.path.join(work, "大模型 big.glb")
with open(big, "wb") as f:
    f.truncate(70 * 1024 * 1024)
    f.seek(0)
    f.write(b"glTF")
# Large enough that its copy into the library takes a moment (the store refuses videos over 500 MB).
hall = os.path.join(work, "大厅 hall.mp4")
with open(hall, "wb") as f:
    f.truncate(490 * 1024 * 1024)

d = Driver(binary)
try:
    wait_for(d, "return !!document.querySelector('#app')")
    d.run("location.hash = '#/admin'")
    check("exhibit page shown", bool(wait_for(d, "return !!document.querySelector('.em-add')")))
    d.cmd("POST", "/element/" + d.cmd("POST", "/element", {"using": "css selector", "value": ".em-add"})
          ["element-6066-11e4-a52e-4f735466cecf"] + "/click", {})
    zone = wait_for(d, "const z = document.querySelector('.em-model-zone'); if (!z) return null;"
                       "const r = z.getBoundingClientRect(); return r.width > 0 && {x: r.x, y: r.y, w: r.width, h: r.height};")
    check("model drop zone shown", bool(zone), zone)
    time.sleep(0.5)  # the dialog's zone handlers are attached shortly after it opens
    # The page's own drop handler runs; record what it was handed.
    d.run("window.__drops = []; document.addEventListener('drop', e => window.__drops.push("
          "Array.from(e.dataTransfer.files).map(f => ({name: f.name, size: f.size, path: f.path || null}))), true);")
    ox, oy = window_origin(d.app_pid())
    native_drop([big], ox + int(zone["x"] + zone["w"] / 2), oy + int(zone["y"] + zone["h"] / 2))
    drops = wait_for(d, "return window.__drops.length && window.__drops", 10)
    check("the page's drop event carries the file's local path",
          drops == [[{"name": "大模型 big.glb", "size": 70 * 1024 * 1024, "path": big}]], drops)
    linked = wait_for(d, "return document.body.innerText.includes('模型已上传到资产库并关联')", 30)
    check("a 70 MiB drop is uploaded and linked", bool(linked),
          d.run("return Array.from(document.querySelectorAll('.el-message')).map(e => e.innerText)"))
    assets = d.ipc("list_assets", json.dumps({"assetType": "model", "search": None}))
    got = [(a.get("original_name"), a.get("file_size")) for a in (assets.get("body") or [])]
    check("the asset holds the whole file", ("大模型 big.glb", 70 * 1024 * 1024) in got, assets)
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "10-drop.png")], check=False)

    # A file the page holds without a path (made in the page, dropped by a drop event) goes as
    # its bytes: a small one beside the call's arguments, a large one ahead in pieces.
    def pattern(n):
        return bytes(((i * 2654435761) >> 13) & 255 for i in range(n))
    for name, size in [("小.glb", 300 * 1024 + 7), ("大.glb", 9 * 1024 * 1024 + 3)]:
        d.run("window.__drops = [];")
        d.run("""const n = arguments[1], b = new Uint8Array(n);
                 for (let i = 0; i < n; i++) b[i] = Number((BigInt(i) * 2654435761n) >> 13n & 255n);
                 const dt = new DataTransfer(); dt.items.add(new File([b], arguments[0]));
                 setTimeout(() => document.querySelector('.em-model-zone').dispatchEvent(
                   new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt})));""", name, size)
        wait_for(d, "return window.__drops.length", 10)
        time.sleep(1)
        wait_for(d, "return !document.querySelector('.em-model-zone .el-progress')", 30)
        assets = d.ipc("list_assets", json.dumps({"assetType": "model", "search": None}))["body"] or []
        stored = next((a for a in assets if a.get("original_name") == name), None)
        got = None
        if stored:
            with open(os.path.join(os.environ["XDG_DATA_HOME"], "com.wepo.lmv", stored["file_path"].lstrip("/")), "rb") as f:
                got = f.read()
        check(f"a dropped {size}-byte file without a path is stored whole", got == pattern(size),
              (stored, len(got) if got is not None else None))

    # A 490 MiB video dropped on a new exhibit's form, 取消 pressed while it uploads and 添加展品
    # at once: the file lands in the library, no exhibit is made, and the next form is empty.
    def click(sel, within=5.0):
        """Clicks as soon as the element takes the click (a dialog fading out still covers the page)."""
        deadline = time.time() + within
        while True:
            try:
                return click_el(d, d.cmd("POST", "/element", {"using": "css selector", "value": sel})[ELEMENT])
            except RuntimeError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    click(".em-dialog .em-cancel")
    wait_for(d, "return !document.querySelector('.em-dialog') || document.querySelector('.em-dialog').offsetParent === null", 5)
    before = [e["id"] for e in d.ipc("get_exhibits")["body"]]
    click(".em-add")
    wait_for(d, "return !!document.querySelector('.em-dialog .em-type')")
    click_el(d, xpath(d, "//div[contains(@class,'em-dialog')]//label[contains(@class,'el-radio')][normalize-space(.)='视频']"))
    zone = wait_for(d, "const z = document.querySelector('.em-video-zone'); if (!z) return null;"
                       "const r = z.getBoundingClientRect(); return r.width > 0 && {x: r.x, y: r.y, w: r.width, h: r.height};")
    check("video drop zone shown", bool(zone), zone)
    time.sleep(0.5)
    d.run("window.__drops = [];")
    native_drop([hall], ox + int(zone["x"] + zone["w"] / 2), oy + int(zone["y"] + zone["h"] / 2), settle=0.05)
    uploading = wait_for(d, "return !!document.querySelector('.em-video-zone .el-progress') && "
                            "document.querySelector('.em-dialog .em-busy-note')?.innerText", 5)
    d.run_async("for (let i = 0; i < 2; i++) await new Promise(r => requestAnimationFrame(r));")
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "11-drop-uploading.png")], check=False)
    click(".em-dialog .em-cancel")
    click(".em-add")
    check("取消 closes the dialog while the video uploads, saying the link is dropped",
          uploading == "文件上传中；现在关闭将不再关联到展品（文件仍会保存到资产库）", uploading)
    told = wait_for(d, "return [...document.querySelectorAll('.el-message')].map(e => e.innerText)"
                       ".find(t => t.includes('未关联到展品')) || null", 60)
    check("the upload ends in the library and says it linked nothing",
          told == '"大厅 hall.mp4" 已上传到资产库，未关联到展品（对话框已关闭）', told)
    videos = d.ipc("list_assets", json.dumps({"assetType": "video", "search": None}))["body"] or []
    check("the whole video is in the library", [(a["original_name"], a["file_size"]) for a in videos]
          == [("大厅 hall.mp4", 490 * 1024 * 1024)], videos)
    after = [e["id"] for e in d.ipc("get_exhibits")["body"]]
    check("no exhibit was made for it", after == before, (before, after))
    form = d.run("const d = document.querySelector('.em-dialog'); return d && d.offsetParent !== null && {"
                 " title: d.querySelector('.el-dialog__title').innerText,"
                 " name: d.querySelector('.em-name input').value,"
                 " model: d.querySelector('.em-model-zone input')?.value, busy: !!d.querySelector('.el-progress')};")
    check("the next form is a new, empty one", form and form["title"] == "添加展品" and form["name"].startswith("exhibit_")
          and form["model"] == "" and not form["busy"], form)
    click(".em-dialog .em-save")
    saved = wait_for(d, "return document.body.innerText.includes('添加成功')", 20)
    rows = d.ipc("get_exhibits")["body"]
    new = [e for e in rows if e["id"] not in before]
    check("its 保存 adds one record of its own, without the video",
          saved and len(new) == 1 and not new[0].get("video_path") and new[0]["project_name"] == form["name"], new)
finally:
    d.quit()
    os.remove(big)
    os.remove(hall)
    os.rmdir(work)

finish()
