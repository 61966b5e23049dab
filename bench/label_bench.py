"""Cost of annotation labels on the display, measured in the real window side by side.

  bench/label_bench.sh [build dir] [points]     (runs this under xvfb-run; points default 200)

One model with `points` named nodes is shown twice in the same window: as an exhibit without
points and as one with a label on every node, alternated over several rounds, while the model
turns. Reported: the median frame interval (requestAnimationFrame) of each and their ratio. Then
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
from procs import cpu_seconds, tree  # noqa: E402

bindir = sys.argv[1]
POINTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
ROUNDS = 4
SAMPLE_MS = 8000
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


def ipc(d, name, args):
    r = d.ipc(name, args)
    if r.get("status") != 200:
        raise RuntimeError(f"{name}: {r}")
    return r["body"]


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
    r = page(d, FRAMES, ms)
    r["cpu"] = (cpu_seconds(pids) - before) * 1000 / max(1, r["frames"])
    return r


def median_of(runs, key="median"):
    return statistics.median(r[key] for r in runs)


with tempfile.TemporaryDirectory() as data:
    os.environ["XDG_DATA_HOME"] = data
    folder = os.path.join(data, "com.wepo.lmv", "sitepack", "标注")
    os.makedirs(folder)
    with open(os.path.join(folder, "m.glb"), "wb") as f:
        f.write(base64.b64decode(glb))
    d = Driver(os.path.join(bindir, "lumivane"))
    try:
        poll(d, "return !!document.querySelector('.screen-main')", 30)
        ids = {}
        for name, points in (("无标注", 0), ("有标注", POINTS)):
            ids[name] = ipc(d, "save_exhibit", {"item": {
                "project_name": name, "item_type": "m3d", "model_path": "/sitepack/标注/m.glb",
                "sort_order": len(ids), "is_default": 0, "is_enabled": 1}})
            tpoints = {f"Mark{i:03d}": {"name": f"标注点{i}", "screenPos": {"x": 0.1 + 0.8 * (i % 20) / 19,
                                                                          "y": 0.1 + 0.8 * (i // 20 % 10) / 9}}
                       for i in range(points)}
            ipc(d, "save_exhibit_config", {"exhibitId": ids[name], "config": {
                "plus": True, "title_name": True, "plus_tpoints": tpoints}})
        run(d, "location.hash = '#/admin'")
        time.sleep(0.5)
        run(d, "location.hash = '#/main'")
        poll(d, "return !!document.querySelector('.screen-main .side-fab')", 20)

        runs = {"无标注": [], "有标注": []}
        for _ in range(ROUNDS):
            for name in runs:
                menu(d, "数字展品", name)
                poll(d, "return window.threeScene?.currentModel?.value && "
                            "document.querySelector('.exhibit-title')?.innerText === arguments[0]", 60, name)
                want = POINTS if name == "有标注" else 0
                if want:
                    poll(d, SHOWN_LABELS, 20)
                time.sleep(1.5)  # rotation resumes, the labels settle into following it
                r = sample_frames(d, SAMPLE_MS)
                r["labels"] = run(d, SHOWN_LABELS) if want else 0
                runs[name].append(r)
                print(f"  {name}: frame interval {r['median']:.1f} ms over {r['frames']} frames, CPU {r['cpu']:.1f} ms a frame",
                      file=sys.stderr, flush=True)

        base = median_of(runs["无标注"])
        labelled = median_of(runs["有标注"])

        # The display takes its mode when it opens: it is left first, so that it opens anew.
        run(d, "location.hash = '#/admin'")
        time.sleep(0.5)
        run(d, "location.hash = arguments[0]",
            f"#/main?editor=1&lockExhibitId={ids['有标注']}&editPoint=Mark000&returnTo=/admin")
        if not poll(d, "return !!document.querySelector('.ve-toolbar') && "
                       "!!document.querySelector('.point-label[data-key=\"Mark000\"]')?.offsetParent", 90):
            raise RuntimeError("the visual editor did not start the position edit")
        time.sleep(1.5)
        still = sample_frames(d, SAMPLE_MS)
        print(f"  visual editor still: frame interval {still['median']:.1f} ms", file=sys.stderr, flush=True)
        drags = []
        for _ in range(3):
            drags.append(page(d, DRAG, "Mark000", DRAG_STEPS, DRAG_BATCH))
            print(f"  drag: step median {drags[-1]['median']:.2f} ms, frame {drags[-1]['frame']:.1f} ms", file=sys.stderr, flush=True)
        run(d, "[...document.querySelectorAll('.ve-toolbar button')].find(b => b.innerText.trim() === '取消')?.click()")
    finally:
        d.quit()

print(f"frame interval, no labels          median {base:.1f} ms  (rounds: "
      + ", ".join(f"{r['median']:.1f}" for r in runs["无标注"]) + ")")
print(f"frame interval, {POINTS} labels        median {labelled:.1f} ms  (rounds: "
      + ", ".join(f"{r['median']:.1f}" for r in runs["有标注"]) + f"; labels on screen {runs['有标注'][0]['labels']})")
print(f"ratio labels/none                  {labelled / base:.2f}x")
cpu_base, cpu_labelled = median_of(runs["无标注"], "cpu"), median_of(runs["有标注"], "cpu")
print(f"CPU of the window's processes a frame: no labels {cpu_base:.1f} ms, {POINTS} labels {cpu_labelled:.1f} ms"
      f" ({cpu_labelled / cpu_base:.2f}x)")
print(f"visual editor, {POINTS} points: frame interval still {still['median']:.1f} ms,"
      f" while dragging {median_of(drags, 'frame'):.1f} ms")
print(f"drag step (move and its page work) median {median_of(drags):.2f} ms  (p90 {median_of(drags, 'p90'):.2f},"
      f" max {max(r['max'] for r in drags):.2f}; {len(drags)} drags of {DRAG_STEPS} frames, {DRAG_BATCH} moves per frame)")
