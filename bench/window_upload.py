"""Memory of a dropped file's upload in the real window when the page has no local path for it
(the byte road): the page's own drop handler, started by a drop event on the exhibit form's
model zone, reads the file and calls upload_asset with its bytes.

  bench/window_upload.sh [build dir] [MiB]     (runs this under xvfb-run)

The file (random bytes) is made in the page before the measure starts. The figure is the rise
of the window's processes (lumivane and the web view's processes) from just before the drop to
each process's peak during the upload (peaks reset first, through /proc/PID/clear_refs), summed:
an upper bound of the rise at any one moment.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))
from wd import Driver  # noqa: E402
from procs import comm, reset_peaks, status_kib, tree  # noqa: E402

bindir = sys.argv[1]
mib = int(sys.argv[2]) if len(sys.argv) > 2 else 64
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

with tempfile.TemporaryDirectory() as data:
    os.environ["XDG_DATA_HOME"] = data
    d = Driver(os.path.join(bindir, "lumivane"), timeout=300)
    try:
        d.run("location.hash = '#/admin'")
        for _ in range(200):
            if d.run("return !!document.querySelector('.em-add')"):
                break
            time.sleep(0.1)
        d.cmd("POST", f"/element/{d.cmd('POST', '/element', {'using': 'css selector', 'value': '.em-add'})[ELEMENT]}/click", {})
        time.sleep(1.5)
        made = d.run_async("""
            const n = arguments[0] * 1048576, bytes = new Uint8Array(n);
            for (let i = 0; i < n; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
            window.__file = new File([bytes], 'dropped.glb');
            return true;""", mib)
        if made is not True:
            raise RuntimeError(f"the page could not make the file: {made}")
        time.sleep(2)  # let the page settle after building the file
        pids = tree(d.app_pid())
        reset_peaks(pids)
        before = {p: status_kib(p, "VmRSS") for p in pids}
        names = {p: comm(p) for p in pids}
        t0 = time.time()
        started = d.run("""
            try {
              const zone = document.querySelector('.em-model-zone');
              const dt = new DataTransfer();
              dt.items.add(window.__file);
              window.__file = null;
              setTimeout(() => zone.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt})));
              return true;
            } catch (e) { return String(e); }""")
        if started is not True:
            raise RuntimeError(f"no drop: {started}")
        done = None
        while time.time() - t0 < 240:
            done = d.run("const t = document.body.innerText;"
                         "return t.includes('模型已上传到资产库并关联') ? 'ok' : (t.match(/上传到资产库失败[^\\n]*/) || [null])[0]")
            if done:
                break
            time.sleep(0.1)
        seconds = time.time() - t0
        rises = {p: status_kib(p, "VmHWM") - before[p] for p in pids}
    finally:
        d.quit()

total = sum(max(0, r) for r in rises.values()) / 1024
print(f"upload of a {mib} MiB dropped file without a local path: {done} in {seconds:.1f} s")
for p, r in sorted(rises.items(), key=lambda kv: -kv[1]):
    print(f"  {names[p]:<24} peak rise {r / 1024:8.1f} MiB")
print(f"window processes, summed peak rise {total:.1f} MiB = {total / mib:.2f} x the file")
