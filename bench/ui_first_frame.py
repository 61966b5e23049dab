"""Process start to the first frame of "/main" in the real window.

  bench/ui_first_frame.sh [build dir]     (runs this under xvfb-run, a fresh data directory per start)

For every start: the page's navigation start, its DOM ready and the first animation frame seen
with the "/main" screen mounted, each against the process start taken from /proc. When the screen
is already mounted as the driver attaches, that frame is an upper bound of the first one.
"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))
from wd import Driver, process_start_epoch  # noqa: E402

lumivane = sys.argv[1]
STARTS = int(os.environ.get("STARTS", "5"))

FIRST_FRAME = """
const mounted = () => location.hash === '#/main' && document.querySelector('.screen-main');
const already = !!mounted();
if (!already) await new Promise(res => {
  const mo = new MutationObserver(() => { if (mounted()) { mo.disconnect(); res(); } });
  mo.observe(document, {childList: true, subtree: true, attributes: true});
  window.addEventListener('hashchange', () => { if (mounted()) res(); });
});
const ts = await new Promise(r => requestAnimationFrame(r));
const nav = performance.getEntriesByType('navigation')[0] || {};
return {already, origin: performance.timeOrigin, frame: ts, dcl: nav.domContentLoadedEventEnd || 0};
"""

rows = []
for _ in range(STARTS):
    data = tempfile.mkdtemp()
    os.environ["XDG_DATA_HOME"] = data
    d = Driver(lumivane)
    try:
        started = process_start_epoch(d.app_pid())
        r = d.run_async(FIRST_FRAME)
        ms = lambda t: (t / 1000.0 - started) * 1000.0  # noqa: E731
        rows.append((ms(r["origin"]), ms(r["origin"] + r["dcl"]), ms(r["origin"] + r["frame"]), r["already"]))
    finally:
        d.quit()
        shutil.rmtree(data, ignore_errors=True)

for name, i in [("navigation start", 0), ("DOM ready", 1), ("first frame of /main", 2)]:
    v = [row[i] for row in rows]
    print(f"{name:22s} median {statistics.median(v):7.0f} ms   min {min(v):7.0f}   max {max(v):7.0f}")
print(f"route already mounted when the driver attached: {sum(r[3] for r in rows)}/{len(rows)} starts")
