"""Memory of the exhibit list's previews over repeated reloads, in the real window.

  bench/exhibit_list_memory.sh [build dir] [reloads]     (runs this under xvfb-run)

A library of 15 exhibits, each with a camera-sized preview picture (3000 x 2000 JPEG, about 4 MB: camera noise) in the asset
library, made through lmv-invoke. The admin page's exhibit list is shown, then reloaded with its
刷新 button the given number of times (20 by default), each time until every row's preview is
drawn; then the page is left for the (empty) background screen. Resident memory (VmRSS) of
lumivane and the web view's processes is read after the first list, after the last reload, and
10 s after leaving.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))
from wd import ELEMENT, Driver, click_el, wait_for, xpath  # noqa: E402
from procs import comm, status_kib, tree  # noqa: E402

bindir = sys.argv[1]
reloads = int(sys.argv[2]) if len(sys.argv) > 2 else 20
EXHIBITS = 15

LIST_DRAWN = ("const rows = document.querySelectorAll('.em-table .el-table__body-wrapper tbody tr');"
              "const imgs = [...document.querySelectorAll('.em-table .el-table__body-wrapper .em-thumb img')];"
              "return rows.length === arguments[0] && imgs.length === arguments[0]"
              " && imgs.every(i => i.complete && i.naturalWidth > 0) && !document.querySelector('.em-table .el-loading-mask');")


def sample(pid):
    """MiB of resident memory per process name (the web view has one process of each kind)."""
    per = {}
    for p in tree(pid):
        per[comm(p)] = per.get(comm(p), 0) + status_kib(p, "VmRSS") / 1024
    return per


def line(label, per):
    parts = ", ".join(f"{name} {mib:.0f}" for name, mib in sorted(per.items(), key=lambda kv: -kv[1]))
    return f"{label:<28} {sum(per.values()):7.0f} MiB  ({parts})"


with tempfile.TemporaryDirectory() as data:
    os.environ["XDG_DATA_HOME"] = data
    pictures = os.path.join(data, "pictures")
    os.makedirs(pictures)
    calls = []
    for i in range(EXHIBITS):
        path = os.path.join(pictures, f"展品照片 {i}.jpg")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=3000x2000:rate=1,noise=alls=30:allf=t,hue=h={i * 24}",
                        "-frames:v", "1", "-q:v", "2", path], check=True)
        calls.append(("upload_asset_from_path", {"sourcePath": path}))
    out = subprocess.run([os.path.join(bindir, "lmv-invoke")], capture_output=True, text=True,
                         input="".join(f"{n} {json.dumps(a, ensure_ascii=False)}\n" for n, a in calls)).stdout.splitlines()
    assets = [json.loads(l[3:]) for l in out if l.startswith("ok ")]
    assert len(assets) == EXHIBITS, out
    size = sum(os.path.getsize(os.path.join(pictures, f)) for f in os.listdir(pictures)) / 2**20
    items = [{"item": {"id": None, "project_name": f"展品 {i + 1}", "item_type": "m3d", "sort_order": i,
                       "preview_path": a["file_path"], "is_default": 0, "is_enabled": 1}} for i, a in enumerate(assets)]
    out = subprocess.run([os.path.join(bindir, "lmv-invoke")], capture_output=True, text=True,
                         input="".join(f"save_exhibit {json.dumps(x, ensure_ascii=False)}\n" for x in items)).stdout
    assert out.count("ok ") == EXHIBITS, out

    d = Driver(os.path.join(bindir, "lumivane"), timeout=300)
    try:
        d.cmd("POST", "/window/rect", {"x": 0, "y": 0, "width": 1280, "height": 1400})
        d.run("location.hash = '#/admin'")
        if not wait_for(d, LIST_DRAWN, 120, EXHIBITS):
            raise RuntimeError("the exhibit list did not draw its previews")
        time.sleep(2)
        pid = d.app_pid()
        first = sample(pid)
        refresh = xpath(d, "//button[contains(@class,'em-refresh')]")
        t0 = time.time()
        for n in range(reloads):
            d.run("window.__shown = new Set([...document.querySelectorAll('.em-table .em-thumb img')].map(i => i.src))")
            click_el(d, refresh)
            # every load reads the pictures afresh: done when no row shows a URL of the list before
            if not wait_for(d, "return [...document.querySelectorAll('.em-table .em-thumb img')].every(i => !window.__shown.has(i.src))"
                               " && (() => {" + LIST_DRAWN + "})()", 120, EXHIBITS):
                raise RuntimeError(f"reload {n + 1} did not draw its previews")
        seconds = time.time() - t0
        time.sleep(2)
        last = sample(pid)
        click_el(d, xpath(d, "//li[contains(@class,'el-menu-item')][normalize-space(.)='背景管理']"))
        time.sleep(10)
        left = sample(pid)
    finally:
        d.quit()

print(f"{EXHIBITS} exhibits, previews of 3000 x 2000 ({size:.1f} MiB of JPEG), {reloads} reloads in {seconds:.1f} s")
print(line("after the first list", first))
print(line(f"after {reloads} reloads", last))
print(line("10 s after leaving the page", left))
