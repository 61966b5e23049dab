"""Kiosk endurance: resident memory of the window's processes over many exhibit switches.

  bench/soak_bench.sh [build dir] [--switches N] [--every K] [--kinds mixed|models|videos] [--smaps]
  bench/soak_bench.sh build/dev --short          (60 switches, a sample every 5)

The library alternates five large textured models (a dense mesh with a 4096 x 4096 colour map
and a 2048 x 2048 normal map, about 8 MB each, each exhibit with its own environment image)
and four 1080p H.264 clips with an AAC sound track. The display runs as the cabinet does:
loop playback from start with the shortest loop time, so models step on after 1 s and videos
when they end; nothing is clicked. Every K switches the bench reads VmRSS from /proc of the
core (lumivane), the web process and the network process, and three.js's own counts.

A switch is counted each time a new exhibit's title comes on screen (every exhibit shows its
title). A clip that stops advancing is the page's own business (its watchdog fails it and the
loop steps on); the bench only stops when no switch comes for a minute.

The content is made once with ffmpeg into build/soak-content and reused.
"""
import argparse
import array
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))
from wd import Driver, wait_for  # noqa: E402
from procs import comm, status_kib, tree  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("bindir")
ap.add_argument("--switches", type=int, default=1000)
ap.add_argument("--every", type=int, default=20)
ap.add_argument("--short", action="store_true", help="60 switches, a sample every 5")
ap.add_argument("--kinds", choices=["mixed", "models", "videos"], default="mixed",
                help="models only or videos only, to tell which one grows")
ap.add_argument("--content", default=os.path.join(os.path.dirname(__file__), "..", "build", "soak-content"))
ap.add_argument("--out", default=None, help="also write the samples as JSON here")
ap.add_argument("--smaps", action="store_true", help="at the end, where the web process's memory lies")
opts = ap.parse_args()
if opts.short:
    opts.switches, opts.every = 60, 5

lumivane = os.path.join(opts.bindir, "lumivane")
invoke = os.path.join(opts.bindir, "lmv-invoke")
MODELS = 5
VIDEOS = 4
CONTENT_VERSION = "1"


# ---- content ------------------------------------------------------------------------------

def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True)


def sphere(seed, segments=256):
    """A bumpy UV sphere: positions, normals, uvs (float32) and uint32 triangle indices."""
    pos, nor, uv = array.array("f"), array.array("f"), array.array("f")
    k, m = 3 + seed, 5 + 2 * seed
    for i in range(segments + 1):
        v = i / segments
        theta = v * math.pi
        for j in range(segments + 1):
            u = j / segments
            phi = u * 2 * math.pi
            nx, ny, nz = math.sin(theta) * math.cos(phi), math.cos(theta), math.sin(theta) * math.sin(phi)
            r = 1.6 * (1 + 0.12 * math.sin(k * theta) * math.sin(m * phi))
            pos.extend((nx * r, ny * r, nz * r))
            nor.extend((nx, ny, nz))
            uv.extend((u, v))
    idx = array.array("I")
    row = segments + 1
    for i in range(segments):
        for j in range(segments):
            a, b = i * row + j, (i + 1) * row + j
            idx.extend((a, b, a + 1, b, b + 1, a + 1))
    return pos, nor, uv, idx


def glb(parts, images):
    """A GLB of one mesh; `images` are JPEG bytes: the colour map, then the normal map."""
    pos, nor, uv, idx = parts
    blobs = [pos.tobytes(), nor.tobytes(), uv.tobytes(), idx.tobytes(), *images]
    views, offset = [], 0
    for n, b in enumerate(blobs):
        view = {"buffer": 0, "byteOffset": offset, "byteLength": len(b)}
        if n < 3:
            view["target"] = 34962
        elif n == 3:
            view["target"] = 34963
        views.append(view)
        offset += (len(b) + 3) & ~3
    count = len(pos) // 3
    doc = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"name": "Body", "mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3,
                                    "material": 0}]}],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": count, "type": "VEC3",
             "min": [-2, -2, -2], "max": [2, 2, 2]},
            {"bufferView": 1, "componentType": 5126, "count": count, "type": "VEC3"},
            {"bufferView": 2, "componentType": 5126, "count": count, "type": "VEC2"},
            {"bufferView": 3, "componentType": 5125, "count": len(idx), "type": "SCALAR"}],
        "bufferViews": views,
        "buffers": [{"byteLength": offset}],
        "images": [{"bufferView": 4, "mimeType": "image/jpeg"}, {"bufferView": 5, "mimeType": "image/jpeg"}],
        "samplers": [{"magFilter": 9729, "minFilter": 9987, "wrapS": 10497, "wrapT": 10497}],
        "textures": [{"source": 0, "sampler": 0}, {"source": 1, "sampler": 0}],
        "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}, "metallicFactor": 0.1,
                                                "roughnessFactor": 0.6},
                       "normalTexture": {"index": 1}}],
    }
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    body = bytearray()
    for b in blobs:
        body += b + b"\0" * (-len(b) % 4)
    total = 12 + 8 + len(text) + 8 + len(body)
    return (struct.pack("<III", 0x46546C67, 2, total) + struct.pack("<II", len(text), 0x4E4F534A) + text
            + struct.pack("<II", len(body), 0x004E4942) + bytes(body))


def make_content(dir):
    stamp = os.path.join(dir, "version")
    if os.path.exists(stamp) and open(stamp).read() == CONTENT_VERSION:
        return
    shutil.rmtree(dir, ignore_errors=True)
    os.makedirs(dir)
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(MODELS):
            colour, normal = os.path.join(tmp, "c.jpg"), os.path.join(tmp, "n.jpg")
            ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=4096x4096:rate=1,hue=h={n * 70},noise=alls=14:allf=u",
                   "-frames:v", "1", "-q:v", "4", colour)
            ffmpeg("-f", "lavfi", "-i", "color=c=0x8080ff:size=2048x2048,noise=alls=18:allf=u",
                   "-frames:v", "1", "-q:v", "4", normal)
            with open(os.path.join(dir, f"model-{n + 1}.glb"), "wb") as f:
                f.write(glb(sphere(n), [open(colour, "rb").read(), open(normal, "rb").read()]))
    for n in range(VIDEOS):
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=25:duration=3,hue=h={n * 90}",
               "-f", "lavfi", "-i", f"sine=frequency={330 + 110 * n}:duration=3",
               "-c:v", "libx264", "-preset", "veryfast", "-b:v", "6M", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-b:a", "128k", "-shortest", "-movflags", "+faststart",
               os.path.join(dir, f"clip-{n + 1}.mp4"))
    open(stamp, "w").write(CONTENT_VERSION)


make_content(opts.content)
content_files = sorted(f for f in os.listdir(opts.content) if f != "version")
content_bytes = {f: os.path.getsize(os.path.join(opts.content, f)) for f in content_files}

data = tempfile.mkdtemp()
os.environ["XDG_DATA_HOME"] = data
media = os.path.join(data, "com.wepo.lmv", "sitepack", "soak")
os.makedirs(media)
for f in content_files:
    src, dst = os.path.join(opts.content, f), os.path.join(media, f)
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)


# ---- the library: models and videos alternating, loop playback at its shortest step -------

def exhibit(name, kind, order, model=None, video=None):
    return ("save_exhibit", {"item": {
        "id": None, "project_name": name, "description": None, "preview_path": None, "model_path": model,
        "video_path": video, "item_type": kind, "audio_path": None, "config_json": None, "sort_order": order,
        "is_default": 0, "is_enabled": 1, "folder_name": None}})


order = []
for n in range(max(MODELS, VIDEOS)):
    if n < MODELS and opts.kinds != "videos":
        order.append(("模型 %d" % (n + 1), "m3d", f"/sitepack/soak/model-{n + 1}.glb", n))
    if n < VIDEOS and opts.kinds != "models":
        order.append(("视频 %d" % (n + 1), "vd", f"/sitepack/soak/clip-{n + 1}.mp4", n))
calls = []
for i, (name, kind, path, n) in enumerate(order):
    calls.append(exhibit(name, kind, i, model=path if kind == "m3d" else None, video=path if kind == "vd" else None))
for i, (name, kind, path, n) in enumerate(order):
    config = {"title_name": True}
    if kind == "m3d":
        config["hdrmap"] = "HDRIs/GSG_PRO_STUDIOS_METAL_%03d.jpg" % (n + 1)
    calls.append(("save_exhibit_config", {"exhibitId": i + 1, "config": config}))
calls += [("set_setting", {"key": "loop_time", "value": "1"}), ("set_setting", {"key": "auto_loop", "value": "true"})]
out = subprocess.run([invoke], input="".join(f"{n} {json.dumps(a, ensure_ascii=False)}\n" for n, a in calls),
                     capture_output=True, text=True, timeout=120).stdout.splitlines()
assert len(out) == len(calls) and all(line.startswith("ok ") for line in out), out


# ---- processes and their memory ---------------------------------------------------------------

ROLES = {"lumivane": "core", "WebKitWebProces": "web", "WebKitNetworkPr": "network", "WebKitGPUProces": "gpu"}


def rss_by_role(root):
    """VmRSS (MiB) of the core, the web process and the network process; the web process's
    anonymous, file and shared parts beside it."""
    per = {}
    for p in tree(root):
        role = ROLES.get(comm(p))
        if not role:
            continue
        per[role] = per.get(role, 0) + status_kib(p, "VmRSS") / 1024
        if role == "web":
            for part in ("RssAnon", "RssFile", "RssShmem"):
                per["web " + part[3:].lower()] = status_kib(p, part) / 1024
    return per


def web_pid(root):
    return next((p for p in tree(root) if comm(p) == "WebKitWebProces"), None)


FONT_FILES = (".ttc", ".ttf", ".otf")


def smaps_kinds(root):
    """The web process's resident memory (MiB) by kind of mapping, and the count of each kind."""
    pid = web_pid(root)
    if not pid:
        return {}, {}
    rss, count, name = {}, {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and ":" not in head[0]:
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                size = (hi - lo) >> 20
                name = head[5] if len(head) > 5 else ("anon " + ("<1M" if size < 1 else "1-16M" if size < 16
                                                                else "16-64M" if size < 64 else ">=64M"))
                if name.startswith("/"):
                    name = os.path.basename(name)
                count[name] = count.get(name, 0) + 1
            elif head[0] == "Rss:":
                rss[name] = rss.get(name, 0) + int(head[1]) / 1024
    return rss, count


# In the page: counts the exhibits whose title came on screen and the failure messages shown.
WATCH = """
if (window.__soak) return true;
const s = window.__soak = {switches: 0, last: '', failures: 0, failed: []};
setInterval(() => {
  const h = document.querySelector('.exhibit-title');
  const t = h ? h.textContent.trim() : '';
  if (t && t !== s.last) { s.switches++; s.last = t; }
}, 100);
new MutationObserver((records) => {
  for (const r of records) for (const n of r.addedNodes)
    if (n.classList && n.classList.contains('el-message--error')) {
      s.failures++;
      if (s.failed.length < 10) s.failed.push(n.textContent.trim());
    }
}).observe(document.body, {childList: true, subtree: true});
return true;
"""

COUNTS = """
const s = window.__soak, t = window.threeScene, r = t && t.renderer;
const m = r ? r.info.memory : {};
return {switches: s.switches, failures: s.failures, failed: s.failed, geometries: m.geometries, textures: m.textures,
        programs: r && r.info.programs ? r.info.programs.length : null,
        cached: t && t.modelCache ? t.modelCache.size : null,
        media: document.querySelectorAll('video, audio').length};
"""

STALLED = """
const v = document.querySelector('.exhibit-video'), t = window.threeScene;
return {title: window.__soak.last, failed: window.__soak.failed, model: t && t.currentModelPath.value,
        video: v && {src: v.getAttribute('src'), shown: v.style.display !== 'none', paused: v.paused, t: v.currentTime,
                     ended: v.ended, loop: v.loop, ready: v.readyState, error: v.error && v.error.code},
        loop: !!document.querySelector('.loop-indicator')};
"""

STALL_S = 60
samples = []
started = time.time()
d = Driver(lumivane, timeout=120)
try:
    root = d.app_pid()
    wait_for(d, "return !!(window.threeScene && window.threeScene.renderer)", 60)
    d.run(WATCH)
    print(f"content: {', '.join(f'{f} {b / 2**20:.1f} MiB' for f, b in content_bytes.items())}", flush=True)
    print(f"{'switch':>6} {'time s':>7} {'web MiB':>8} {'net MiB':>8} {'core MiB':>8}  web anon/file/shmem"
          "  geo tex prog cached media fail", flush=True)
    next_at = 0
    last_progress, last_count = time.time(), -1
    while True:
        c = d.run(COUNTS)
        if c["switches"] != last_count:
            last_progress, last_count = time.time(), c["switches"]
        elif time.time() - last_progress > STALL_S:
            print(f"no switch for {STALL_S} s at switch {c['switches']}; stopping: {d.run(STALLED)}", flush=True)
            break
        if c["switches"] >= next_at:
            per = rss_by_role(root)
            row = {"switch": c["switches"], "t": round(time.time() - started, 1), **per, **c}
            samples.append(row)
            print(f"{c['switches']:6d} {row['t']:7.1f} {per.get('web', 0):8.1f} {per.get('network', 0):8.1f}"
                  f" {per.get('core', 0):8.1f}  {per.get('web anon', 0):6.0f}/{per.get('web file', 0):.0f}"
                  f"/{per.get('web shmem', 0):.0f}  {c['geometries']} {c['textures']} {c['programs']} {c['cached']}"
                  f" {c['media']} {c['failures']}", flush=True)
            if opts.smaps:
                rss, count = smaps_kinds(root)
                row["smaps"] = rss
                row["font maps"] = sum(n for k, n in count.items() if k.endswith(FONT_FILES))
                print("        " + "  ".join(f"{k} {rss.get(k, 0):.0f}/{count.get(k, 0)}" for k in
                                          ("[heap]", "anon <1M", "anon 1-16M", "anon 16-64M", "anon >=64M"))
                      + f"  font files mapped {row['font maps']}", flush=True)
            next_at = (c["switches"] // opts.every + 1) * opts.every
            if c["switches"] >= opts.switches:
                break
        time.sleep(0.5)
    if opts.smaps:
        rss, count = smaps_kinds(root)
        top = sorted(rss.items(), key=lambda kv: -kv[1])[:12]
        print("web process by mapping (MiB, count):", ", ".join(f"{k} {v:.0f} ({count[k]})" for k, v in top), flush=True)
finally:
    d.quit()
    shutil.rmtree(data, ignore_errors=True)

if opts.out:
    with open(opts.out, "w") as f:
        json.dump(samples, f, indent=1)

ref_switch = min(100, opts.switches // 3)
ref = next((s for s in samples if s["switch"] >= ref_switch), None)
if ref and samples:
    after = [s for s in samples if s["switch"] >= ref["switch"]]
    print(f"\nreference: switch {ref['switch']}")
    for role in ("web", "network", "core"):
        if role not in ref:
            continue
        lo = min(s.get(role, 0) for s in after)
        hi = max(s.get(role, 0) for s in after)
        last = after[-1].get(role, 0)
        print(f"  {role:8} at ref {ref[role]:8.1f} MiB; after it min {lo:8.1f}, max {hi:8.1f}"
              f" ({(hi / ref[role] - 1) * 100:+.1f} %), last {last:8.1f} ({(last / ref[role] - 1) * 100:+.1f} %)")
    print(f"  failure messages shown: {samples[-1]['failures']} {samples[-1]['failed'][:3]}")
