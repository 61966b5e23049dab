"""Real-window suite of video and audio: lumivane under Xvfb against the real core, driven through
WebKitWebDriver and the display's own side menu.

usage: media_suite.py <lumivane binary> <artefact dir>
       (run inside xvfb-run with a fresh XDG_DATA_HOME; tests/window/run.sh does both)

ffmpeg makes a short clip in each container the library takes (.mp4 and .mov with H.264/AAC,
.webm with VP8/Opus and VP9/Opus, .mkv) and MP3, WAV and Ogg audio; lmv-invoke files them as
video exhibits, video backgrounds, media-viewer items of a model exhibit, a plus-button video, an
introduction's narration and the background music. Each video must reach a painted frame and
play in each of those places, each sound must play, and the management pages must show frames
of the videos.
"""
import json
import os
import struct
import subprocess
import sys
import time
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(__file__))
from wd import Driver, check, click_el, finish, menu, xpath, wait_for as wd_wait_for  # noqa: E402


binary, artefacts = sys.argv[1], sys.argv[2]
os.makedirs(artefacts, exist_ok=True)
data_home = os.environ["XDG_DATA_HOME"]
app_dir = os.path.join(data_home, "com.wepo.lmv")
media_dir = os.path.join(app_dir, "sitepack", "media")
os.makedirs(media_dir, exist_ok=True)


# ---- media made here ----------------------------------------------------------------------

PICTURE = ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3"]
TONE = ["-f", "lavfi", "-i", "sine=frequency=440:duration=3"]
H264_AAC = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-c:a", "aac"]
VIDEOS = [  # (label, file, encoder arguments)
    ("mp4", "v-h264.mp4", H264_AAC),
    ("mov", "v-h264.mov", H264_AAC),
    ("webm-vp8", "v-vp8.webm", ["-c:v", "libvpx", "-b:v", "400k", "-deadline", "realtime", "-c:a", "libopus"]),
    ("webm-vp9", "v-vp9.webm", ["-c:v", "libvpx-vp9", "-b:v", "400k", "-deadline", "realtime", "-cpu-used", "8",
                                "-c:a", "libopus"]),
    ("mkv", "v-h264.mkv", H264_AAC),
]
SOUNDS = [("mp3", "a-tone.mp3", ["-c:a", "libmp3lame"]), ("wav", "a-tone.wav", []),
          ("ogg", "a-tone.ogg", ["-c:a", "libvorbis"])]


def ffmpeg(args, out):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args, "-shortest", out], check=True, timeout=120)


for _, name, enc in VIDEOS:
    ffmpeg(PICTURE + TONE + enc, os.path.join(media_dir, name))
for _, name, enc in SOUNDS:
    ffmpeg(TONE + enc, os.path.join(media_dir, name))


def box_glb(path):
    """A unit cube as a binary glTF: one mesh, positions and indices, a plain red material."""
    v = [(x, y, z) for x in (-.5, .5) for y in (-.5, .5) for z in (-.5, .5)]
    faces = [(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1),
             (2, 3, 7), (2, 7, 6), (0, 2, 6), (0, 6, 4), (1, 5, 7), (1, 7, 3)]
    pos = b"".join(struct.pack("<3f", *p) for p in v)
    idx = b"".join(struct.pack("<3H", *f) for f in faces)
    idx += b"\0" * (-len(idx) % 4)
    doc = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1, "material": 0}]}],
        "materials": [{"pbrMetallicRoughness": {"baseColorFactor": [0.8, 0.2, 0.2, 1], "metallicFactor": 0}}],
        "buffers": [{"byteLength": len(pos) + len(idx)}],
        "bufferViews": [{"buffer": 0, "byteLength": len(pos), "target": 34962},
                        {"buffer": 0, "byteOffset": len(pos), "byteLength": len(idx), "target": 34963}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3",
                       "min": [-.5, -.5, -.5], "max": [.5, .5, .5]},
                      {"bufferView": 1, "componentType": 5123, "count": 36, "type": "SCALAR"}],
    }
    js = json.dumps(doc).encode()
    js += b" " * (-len(js) % 4)
    body = struct.pack("<I4s", len(js), b"JSON") + js + struct.pack("<I4s", len(pos) + len(idx), b"BIN\0") + pos + idx
    with open(path, "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body)


box_glb(os.path.join(media_dir, "box.glb"))

# ---- the library, filed through the headless carrier on the same data directory -----------

invoke = os.path.join(os.path.dirname(binary), "lmv-invoke")
sp = lambda name: "/sitepack/media/" + name  # noqa: E731


def exhibit(name, kind, order, default=0, model=None, video=None):
    return ("save_exhibit", {"item": {
        "id": None, "project_name": name, "description": None, "preview_path": None, "model_path": model,
        "video_path": video, "item_type": kind, "audio_path": None, "config_json": None, "sort_order": order,
        "is_default": default, "is_enabled": 1, "folder_name": None}})


calls = [exhibit("模型展品", "m3d", 0, default=1, model=sp("box.glb"))]
calls += [exhibit("视频 " + label, "vd", i + 1, video=sp(name)) for i, (label, name, _) in enumerate(VIDEOS)]
calls += [("save_background", {"item": {"id": None, "name": "背景 " + label, "preview_path": None,
                                        "src_path": sp(name), "item_type": "video", "sort_order": i + 1}})
          for i, (label, name, _) in enumerate(VIDEOS)]
calls += [("set_default_exhibit", {"id": 1}),
          ("set_setting", {"key": "background_music", "value": sp("a-tone.mp3")}),
          ("set_setting", {"key": "auto_loop", "value": "false"})]
calls += [("upload_asset_from_path", {"sourcePath": os.path.join(media_dir, name), "name": "资产 " + label, "tags": None})
          for label, name, _ in VIDEOS if not name.endswith(".mkv")]  # the asset library takes no .mkv
configs = {
    # The model exhibit: every video in its media viewer, a plus button with a video, a narration.
    1: {"plus": True, "buttons": {"播放视频": {"video": sp("v-vp8.webm"), "mode": "once"}},
        "im": [{"path": sp(name), "type": "video"} for _, name, _ in VIDEOS],
        "intro": {"text": "模型介绍", "audio": sp("a-tone.wav"), "mode": "once"}},
    # The .mov exhibit narrates in Ogg.
    3: {"intro": {"text": "视频介绍", "audio": sp("a-tone.ogg"), "mode": "once"}},
}
calls += [("save_exhibit_config", {"exhibitId": k, "config": v}) for k, v in configs.items()]
lines = "".join(f"{name} {json.dumps(args, ensure_ascii=False)}\n" for name, args in calls)
seeded = subprocess.run([invoke], input=lines, capture_output=True, text=True, timeout=120)
answers = seeded.stdout.splitlines()
check("library filed", len(answers) == len(calls) and all(a.startswith("ok ") for a in answers),
      "\n".join(answers)[-800:] + seeded.stderr[-400:])

# ---- the window ------------------------------------------------------------------------------

STATE = """
const el = typeof arguments[0] === 'string' ? document.querySelector(arguments[0]) : arguments[0];
if (!el) return null;
return {src: el.currentSrc || el.src || '', ready: el.readyState, t: el.currentTime, w: el.videoWidth || 0,
        paused: el.paused, error: el.error ? el.error.code : null};"""


# A thumbnail that shows a picture, not a black frame: its mean brightness, drawn small.
LIT = ("const lit = (i) => { if (!i || !i.complete || !i.naturalWidth) return false;"
       " const c = document.createElement('canvas'); c.width = 16; c.height = 12;"
       " const x = c.getContext('2d'); x.drawImage(i, 0, 0, 16, 12);"
       " const p = x.getImageData(0, 0, 16, 12).data; let s = 0;"
       " for (let k = 0; k < p.length; k += 4) s += p[k] + p[k + 1] + p[k + 2];"
       " return s / (p.length / 4) / 3 > 40; };")

# The scene's current model, whether the page hands it out as a ref or unwrapped.
MODEL_SHOWN = ("const s = window.threeScene; const m = s && s.currentModel;"
               "return !!(m && ('value' in m ? m.value : m));")


def media_state(d, css):
    return d.run(STATE, css)


def plays(state, name, video=True):
    """Reached a frame (or, for sound, data) of the file `name` and the clock moves."""
    return bool(state) and state["src"].endswith("/" + name) and state["error"] is None and state["ready"] >= 2 \
        and state["t"] > 0 and not state["paused"] and (state["w"] > 0 or not video)


def wait_plays(d, css, name, video=True, timeout=15.0):
    deadline = time.time() + timeout
    s = None
    while time.time() < deadline:
        s = media_state(d, css)
        if plays(s, name, video):
            return True, s
        if s and s["error"] is not None and s["src"].endswith("/" + name):
            break
        time.sleep(0.1)
    return False, s


def played(d, name):
    """The state of the last element the page started playing with the file `name` (Audio objects too)."""
    return d.run("const els = (window.__played || []).filter(e => (e.currentSrc || e.src || '').endsWith('/' + arguments[0]));"
                 "const el = els[els.length - 1]; if (!el) return null;"
                 "return {src: el.currentSrc || el.src, ready: el.readyState, t: el.currentTime, w: 0,"
                 " paused: el.paused, error: el.error ? el.error.code : null};", name)


def wait_played(d, name, timeout=15.0):
    deadline = time.time() + timeout
    s = None
    while time.time() < deadline:
        s = played(d, name)
        if plays(s, name, video=False):
            return True, s
        time.sleep(0.1)
    return False, s


def wait_for(d, script, timeout=15.0, *args):
    return wd_wait_for(d, script, timeout, *args)


def screen(name, d=None):
    """The X screen as a person sees it (the page's own screenshot leaves out video and WebGL)."""
    if d is not None:
        d.run_async("for (let i = 0; i < 3; i++) await new Promise(r => requestAnimationFrame(r));")
        time.sleep(0.3)
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, name)], check=False)


d = Driver(binary)
try:
    check("main display up", bool(wait_for(d, "return !!document.querySelector('.screen-main .side-fab')", 30)))
    # Every element the page starts, Audio objects outside the document included.
    d.run("window.__played = []; const play = HTMLMediaElement.prototype.play;"
          "HTMLMediaElement.prototype.play = function () { window.__played.push(this); return play.call(this); };")
    media = d.run("return window.__LMV__ && window.__LMV__.media")
    check("the page knows the media origin", isinstance(media, str) and media.startswith("http://127.0.0.1:"), media)
    # Players, and only players, load from it: the policy names the origin in media-src alone.
    origin = media.rsplit("/", 1)[0] if isinstance(media, str) else ""
    csp = d.run_async("return (await fetch('/index.html')).headers.get('Content-Security-Policy');") or ""
    holders = [part.split()[0] for part in csp.split(";") if origin and origin in part.split()]
    check("the policy names the media origin in media-src only", holders == ["media-src"], csp)
    clip = media + "/" + "/".join(quote(c, safe="") for c in os.path.join(media_dir, "v-h264.mp4").lstrip("/").split("/"))
    r = d.run_async("return await fetch(arguments[0]).then(r => 'read ' + r.status, () => 'refused');", clip)
    check("a script of the page cannot read the media origin", r == "refused", r)
    check("the default model exhibit is on screen", bool(wait_for(d, MODEL_SHOWN, 30)),
          d.run("const s = window.threeScene; return s ? Object.keys(s).join(',') : 'no threeScene'"))

    # ---- each kind as a video exhibit ----
    for label, name, _ in VIDEOS:
        menu(d, "数字展品", "视频 " + label)
        ok, s = wait_plays(d, ".exhibit-video", name)
        check(f"exhibit video {label} reaches a frame and plays", ok, s)
        if label == "mp4" and ok:
            screen("media-exhibit-video.png", d)

    # ---- the .mov exhibit's narration in Ogg ----
    menu(d, "数字展品", "视频 mov")
    wait_plays(d, ".exhibit-video", "v-h264.mov")
    menu(d, "介绍")
    ok, s = wait_played(d, "a-tone.ogg")
    check("Ogg narration plays", ok, s)
    menu(d, "介绍")

    # ---- each kind as the background, behind the model exhibit ----
    menu(d, "数字展品", "模型展品")
    wait_for(d, MODEL_SHOWN, 20)
    # The background list shows a frame of each video as its tile.
    click_el(d, xpath(d, "//*[contains(@class,'fab-button')]"))
    wait_for(d, "return document.querySelectorAll('.fab-top-item').length", 5)
    click_el(d, xpath(d, "//*[contains(@class,'fab-top-item')][normalize-space()='切换背景']"))
    tiles = d.run_async(LIT + """
        const tiles = Array.from(document.querySelectorAll('.fab-tile'))
          .filter(t => t.innerText.trim().startsWith('背景 '));
        return await Promise.all(tiles.map(async t => {
          const m = /url\("?(data:image[^")]+)"?\)/.exec(t.querySelector('.fab-tile-img').style.backgroundImage);
          if (!m) return false;
          const i = new Image(); i.src = m[1];
          await i.decode().catch(() => null);
          return lit(i);
        }));""")
    check("background tiles show a frame of each video", tiles == [True] * len(VIDEOS), tiles)
    screen("media-background-tiles.png", d)
    d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
    d.cmd("DELETE", "/actions")
    wait_for(d, "return !document.querySelector('.fab-panel')", 3)
    for label, name, _ in VIDEOS:
        menu(d, "切换背景", "背景 " + label)
        ok, s = wait_plays(d, ".bg-video", name)
        check(f"background video {label} reaches a frame and plays", ok, s)
    screen("media-background-video.png", d)

    # ---- the model exhibit's narration (WAV) and the background music (MP3) ----
    menu(d, "介绍")
    ok, s = wait_played(d, "a-tone.wav")
    check("WAV narration plays", ok, s)
    menu(d, "背景音乐")
    ok, s = wait_played(d, "a-tone.mp3")
    check("MP3 background music plays", ok, s)
    check("the music stopped the narration", d.run(
        "return (window.__played || []).filter(e => (e.src || '').endsWith('/a-tone.wav')).every(e => e.paused)"))
    menu(d, "背景音乐")
    check("the music pauses on the second press", wait_for(d, "return (window.__played || []).filter(e =>"
                                                             " (e.src || '').endsWith('/a-tone.mp3')).every(e => e.paused)", 5))

    # ---- the plus button's video ----
    el = xpath(d, "//button[contains(@class,'plus-button')][normalize-space()='播放视频']")
    click_el(d, el)
    ok, s = wait_plays(d, ".plus-video-el", "v-vp8.webm")
    check("plus-button video plays", ok, s)
    d.run("document.querySelector('.plus-video-el').dispatchEvent(new Event('ended'))")
    wait_for(d, "return !document.querySelector('.plus-video-el') || document.querySelector('.plus-video-el')"
                ".offsetParent === null", 5)

    # ---- each kind in the media viewer, stepping right through the stage ----
    menu(d, "资料播放")
    for label, name, _ in VIDEOS:
        ok, s = wait_plays(d, ".media-viewer video.media-item", name)
        check(f"media-viewer video {label} reaches a frame and plays", ok, s)
        if label == "webm-vp9":
            screen("media-viewer-video.png", d)
        rect = d.run("const r = document.querySelector('.media-stage').getBoundingClientRect();"
                     "return {x: r.left + r.width * 0.95, y: r.top + 8};")
        d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                "actions": [{"type": "pointerMove", "x": int(rect["x"]), "y": int(rect["y"]),
                                                             "origin": "viewport"},
                                                            {"type": "pointerDown", "button": 0},
                                                            {"type": "pointerUp", "button": 0}]}]})
        d.cmd("DELETE", "/actions")
    click_el(d, xpath(d, "//button[contains(@class,'media-close')]"))

    # ---- frames of the videos on the management pages ----
    d.run("location.hash = '#/admin'")
    wait_for(d, "return document.body.innerText.includes('资产库')", 15)
    click_el(d, xpath(d, "//*[contains(@class,'el-menu-item')][normalize-space()='资产库']"))
    n_assets = sum(1 for _, name, _ in VIDEOS if not name.endswith(".mkv"))
    cards = (LIT + "return Array.from(document.querySelectorAll('.asset-card')).map(c => {"
             " const i = c.querySelector('.asset-thumb img'); return !!i && i.src.startsWith('blob:') && lit(i); });")
    thumbs = wait_for(d, cards.replace("return Array", "const all = Array", 1) + " return all.length === arguments[0]"
                      " && all.every(Boolean);", 30, n_assets)
    check("asset library shows a frame of each video", bool(thumbs), d.run(cards))
    screen("media-asset-library.png", d)
    click_el(d, xpath(d, "//*[contains(@class,'el-menu-item')][normalize-space()='背景管理']"))
    ready = wait_for(d, "const vs = Array.from(document.querySelectorAll('video'));"
                        "return vs.length >= arguments[0] && vs.every(v => v.readyState >= 2 && v.videoWidth > 0 && !v.error)"
                        " ? vs.length : 0;", 30, len(VIDEOS))
    check("background table shows a frame of each video", bool(ready),
          d.run("return Array.from(document.querySelectorAll('video')).map(v => [v.src.slice(-12), v.readyState,"
                " v.error && v.error.code])"))
    screen("media-background-table.png", d)

    # The asset picker, opened from a video background's form, shows the same frames.
    click_el(d, xpath(d, "(//button[normalize-space()='编辑'])[1]"))
    click_el(d, xpath(d, "//button[contains(@class,'bg-pick-btn')]"))
    picker = (LIT + "const all = Array.from(document.querySelectorAll('.picker-card')).map(c => {"
              " const i = c.querySelector('.picker-thumb img'); return !!i && i.src.startsWith('blob:') && lit(i); });")
    check("asset picker shows a frame of each video",
          bool(wait_for(d, picker + "return all.length === arguments[0] && all.every(Boolean);", 30, n_assets)),
          d.run(picker + "return all;"))
    screen("media-asset-picker.png", d)

    # The configuration editor's media list: a frame of each video item.
    d.run("location.hash = '#/exhibit-config/1'")
    editor = (LIT + "const all = Array.from(document.querySelectorAll('.ect-media-thumb'))"
              ".map(t => lit(t.querySelector('img')));")
    check("configuration editor shows a frame of each video",
          bool(wait_for(d, editor + "return all.length === arguments[0] && all.every(Boolean);", 30, len(VIDEOS))),
          d.run(editor + "return all;"))
    screen("media-editor.png", d)
finally:
    d.quit()

finish()
