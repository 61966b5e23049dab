"""Real-window suite of unattended playback and of fast switches: lumivane under Xvfb against the
real core, driven through WebKitWebDriver, with nobody pressing anything in the page.

usage: playback_suite.py <lumivane binary> <artefact dir>
       (run inside xvfb-run with a fresh XDG_DATA_HOME; tests/window/run.sh does both)

The cabinet runs unattended: a video exhibit with a sound track as the default exhibit, loop
playback on, and no click: the video must play with its sound and the loop must move on when it
ends. Narration, background music and a plus-button video started by script (no user gesture)
play too.

Out of sight and under a visitor's hand: a video without sound that the engine holds while the
window is hidden goes on when it is shown again, with no failure said; a right click on the
exhibit video opens no menu of the engine's (pause, loop, download); a plus button whose video
file is missing leaves no empty layer over the model.

Then the switch race: a small model is shown, a slow 21 MB model is chosen and, while it loads,
an exhibit without a model of its own (a playing video, a missing video, a model exhibit without
a file). When the slow load finishes it must not become the current model: not behind the
video, not in plain view, and its plus mode must not be live.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from wd import Driver, check, finish, wait_for  # noqa: E402

binary, artefacts = sys.argv[1], sys.argv[2]
os.makedirs(artefacts, exist_ok=True)
data_home = os.environ["XDG_DATA_HOME"]
media_dir = os.path.join(data_home, "com.wepo.lmv", "sitepack", "play")
os.makedirs(media_dir, exist_ok=True)

# ---- media made here ------------------------------------------------------------------------

CLIP_SECONDS = 4
subprocess.run(["ffmpeg", "-loglevel", "error", "-y",
                "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={CLIP_SECONDS}",
                "-f", "lavfi", "-i", f"sine=frequency=440:duration={CLIP_SECONDS}",
                "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                os.path.join(media_dir, "sound.mp4")], check=True, timeout=120)
subprocess.run(["ffmpeg", "-loglevel", "error", "-y",
                "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=120",
                "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-an",
                os.path.join(media_dir, "silent.mp4")], check=True, timeout=120)
subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=20",
                "-c:a", "libmp3lame", os.path.join(media_dir, "tone.mp3")], check=True, timeout=120)
probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "json",
                        os.path.join(media_dir, "sound.mp4")], capture_output=True, text=True, timeout=60)
streams = {(s["codec_type"], s["codec_name"]) for s in json.loads(probe.stdout or "{}").get("streams", [])}
check("the clip carries H.264 video and an AAC sound track", {("video", "h264"), ("audio", "aac")} <= streams, streams)


def glb(path, positions, indices, color, padding=0):
    """A binary glTF of one triangle mesh with a plain material; `padding` bytes of buffer that no
    accessor uses make the file as large as wanted while it stays cheap to draw."""
    pos = struct.pack(f"<{len(positions)}f", *positions)
    idx = struct.pack(f"<{len(indices)}I", *indices)
    extra = b"\0" * padding
    doc = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1, "material": 0}]}],
        "materials": [{"pbrMetallicRoughness": {"baseColorFactor": color + [1], "metallicFactor": 0}}],
        "buffers": [{"byteLength": len(pos) + len(idx) + len(extra)}],
        "bufferViews": [{"buffer": 0, "byteLength": len(pos), "target": 34962},
                        {"buffer": 0, "byteOffset": len(pos), "byteLength": len(idx), "target": 34963}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": len(positions) // 3, "type": "VEC3",
                       "min": [min(positions[i::3]) for i in range(3)], "max": [max(positions[i::3]) for i in range(3)]},
                      {"bufferView": 1, "componentType": 5125, "count": len(indices), "type": "SCALAR"}],
    }
    js = json.dumps(doc).encode()
    js += b" " * (-len(js) % 4)
    data = pos + idx + extra
    body = struct.pack("<I4s", len(js), b"JSON") + js + struct.pack("<I4s", len(data), b"BIN\0") + data
    with open(path, "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body)


# The small model: a cube.
corners = [c for x in (-1, 1) for y in (-1, 1) for z in (-1, 1) for c in (x, y, z)]
faces = [0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1, 2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3]
glb(os.path.join(media_dir, "small.glb"), corners, faces, [0.8, 0.2, 0.2])
# The slow model: a blue square in a 21 MB file, which takes the page about a second to fetch
# and parse here. One copy per race: a model loaded once is cached and comes at once next time.
square = [-1.5, -1.5, 0, 1.5, -1.5, 0, 1.5, 1.5, 0, -1.5, 1.5, 0]
for k in (1, 2, 3):
    glb(os.path.join(media_dir, f"slow-{k}.glb"), square, [0, 1, 2, 0, 2, 3], [0.1, 0.3, 0.9], padding=21_000_000)
check("the slow model is about 21 MB", os.path.getsize(os.path.join(media_dir, "slow-1.glb")) > 20_000_000)

# ---- the library, filed through the headless carrier before the window opens ----------------

sp = lambda name: "/sitepack/play/" + name  # noqa: E731


def exhibit(name, kind, model=None, video=None):
    return ("save_exhibit", {"item": {
        "id": None, "project_name": name, "description": None, "preview_path": None, "model_path": model,
        "video_path": video, "item_type": kind, "audio_path": None, "config_json": None,
        "sort_order": len(order), "is_default": 0, "is_enabled": 1, "folder_name": None}})


# The slow models lie out of reach of every neighbour preload (index + 1, + 2, − 1) of the
# exhibits shown before them: they must load when chosen, not earlier.
order = []
for name, kind, model, video in [
        ("有声视频", "vd", None, sp("sound.mp4")),
        ("小模型", "m3d", sp("small.glb"), None),
        ("视频展品", "vd", None, sp("sound.mp4")),
        ("静音视频", "vd", None, sp("silent.mp4")),
        ("缺视频", "vd", None, sp("missing.mp4")),
        ("无模型", "m3d", None, None),
        ("间隔一", "vd", None, sp("sound.mp4")),
        ("间隔二", "vd", None, sp("sound.mp4")),
        ("慢模型一", "m3d", sp("slow-1.glb"), None),
        ("慢模型二", "m3d", sp("slow-2.glb"), None),
        ("慢模型三", "m3d", sp("slow-3.glb"), None),
        ("缺模型", "m3d", sp("missing.glb"), None)]:
    order.append((name, kind, model, video))
calls = []
for i, (name, kind, model, video) in enumerate(order):
    calls.append(exhibit(name, kind, model, video))
    calls[-1][1]["item"]["sort_order"] = i
PLUS = {"plus": True, "title_name": True, "plus_anim": {"fps": 30, "spite": [1, 2, 3, 4], "idel": [5, 6]},
        "buttons": {"慢按钮": {"video": sp("sound.mp4"), "mode": "once"}}}
configs = {
    "有声视频": {"title_name": True},
    "小模型": {"plus": True, "title_name": True, "intro": {"text": "小模型介绍", "audio": sp("tone.mp3"), "mode": "once"},
            "buttons": {"播放视频": {"video": sp("sound.mp4"), "mode": "once"},
                        "缺失视频": {"video": sp("missing.mp4"), "mode": "once"}}},
    "慢模型一": PLUS, "慢模型二": PLUS, "慢模型三": PLUS,
}
ids = {name: i + 1 for i, (name, *_rest) in enumerate(order)}
calls += [("save_exhibit_config", {"exhibitId": ids[k], "config": v}) for k, v in configs.items()]
calls += [("set_default_exhibit", {"id": 1}),
          ("set_setting", {"key": "auto_loop", "value": "true"}),
          ("set_setting", {"key": "loop_time", "value": "30"}),
          ("set_setting", {"key": "background_music", "value": sp("tone.mp3")})]
invoke = os.path.join(os.path.dirname(binary), "lmv-invoke")
lines = "".join(f"{name} {json.dumps(args, ensure_ascii=False)}\n" for name, args in calls)
seeded = subprocess.run([invoke], input=lines, capture_output=True, text=True, timeout=120)
answers = seeded.stdout.splitlines()
check("library filed", len(answers) == len(calls) and all(a.startswith("ok ") for a in answers),
      "\n".join(answers)[-800:] + seeded.stderr[-400:])

# ---- page helpers -----------------------------------------------------------------------------

VIDEO = """const el = document.querySelector('.exhibit-video');
    return el ? {src: el.currentSrc || '', t: el.currentTime, paused: el.paused, muted: el.muted, volume: el.volume,
                 shown: el.offsetParent !== null, error: el.error ? el.error.code : null, ended: el.ended,
                 audio: typeof el.webkitAudioDecodedByteCount === 'number' ? el.webkitAudioDecodedByteCount : null}
              : null;"""

CURRENT = """const s = window.threeScene; const m = s && s.currentModel.value;
    return {path: decodeURIComponent((s && s.currentModelPath.value) || ''), visible: !!(m && m.visible),
            plus: !!(s && s.isPlusMode()), pending: s ? s.pendingLoads.size : -1};"""

# The side menu pressed by script: element clicks from a script are no user gesture. The menu
# renders in a microtask after each press, so a choice takes no frame of the (slow, software)
# renderer: the page runs on between tasks only where an entry is not there yet.
CHOOSE = """
window.__settle = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };
window.__until = async (find) => {
  for (let i = 0; i < 200; i++) {
    await window.__settle();
    const found = find();
    if (found) return found;
    await new Promise(r => setTimeout(r, 5));
  }
  return null;
};
window.__choose = async (name) => {
  const live = () => document.querySelector('.fab-panel:not(.fab-panel-leave-active)');
  if (!live()) document.querySelector('.fab-button').click();
  const top = await window.__until(() => live() && Array.from(live().querySelectorAll('.fab-top-item'))
    .find(b => b.innerText.trim() === '数字展品'));
  if (top) top.click();
  const tile = await window.__until(() => live() && Array.from(live().querySelectorAll('.fab-tile'))
    .find(t => t.innerText.trim() === name));
  if (!tile) throw new Error('no tile ' + name);
  // What was still loading at the moment of this choice.
  const pending = window.threeScene ? Array.from(window.threeScene.pendingLoads.keys()).map(decodeURIComponent) : [];
  tile.click();
  return pending;
};
window.__press = async (label) => {
  // Some entries leave the menu open.
  if (!document.querySelector('.fab-panel:not(.fab-panel-leave-active)')) document.querySelector('.fab-button').click();
  const entry = await window.__until(() => Array.from(document.querySelectorAll('.fab-panel:not(.fab-panel-leave-active)'
    + ' .fab-top-item')).find(b => b.innerText.trim() === label));
  if (!entry) throw new Error('no entry ' + label);
  entry.click();
  return true;
};"""


def choose(d, name):
    """The exhibit `name` chosen from the side menu by script; what was loading at that moment."""
    r = d.run_async("return await window.__choose(arguments[0]);", name)
    check(f"the menu offers {name}", isinstance(r, list), r)
    return r if isinstance(r, list) else []


def press(d, label):
    r = d.run_async("return await window.__press(arguments[0]);", label)
    check(f"the menu offers {label}", r is True, r)


def screen(name, d):
    d.run_async("for (let i = 0; i < 3; i++) await new Promise(r => requestAnimationFrame(r));")
    time.sleep(0.3)
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, name)], check=False)


def app_window(d):
    """The largest X window of the app: (id, x, y, width, height)."""
    best = None
    for w in subprocess.run(["xdotool", "search", "--pid", str(d.app_pid())], capture_output=True,
                            text=True, timeout=30).stdout.split():
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], capture_output=True, text=True,
                             timeout=30).stdout
        g = dict(line.split("=", 1) for line in geo.split())
        box = (w, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))
        if best is None or box[3] * box[4] > best[3] * best[4]:
            best = box
    return best


def model_shown(d, file):
    return wait_for(d, "const s = window.threeScene; const m = s && s.currentModel.value;"
                       "return !!m && m.visible && decodeURIComponent(s.currentModelPath.value || '')"
                       ".endsWith('/' + arguments[0]);", 30, file)


def played(d, suffix):
    """The last element the page started with a source ending in `suffix` (Audio objects too)."""
    return d.run("const els = (window.__played || []).filter(e => (e.currentSrc || e.src || '').endsWith(arguments[0]));"
                 "const e = els[els.length - 1];"
                 "return e ? {t: e.currentTime, paused: e.paused, muted: e.muted, error: e.error ? e.error.code : null} : null;",
                 suffix)


def keeps_playing(d, suffix, timeout=15):
    """The element's clock advances over a second while it stays unpaused."""
    deadline = time.time() + timeout
    first = None
    while time.time() < deadline:
        s = played(d, suffix)
        if s and not s["paused"] and s["error"] is None and s["t"] > 0:
            if first is None:
                first = s
            elif s["t"] > first["t"] + 0.5:
                return True, s
        time.sleep(0.2)
    return False, played(d, suffix)


d = Driver(binary)
try:
    # ---- started straight into the video exhibit, nobody at the window ----
    start = wait_for(d, "const v = document.querySelector('.exhibit-video');"
                        "return !!v && v.currentTime > 0 && !v.paused;", 30)
    first = d.run(VIDEO)
    time.sleep(1.2)
    later = d.run(VIDEO)
    check("the default video exhibit plays with nobody at the window", bool(start) and later and first
          and later["t"] > first["t"] + 0.5 and not later["paused"], (first, later))
    check("it plays with its sound on", later and not later["muted"] and later["volume"] == 1
          and (later["audio"] is None or later["audio"] > 0), later)
    check("no failure is shown", not d.run("return document.querySelector('.el-message--error') ?"
                                           " document.querySelector('.el-message--error').innerText : null"),
          d.run("return document.body.innerText.slice(0, 300)"))
    check("the loop indicator is on", bool(d.run("return !!document.querySelector('.loop-indicator')")))
    screen("playback-01-unattended-video.png", d)
    moved = model_shown(d, "small.glb")
    check("when the video ends the loop moves on to the next exhibit", bool(moved), (d.run(CURRENT), d.run(VIDEO)))
    check("the loop goes on", bool(d.run("return !!document.querySelector('.loop-indicator')")))
    screen("playback-02-loop-moved-on.png", d)

    # ---- narration, music and a plus video, started without a gesture ----
    d.run("window.__played = []; const play = HTMLMediaElement.prototype.play;"
          "HTMLMediaElement.prototype.play = function () { window.__played.push(this); return play.call(this); };")
    d.run(CHOOSE)
    choose(d, "小模型")
    model_shown(d, "small.glb")
    press(d, "介绍")
    ok, s = keeps_playing(d, "/tone.mp3")
    check("the introduction's narration plays without a gesture", ok and not s["muted"], s)
    pressed = d.run_async("const b = await window.__until(() => Array.from(document.querySelectorAll('.plus-button'))"
                          ".find(b => b.innerText.trim() === '播放视频')); if (b) b.click(); return !!b;")
    check("the plus button is there", pressed is True, pressed)
    ok, s = keeps_playing(d, "/sound.mp4")
    check("a plus-button video plays with its sound without a gesture", ok and not s["muted"], s)
    d.run("const c = document.querySelector('.plus-video'); if (c) c.click();")
    wait_for(d, "return !document.querySelector('.plus-video')", 5)
    pressed = d.run_async("const b = await window.__until(() => Array.from(document.querySelectorAll('.plus-button'))"
                          ".find(b => b.innerText.trim() === '缺失视频')); if (b) b.click(); return !!b;")
    asked = wait_for(d, "return (window.__played || []).some(e => (e.currentSrc || e.src || '').endsWith('/missing.mp4'))", 15)
    gone = wait_for(d, "return !document.querySelector('.plus-video')", 20)
    check("a plus button whose video file is missing leaves no empty layer over the model",
          pressed is True and bool(asked) and bool(gone),
          (pressed, asked, d.run("const v = document.querySelector('.plus-video video');"
                                 "return v ? {error: v.error && v.error.code, src: v.currentSrc} : null")))
    press(d, "背景音乐")
    time.sleep(0.5)
    ok, s = keeps_playing(d, "/tone.mp3")
    check("the background music plays without a gesture", ok and not s["muted"], s)
    press(d, "背景音乐")
    check("and pauses on the second press", bool(wait_for(d, "return (window.__played || []).filter(e =>"
                                                          " (e.src || '').endsWith('/tone.mp3')).every(e => e.paused)", 5)))

    # ---- out of sight, and under a visitor's hand ----
    choose(d, "静音视频")
    playing = wait_for(d, "const v = document.querySelector('.exhibit-video');"
                          "return !!v && (v.currentSrc || '').endsWith('/silent.mp4') && v.currentTime > 0.5 && !v.paused;", 30)
    check("the video without sound plays", bool(playing), d.run(VIDEO))
    win = app_window(d)
    subprocess.run(["xdotool", "windowunmap", win[0]], check=False, timeout=30)
    time.sleep(2)
    held = d.run("return {hidden: document.visibilityState, paused: document.querySelector('.exhibit-video').paused}")
    print(f"note: while the window is hidden the engine {'holds' if held['paused'] else 'plays'} it: {held}")
    time.sleep(11)  # well past the time a video may make no progress while it should play
    subprocess.run(["xdotool", "windowmap", win[0]], check=False, timeout=30)
    back = wait_for(d, "const v = document.querySelector('.exhibit-video');"
                       "return document.visibilityState === 'visible' && !!v && v.offsetParent !== null"
                       " && (v.currentSrc || '').endsWith('/silent.mp4') && !v.paused && v.currentTime > 0 && v.currentTime;", 15)
    time.sleep(1.5)
    later = d.run(VIDEO)
    said = d.run("return Array.from(document.querySelectorAll('.el-message--error')).map(e => e.innerText)")
    check("a video held while the window was hidden goes on when it is shown, and no failure is said",
          bool(back) and later and later["t"] > back and not said, (back, later, said))
    screen("playback-03-back-in-sight.png", d)

    d.run("window.__menus = []; window.addEventListener('contextmenu',"
          " e => window.__menus.push({on: e.target.className || e.target.tagName, prevented: e.defaultPrevented}));")
    x = win[1] + win[3] // 3
    y = win[2] + win[4] // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], check=False, timeout=30)
    time.sleep(1.0)
    screen("playback-04-right-click-on-video.png", d)
    subprocess.run(["xdotool", "key", "Escape"], check=False, timeout=30)
    menus = d.run("return window.__menus")
    check("a right click on the exhibit video opens no menu of the engine's",
          bool(menus) and all(m["prevented"] for m in menus) and any("exhibit-video" in str(m["on"]) for m in menus), menus)

    # ---- the switch race ----
    races = [("慢模型一", "视频展品"), ("慢模型二", "缺视频"), ("慢模型三", "无模型")]
    for k, (slow, then) in enumerate(races, start=1):
        slow_file = f"slow-{k}.glb"
        choose(d, "小模型")
        check(f"race {k}: the small model is shown first", bool(model_shown(d, "small.glb")), d.run(CURRENT))
        # The page's one thread is busy with the 21 MB file while it loads, so a timer set to come
        # 50 ms into the load may only run once it is over. The next choice is therefore made in
        # the very task in which the load begins (the menu renders in microtasks).
        pending = d.run_async("""
            const s = window.threeScene, load = s.loadModel, slow = arguments[2];
            let begun;
            const started = new Promise(r => (begun = r));
            s.loadModel = function (path, options) {
              const loading = load.call(this, path, options);
              if (decodeURIComponent(path).endsWith('/' + slow)) begun();
              return loading;
            };
            try {
              await window.__choose(arguments[0]);
              await Promise.race([started, new Promise(r => setTimeout(r, 10000))]);
              return await window.__choose(arguments[1]);
            } finally {
              s.loadModel = load;
            }""", slow, then, slow_file)
        check(f"race {k}: the slow load was still running when {then} was chosen",
              isinstance(pending, list) and any(p.endswith("/" + slow_file) for p in pending), pending)
        settled = wait_for(d, "const s = window.threeScene;"
                              "return s.pendingLoads.size === 0 && Array.from(s.modelCache.keys())"
                              ".some(p => decodeURIComponent(p).endsWith('/' + arguments[0]));", 60, slow_file)
        check(f"race {k}: the slow model arrived in the cache", bool(settled), d.run(CURRENT))
        time.sleep(1.5)  # frames of the software renderer after the arrival
        now = d.run(CURRENT)
        slow_visible = d.run("const s = window.threeScene; const e = Array.from(s.modelCache.entries())"
                             ".find(([p]) => decodeURIComponent(p).endsWith('/' + arguments[0]));"
                             "return e ? e[1].model.visible : null;", slow_file)
        check(f"race {k} ({then}): the overtaken model does not take the screen",
              now["path"].endswith("/small.glb") and slow_visible is False, (now, slow_visible))
        check(f"race {k} ({then}): its plus mode is not live", now["plus"] is False, now)
        title = d.run("const h = document.querySelector('.exhibit-title'); return h ? h.innerText : null")
        check(f"race {k} ({then}): no title of the overtaken exhibit", title != slow, title)
        if then == "视频展品":
            v = d.run(VIDEO)
            check(f"race {k}: the chosen video plays", v and v["shown"] and not v["paused"] and v["t"] > 0, v)
        screen(f"playback-{4 + k:02d}-race-{k}.png", d)

    # ---- a model file that is not there: the shell's own words stay in the log ----
    d.run("window.__said = []; new MutationObserver(() => document.querySelectorAll('.el-message--error').forEach(m => {"
          " if (!m.__seen) { m.__seen = true; window.__said.push(m.innerText); } }))"
          ".observe(document.body, {childList: true, subtree: true});")
    choose(d, "缺模型")
    said = wait_for(d, "return (window.__said || []).find(t => t.includes('缺模型')) || ''", 30)
    check("a missing model file is named in the display's words, without the shell's",
          said == "展品「缺模型」的模型无法加载: 文件无法读取或不是可显示的模型", (said, d.run("return window.__said")))
    screen("playback-08-missing-model.png", d)

    # ---- the missing files arrive, the records unchanged: the next showing finds them ----
    shutil.copy(os.path.join(media_dir, "small.glb"), os.path.join(media_dir, "missing.glb"))
    shutil.copy(os.path.join(media_dir, "sound.mp4"), os.path.join(media_dir, "missing.mp4"))
    choose(d, "缺模型")
    check("a model file that arrived later is shown the next time", bool(model_shown(d, "missing.glb")), d.run(CURRENT))
    choose(d, "缺视频")
    arrived = wait_for(d, "const v = document.querySelector('.exhibit-video');"
                          "return !!v && (v.currentSrc || '').endsWith('/missing.mp4') && !v.paused && v.currentTime > 0.5;", 30)
    check("a video file that arrived later plays the next time", bool(arrived), d.run(VIDEO))
finally:
    d.quit()

finish()
