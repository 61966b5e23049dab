"""Cost of annotation labels on the display, measured in the real window side by side.

  bench/label_bench.sh [build dir] [points] [other build dir ...]
      (runs this under xvfb-run; points default 200)

One model with `points` named nodes is shown twice in the same window: as an exhibit without
points and as one with a label on every node, over several rounds (one start of the window each),
while the model turns. Given several builds (a build before a change beside the one after it),
the rounds go to each in turn, so that all are measured under the same load. Reported: the median frame interval (requestAnimationFrame) of each and their ratio. Then
the visual editor on the labelled exhibit moves one label by pointer moves, a few per frame, and
reports the cost of a move (the event and the page's work it queues) beside the frame interval of
the same window while still and while dragging.
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))
from wd import Driver, menu  # noqa: E402
from procs import cpu_seconds, thread_cpu_seconds, tree  # noqa: E402

# Builds to compare side by side: the first argument and any after the count of points, each
# named by its directory.
bindirs = [sys.argv[1]] + sys.argv[3:]
names = {b: os.path.basename(os.path.dirname(os.path.abspath(b))) if os.path.basename(b) == "bin" else os.path.basename(b)
         for b in bindirs}
POINTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
ROUNDS = 3 if len(bindirs) > 1 else 4
SAMPLE_MS = 8000
PAIRS = 2
# What the window showed, for a look: the labelled display and the visual editor after a drag.
SHOTS = os.path.join(HERE, "..", "build", "window-artifacts")
DRAG_STEPS = 20
DRAG_BATCH = 5

FRAMES = """
const ms = arguments[0];
const stamps = [];
const end = performance.now() + ms;
while (performance.now() < end) stamps.push(await new Promise(r => requestAnimationFrame(r)));
const d = stamps.slice(1).map((t, i) => t - stamps[i]).sort((a, b) => a - b);
return JSON.stringify({median: d[d.length >> 1], frames: d.length});
"""

SHOWN_LABELS = """
return [...document.querySelectorAll('.point-label')].filter(b => {
  const r = b.getBoundingClientRect(); return r.width > 0 && getComputedStyle(b).display !== 'none';
}).length;
"""

# The move handler runs in the event's dispatch; what it queues (the page's reactive updates)
# runs in microtasks right after it. A step is timed from the event to the end of those, in
# batches of moves (the page's clock is coarse); the frame that shows the step comes after.
DRAG = """
const [key, steps, batch] = arguments;
const find = () => document.querySelector('.point-label[data-key="' + key + '"]');
const r = find().getBoundingClientRect();
const x0 = r.left + r.width / 2, y0 = r.top + r.height / 2;
const frame = () => new Promise(res => requestAnimationFrame(res));
const settle = async () => { for (let k = 0; k < 3; k++) await Promise.resolve(); };
find().dispatchEvent(new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0, clientX: x0, clientY: y0}));
await frame();
const cost = [], stamps = [];
let i = 0;
for (let s = 0; s < steps; s++) {
  const t0 = performance.now();
  for (let b = 0; b < batch; b++) {
    i++;
    window.dispatchEvent(new MouseEvent('mousemove', {clientX: x0 + (i % 60) * 2, clientY: y0 + (i % 60)}));
    await settle();
  }
  cost.push((performance.now() - t0) / batch);
  stamps.push(await frame());
}
window.dispatchEvent(new MouseEvent('mouseup', {}));
const after = find().getBoundingClientRect();
if (Math.abs(after.left - r.left) < 1 && Math.abs(after.top - r.top) < 1) throw new Error('the label did not follow the drag');
cost.sort((a, b) => a - b);
const d = stamps.slice(1).map((t, i) => t - stamps[i]).sort((a, b) => a - b);
return JSON.stringify({median: cost[cost.length >> 1], p90: cost[Math.floor(cost.length * 0.9)],
                       max: cost[cost.length - 1], frame: d[d.length >> 1]});
"""

glb = subprocess.run(
    ["node", "--input-type=module", "-e",
     "import { makeBoxGlb } from './fixtures.js';"
     f"process.stdout.write(Buffer.from(makeBoxGlb({{ size: 1.5, markers: {POINTS} }})).toString('base64'))"],
    cwd=os.path.join(HERE, "../ui/tests/three"), check=True, capture_output=True, text=True).stdout


def run(d, script, *args):
    """One sync script; the driver now and then fails to read an answer while the page is busy
    (a heavy frame, a route change), and the same script asked again answers."""
    for attempt in range(5):
        try:
            return d.run(script, *args)
        except RuntimeError as e:
            if "Could not parse script result" not in str(e) or attempt == 4:
                raise
            time.sleep(0.2)


def poll(d, script, timeout, *args):
    deadline = time.time() + timeout
    value = None
    while time.time() < deadline:
        value = run(d, script, *args)
        if value:
            return value
        time.sleep(0.05)
    return value


def page(d, script, *args):
    """Runs the body of an async page function in the page and polls for its answer (JSON text):
    a script that runs for seconds inside one driver call does not always come back here."""
    run(d, "window.__bench = null; const args = arguments;"
          "(async function () {" + script + "}).apply(null, args)"
          ".then(v => (window.__bench = {v}), e => (window.__bench = {v: JSON.stringify({error: String(e)})}));",
          *args)
    deadline = time.time() + 120
    while time.time() < deadline:
        r = run(d, "return window.__bench && window.__bench.v")
        if r:
            out = json.loads(r)
            if "error" in out:
                raise RuntimeError(out["error"])
            return out
        # A slow page is asked seldom: the driver gives up on a page that keeps it waiting.
        time.sleep(1)
    raise RuntimeError("page script did not answer")


def sample_frames(d, ms):
    """Frame intervals over `ms`, with the CPU time the window's processes spent per frame: the
    engineers' builds beside it stretch the intervals, much less what a frame costs."""
    pids = tree(d.app_pid())
    before = cpu_seconds(pids)
    threads = thread_cpu_seconds(pids)
    r = page(d, FRAMES, ms)
    frames = max(1, r["frames"])
    r["cpu"] = (cpu_seconds(pids) - before) * 1000 / frames
    r["threads"] = {k: (v - threads.get(k, 0)) * 1000 / frames for k, v in thread_cpu_seconds(pids).items()}
    return r


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")], check=False)


def median_of(runs, key="median"):
    return statistics.median(r[key] for r in runs)


def setup_library(d):
    """The two exhibits on one model: without points and with a label on every node."""
    ids = {}
    for name, points in (("无标注", 0), ("有标注", POINTS)):
        ids[name] = d.call("save_exhibit", {"item": {
            "project_name": name, "item_type": "m3d", "model_path": "/sitepack/标注/m.glb",
            "sort_order": len(ids), "is_default": 0, "is_enabled": 1}})
        tpoints = {f"Mark{i:03d}": {"name": f"标注点{i}", "screenPos": {"x": 0.1 + 0.8 * (i % 20) / 19,
                                                                      "y": 0.1 + 0.8 * (i // 20 % 10) / 9}}
                   for i in range(points)}
        d.call("save_exhibit_config", {"exhibitId": ids[name], "config": {
            "plus": True, "title_name": True, "plus_tpoints": tpoints}})
    return ids


def one_round(bindir, data, label):
    """One start of the build in `bindir` on the library in `data`: the two exhibits in turn, then
    the visual editor's drags. The library is made at the first start."""
    os.environ["XDG_DATA_HOME"] = data
    folder = os.path.join(data, "com.wepo.lmv", "sitepack", "标注")
    fresh = not os.path.isdir(folder)
    if fresh:
        os.makedirs(folder)
        with open(os.path.join(folder, "m.glb"), "wb") as f:
            f.write(base64.b64decode(glb))
    d = Driver(os.path.join(bindir, "lumivane"))
    out = {}
    try:
        poll(d, "return !!document.querySelector('.screen-main')", 30)
        if fresh:
            setup_library(d)
        ids = {e["project_name"]: e["id"] for e in d.call("get_exhibits", {})}
        run(d, "location.hash = '#/admin'")
        time.sleep(0.5)
        run(d, "location.hash = '#/main'")
        poll(d, "return !!document.querySelector('.screen-main .side-fab')", 20)
        # Pairs of samples, the order turned each time: a change of load between the two halves
        # of a pair falls on each alike, and each pair gives a ratio of its own.
        for pair in range(PAIRS):
            for name in (("无标注", "有标注") if pair % 2 == 0 else ("有标注", "无标注")):
                menu(d, "数字展品", name)
                poll(d, "return window.threeScene?.currentModel?.value && "
                        "document.querySelector('.exhibit-title')?.innerText === arguments[0]", 60, name)
                want = POINTS if name == "有标注" else 0
                if want:
                    poll(d, SHOWN_LABELS, 20)
                time.sleep(1.5)  # rotation resumes, the labels settle into following it
                r = sample_frames(d, SAMPLE_MS)
                r["labels"] = run(d, SHOWN_LABELS) if want else 0
                out.setdefault(name, []).append(r)
                print(f"  [{label}] {name}: frame interval {r['median']:.1f} ms over {r['frames']} frames,"
                      f" CPU {r['cpu']:.1f} ms a frame", file=sys.stderr, flush=True)
                if want:
                    shot(f"label-bench-{label}-display")

        # The display takes its mode when it opens: it is left first, so that it opens anew.
        run(d, "location.hash = '#/admin'")
        time.sleep(0.5)
        run(d, "location.hash = arguments[0]",
            f"#/main?editor=1&lockExhibitId={ids['有标注']}&editPoint=Mark000&returnTo=/admin")
        if not poll(d, "return !!document.querySelector('.ve-toolbar') && "
                       "!!document.querySelector('.point-label[data-key=\"Mark000\"]')?.offsetParent", 90):
            raise RuntimeError("the visual editor did not start the position edit")
        time.sleep(1.5)
        out["still"] = sample_frames(d, SAMPLE_MS)
        out["drags"] = [page(d, DRAG, "Mark000", DRAG_STEPS, DRAG_BATCH) for _ in range(3)]
        print(f"  [{label}] visual editor still: frame interval {out['still']['median']:.1f} ms; drag step median "
              + ", ".join(f"{r['median']:.2f}" for r in out["drags"]) + " ms", file=sys.stderr, flush=True)
        shot(f"label-bench-{label}-editor")
        run(d, "[...document.querySelectorAll('.ve-toolbar button')].find(b => b.innerText.trim() === '取消')?.click()")
    finally:
        d.quit()
    return out


def report(label, rounds):
    none = [x for r in rounds for x in r["无标注"]]
    labelled = [x for r in rounds for x in r["有标注"]]
    pairs = [l["median"] / b["median"] for r in rounds for b, l in zip(r["无标注"], r["有标注"]) if b["median"]]
    drags = [x for r in rounds for x in r["drags"]]
    base, lab = median_of(none), median_of(labelled)
    print(f"{label}:")
    print(f"  frame interval, no labels          median {base:.1f} ms  (samples: "
          + ", ".join(f"{r['median']:.1f}" for r in none) + ")")
    print(f"  frame interval, {POINTS} labels        median {lab:.1f} ms  (samples: "
          + ", ".join(f"{r['median']:.1f}" for r in labelled) + f"; labels on screen {labelled[0]['labels']})")
    print(f"  ratio labels/none                  {lab / base:.2f}x of the medians; per pair median {statistics.median(pairs):.2f}x  ("
          + ", ".join(f"{p:.2f}" for p in pairs) + ")")
    cpu_base, cpu_lab = median_of(none, "cpu"), median_of(labelled, "cpu")
    print(f"  CPU of the window's processes a frame: no labels {cpu_base:.1f} ms, {POINTS} labels {cpu_lab:.1f} ms"
          f" ({cpu_lab / cpu_base:.2f}x)")
    # Where the CPU time of a frame goes, by kind of thread: the web process's main thread runs
    # the page's script, style, layout and painting; the others render and composite.
    kinds = sorted({k for r in none + labelled for k in r["threads"]},
                   key=lambda k: -statistics.median(r["threads"].get(k, 0) for r in labelled))
    for k in kinds[:6]:
        b = statistics.median(r["threads"].get(k, 0) for r in none)
        l = statistics.median(r["threads"].get(k, 0) for r in labelled)
        print(f"    {k:32s} no labels {b:7.1f} ms, {POINTS} labels {l:7.1f} ms a frame")
    print(f"  visual editor, {POINTS} points: frame interval still {median_of([r['still'] for r in rounds]):.1f} ms,"
          f" while dragging {median_of(drags, 'frame'):.1f} ms")
    print(f"  drag step (move and its page work) median {median_of(drags):.2f} ms  (p90 {median_of(drags, 'p90'):.2f},"
          f" max {max(r['max'] for r in drags):.2f}; {len(drags)} drags of {DRAG_STEPS} frames, {DRAG_BATCH} moves per frame)")


results = {b: [] for b in bindirs}
with tempfile.TemporaryDirectory() as scratch:
    datas = {b: os.path.join(scratch, str(i)) for i, b in enumerate(bindirs)}
    for n in range(ROUNDS):
        # Builds in turn, in a different order each round, so that a change of load over the run
        # falls on each alike.
        order = bindirs if n % 2 == 0 else bindirs[::-1]
        for b in order:
            results[b].append(one_round(b, datas[b], names[b]))

for b in bindirs:
    report(names[b], results[b])
