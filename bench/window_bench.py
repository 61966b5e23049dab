"""Window and start-up latencies of the real executables.

  bench/window_bench.sh [build dir]     (runs this under xvfb-run)

Reports medians of: an ipc: round trip of get_app_version in the real window against a fetch of a
small app: resource in the same page; process start to the window's first paint; process start
to the first answered call through lmv-invoke.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))
from wd import Driver, process_start_epoch  # noqa: E402

bindir = sys.argv[1]
lumivane = os.path.join(bindir, "lumivane")
invoke = os.path.join(bindir, "lmv-invoke")
ROUNDS = 2000
STARTS = 5

LOOP = """
const n = arguments[0], what = arguments[1];
const one = what === 'ipc'
  ? () => fetch('ipc://localhost/get_app_version', {method: 'POST', body: '{}'}).then(r => r.text())
  : () => fetch('/vite.svg').then(r => r.text());
// The page's clock is coarse (1 ms), so each sample is the mean of a batch of sequential calls.
const batch = 50;
for (let i = 0; i < batch; i++) await one();
const t = [];
for (let b = 0; b < n / batch; b++) {
  const s = performance.now();
  for (let i = 0; i < batch; i++) await one();
  t.push((performance.now() - s) / batch);
}
t.sort((a, b) => a - b);
return {median: t[t.length >> 1], p90: t[Math.floor(t.length * 0.9)]};
"""

PAINT = """
// Paint timing when the engine reports it; otherwise the end of the load event, after which the
// next frame is the first one with the page in it.
for (let i = 0; i < 400; i++) {
  if (document.readyState === 'complete') {
    const p = performance.getEntriesByType('paint');
    if (p.length) return {origin: performance.timeOrigin, first: p[0].startTime, name: p[0].name};
    const nav = performance.getEntriesByType('navigation')[0];
    if (nav && nav.loadEventEnd > 0)
      return {origin: performance.timeOrigin, first: nav.loadEventEnd, name: 'load event end'};
  }
  await new Promise(r => setTimeout(r, 25));
}
return null;
"""

ipc, app, paint = [], [], []
for i in range(STARTS):
    with tempfile.TemporaryDirectory() as data:
        os.environ["XDG_DATA_HOME"] = data
        d = Driver(lumivane)
        try:
            pid = d.app_pid()
            started = process_start_epoch(pid)
            p = d.run_async(PAINT)
            if p:
                paint.append((p["origin"] + p["first"]) / 1000 - started)
                paint_kind = p["name"]
            if i == 0:
                app.append(d.run_async(LOOP, ROUNDS, "app"))
                ipc.append(d.run_async(LOOP, ROUNDS, "ipc"))
        finally:
            d.quit()

first_answer = []
for _ in range(10):
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, XDG_DATA_HOME=data)
        t0 = time.perf_counter()
        proc = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, text=True)
        proc.stdin.write("get_app_version\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        first_answer.append(time.perf_counter() - t0)
        proc.stdin.close()
        proc.wait(timeout=10)
        assert line.startswith("ok "), line

print(f"ipc: get_app_version round trip   median {ipc[0]['median']:.3f} ms  (p90 {ipc[0]['p90']:.3f} ms; {ROUNDS} calls in batches of 50)")
print(f"app: fetch of /vite.svg           median {app[0]['median']:.3f} ms  (p90 {app[0]['p90']:.3f} ms; {ROUNDS} fetches in batches of 50)")
print(f"ratio ipc/app                     {ipc[0]['median'] / app[0]['median']:.2f}x")
if paint:
    print(f"process start -> first paint      median {statistics.median(paint) * 1000:.0f} ms  ({len(paint)} starts; {paint_kind})")
print(f"process start -> first answer     median {statistics.median(first_answer) * 1000:.0f} ms  (lmv-invoke, 10 starts)")
