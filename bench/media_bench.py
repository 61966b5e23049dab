"""Video figures of the real window against the real core.

  bench/media_bench.sh [build dir]     (runs this under xvfb-run)

1. Switch to a video exhibit -> its first frame: from the click on the exhibit's tile in the side
   menu to the first frame the player presents (requestVideoFrameCallback) and to "loadeddata",
   for a 3 s 320x240 clip in each container; medians over several switches, each from the model
   exhibit.
2. A video of more than 1 GiB as the background: resident memory (RSS, from /proc) of the window's
   processes (lumivane and its WebKit children) sampled while it plays, then while it is sought
   to several places and plays on. Flat means the file is streamed, not held.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))
from wd import Driver, menu, wait_for  # noqa: E402
from procs import tree  # noqa: E402

bindir = sys.argv[1]
binary = os.path.join(bindir, "lumivane")
invoke = os.path.join(bindir, "lmv-invoke")
ROUNDS = 5
KINDS = [("mp4", "v.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"]),
         ("webm-vp9", "v.webm", ["-c:v", "libvpx-vp9", "-b:v", "400k", "-deadline", "realtime", "-cpu-used", "8",
                                 "-c:a", "libopus"]),
         ("mkv", "v.mkv", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"])]

data = tempfile.mkdtemp()
os.environ["XDG_DATA_HOME"] = data
media = os.path.join(data, "com.wepo.lmv", "sitepack", "bench")
os.makedirs(media)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True)


for _, name, enc in KINDS:
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
           "sine=frequency=440:duration=3", *enc, "-shortest", os.path.join(media, name))
# Ten seconds of noise at 100 Mbit/s, repeated without re-encoding: over 1 GiB, 100 s long.
ffmpeg("-f", "lavfi", "-i", "nullsrc=s=854x480:r=25:d=10,geq=lum='random(1)*255':cb=128:cr=128", "-c:v", "libx264",
       "-preset", "ultrafast", "-b:v", "100M", "-maxrate", "100M", "-bufsize", "100M", "-pix_fmt", "yuv420p",
       os.path.join(media, "noise.mp4"))
ffmpeg("-stream_loop", "9", "-i", os.path.join(media, "noise.mp4"), "-c", "copy", "-movflags", "+faststart",
       os.path.join(media, "big.mp4"))
big_size = os.path.getsize(os.path.join(media, "big.mp4"))


def item(name, kind, order, video=None, model=None):
    return {"id": None, "project_name": name, "description": None, "preview_path": None, "model_path": model,
            "video_path": video, "item_type": kind, "audio_path": None, "config_json": None, "sort_order": order,
            "is_default": 0, "is_enabled": 1, "folder_name": None}


calls = [("save_exhibit", {"item": item("起点", "m3d", 0)})]
calls += [("save_exhibit", {"item": item("视频 " + label, "vd", i + 1, video="/sitepack/bench/" + name)})
          for i, (label, name, _) in enumerate(KINDS)]
calls += [("save_background", {"item": {"id": None, "name": "大视频", "preview_path": None,
                                        "src_path": "/sitepack/bench/big.mp4", "item_type": "video", "sort_order": 1}}),
          ("set_default_exhibit", {"id": 1}), ("set_setting", {"key": "auto_loop", "value": "false"})]
out = subprocess.run([invoke], input="".join(f"{n} {json.dumps(a, ensure_ascii=False)}\n" for n, a in calls),
                     capture_output=True, text=True).stdout.splitlines()
assert len(out) == len(calls) and all(line.startswith("ok ") for line in out), out


def rss_mib(pids):
    per = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/status") as f:
                kb = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            continue
        per[name] = per.get(name, 0) + kb / 1024
    return per


d = Driver(binary)
try:
    wait_for(d, "return !!document.querySelector('.screen-main .side-fab')", 30)
    d.run("document.addEventListener('click', e => { if (e.target.closest && e.target.closest('.fab-tile'))"
          " window.__clickAt = performance.now(); }, true);")

    # ---- 1. switch -> first frame ----
    results = {}
    for label, name, _ in KINDS:
        frames, loaded = [], []
        for _ in range(ROUNDS):
            menu(d, "数字展品", "起点")
            time.sleep(0.5)
            d.run("""
                window.__first = null; window.__loaded = null;
                const v = document.querySelector('.exhibit-video');
                v.requestVideoFrameCallback((now, meta) => { window.__first = meta.presentationTime || now; });
                v.addEventListener('loadeddata', () => { window.__loaded = performance.now(); }, {once: true});""")
            menu(d, "数字展品", "视频 " + label)
            r = wait_for(d, "return window.__first && window.__loaded && window.__clickAt ?"
                            " [window.__first - window.__clickAt, window.__loaded - window.__clickAt] : null", 20)
            if r:
                frames.append(r[0])
                loaded.append(r[1])
        results[label] = (frames, loaded)
    menu(d, "数字展品", "起点")

    # ---- 2. a >1 GiB background: RSS while playing and seeking ----
    pid = d.app_pid()
    samples = []
    t0 = time.time()

    def sample(phase, seconds):
        end = time.time() + seconds
        while time.time() < end:
            per = rss_mib(tree(pid))
            pos = d.run("const v = document.querySelector('.bg-video'); return v ? v.currentTime : null")
            samples.append((round(time.time() - t0, 1), phase, pos, per))
            time.sleep(1.0)

    sample("before", 3)
    menu(d, "切换背景", "大视频")
    wait_for(d, "const v = document.querySelector('.bg-video'); return v && v.readyState >= 2 && v.currentTime > 0", 20)
    sample("playing", 20)
    for frac in (0.5, 0.9, 0.2, 0.7):
        d.run("const v = document.querySelector('.bg-video'); v.currentTime = v.duration * arguments[0];", frac)
        sample(f"seek {int(frac * 100)}%", 6)
finally:
    d.quit()

print(f"switch to a video exhibit -> first frame (click on the tile to the first presented frame; {ROUNDS} switches each)")
for label, (frames, loaded) in results.items():
    if frames:
        print(f"  {label:9} median {statistics.median(frames):6.0f} ms  (min {min(frames):.0f}, max {max(frames):.0f});"
              f"  loadeddata median {statistics.median(loaded):.0f} ms")
    else:
        print(f"  {label:9} no frame")
print(f"\nbackground of {big_size / 2**30:.2f} GiB ({big_size} bytes): RSS of the window's processes, MiB")
names = sorted({n for *_, per in samples for n in per})
print("  t(s)  phase      pos(s)  " + "  ".join(f"{n[:18]:>18}" for n in names) + "       total")
for t, phase, pos, per in samples:
    total = sum(per.values())
    print(f"  {t:5.1f} {phase:10} {pos if pos is not None else 0:6.1f}  "
          + "  ".join(f"{per.get(n, 0):18.1f}" for n in names) + f"  {total:10.1f}")
playing = [sum(p.values()) for _, ph, _, p in samples if ph != "before"]
before = [sum(p.values()) for _, ph, _, p in samples if ph == "before"]
if playing and before:
    print(f"  before playing: max {max(before):.0f} MiB; while playing and seeking: min {min(playing):.0f},"
          f" max {max(playing):.0f} MiB (growth over the run {playing[-1] - playing[0]:+.0f} MiB)")
