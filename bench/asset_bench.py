"""A model's bytes through the asset: scheme in the real window, against the media origin handing
the same bytes to a local HTTP client.

  bench/asset_bench.sh [build dir] [MiB] [more build dirs ...]     (runs this under xvfb-run)

A file of MiB (20) random bytes lies in the media tree twice, as a .glb and as an .mp4 (the media
origin serves video and audio only). Each round, alternated: the page fetches the .glb through
asset: and takes its whole body as an ArrayBuffer (time in the page, from the call to the last
byte, and the CPU time lumivane used meanwhile, its compositing of the window included); a Python
HTTP client on loopback reads the .mp4 from the window's media origin (time from the request to the
last byte). Beside them, two roads into the page that are none of lumivane's: a Blob of the same size
made by the page and fetched back (the engine's own blob: road, between its own processes), and the
page fetching the .mp4 from the media origin (the engine's HTTP road; the window's policy lets the
page connect there only in a build made to allow it, else it is reported as refused). Each asset:
fetch has a URL of its own (a query the scheme ignores), so none is answered from the engine's memory
cache. With more build dirs each build gets a window of its own and the rounds go round all
of them, so every figure comes from the same run. ROUNDS (9) sets the rounds; ROUTE (a hash such
as "#/admin") puts the windows on another screen than the main display first.

Then memory: one fetch of a 300 MiB .glb through asset: in each window, with the peak rise of
lumivane and of the web process (peaks reset just before, through /proc/PID/clear_refs).
"""
import http.client
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))
from wd import Driver, wait_for  # noqa: E402
from procs import comm, reset_peaks, status_kib, tree  # noqa: E402

builds = [sys.argv[1]] + sys.argv[3:]
mib = int(sys.argv[2]) if len(sys.argv) > 2 else 20
ROUNDS = int(os.environ.get("ROUNDS", "9"))
BIG_MIB = 300

FETCH = """
const t = performance.now();
try {
  const r = await fetch(arguments[0]);
  const b = await r.arrayBuffer();
  return {ms: performance.now() - t, status: r.status, n: b.byteLength};
} catch (e) {
  return {error: String(e)};
}
"""

# The page makes the bytes (every page touched) and fetches them back through a blob: URL.
BLOB = """
const u = new Uint8Array(arguments[0]);
for (let i = 0; i < u.length; i += 4096) u[i] = i;
const url = URL.createObjectURL(new Blob([u]));
const t = performance.now();
const r = await fetch(url);
const b = await r.arrayBuffer();
const ms = performance.now() - t;
URL.revokeObjectURL(url);
return {ms, status: r.status, n: b.byteLength};
"""


def asset_url(path):
    return "asset://localhost/" + "/".join(urllib.parse.quote(c, safe="") for c in path.lstrip("/").split("/"))


def random_file(path, n):
    with open(path, "wb") as f:
        for _ in range(n // 1048576):
            f.write(os.urandom(1048576))
        f.write(os.urandom(n % 1048576))


def cpu_ms(pid):
    """CPU time (user and system) a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def http_get(base, path):
    """Seconds from the request to the last byte of the media origin's answer."""
    u = urllib.parse.urlsplit(base)
    encoded = "/".join(urllib.parse.quote(c, safe="") for c in path.lstrip("/").split("/"))
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    t = time.perf_counter()
    conn.request("GET", f"{u.path}/{encoded}")
    r = conn.getresponse()
    body = r.read()
    seconds = time.perf_counter() - t
    conn.close()
    assert r.status == 200 and len(body) == os.path.getsize(path), (r.status, len(body))
    return seconds


homes, drivers = [], []
try:
    for b in builds:
        home = tempfile.mkdtemp()
        homes.append(home)
        os.environ["XDG_DATA_HOME"] = home
        media = os.path.join(home, "com.wepo.lmv", "sitepack", "bench")
        os.makedirs(media)
        random_file(os.path.join(media, "model.glb"), mib * 1048576)
        os.link(os.path.join(media, "model.glb"), os.path.join(media, "model.mp4"))
        drivers.append(Driver(os.path.abspath(os.path.join(b, "lumivane")), timeout=300))
    for d in drivers:
        wait_for(d, "return document.readyState === 'complete' && !!window.__LMV__ && !!window.__LMV__.media", 30)
        if os.environ.get("ROUTE"):
            d.run("location.hash = arguments[0]", os.environ["ROUTE"])
    time.sleep(2)

    scheme = [[] for _ in builds]
    origin = [[] for _ in builds]
    blob = [[] for _ in builds]
    in_page = [[] for _ in builds]  # the media origin fetched by the page, where its policy allows
    cpu = [[] for _ in builds]
    pids = [d.app_pid() for d in drivers]
    for n in range(ROUNDS):
        for i, (d, home) in enumerate(zip(drivers, homes)):
            media = os.path.join(home, "com.wepo.lmv", "sitepack", "bench")
            c0 = cpu_ms(pids[i])
            r = d.run_async(FETCH, asset_url(os.path.join(media, "model.glb")) + f"?round={n}")
            cpu[i].append(cpu_ms(pids[i]) - c0)
            assert r.get("status") == 200 and r.get("n") == mib * 1048576, r
            scheme[i].append(r["ms"])
            base = d.run("return window.__LMV__.media")
            origin[i].append(http_get(base, os.path.join(media, "model.mp4")) * 1000)
            r = d.run_async(BLOB, mib * 1048576)
            assert r.get("n") == mib * 1048576, r
            blob[i].append(r["ms"])
            encoded = "/".join(urllib.parse.quote(c, safe="") for c in media.lstrip("/").split("/"))
            r = d.run_async(FETCH, f"{base}/{encoded}/model.mp4")
            if r.get("n") == mib * 1048576:
                in_page[i].append(r["ms"])

    peaks = []
    for d, home in zip(drivers, homes):
        media = os.path.join(home, "com.wepo.lmv", "sitepack", "bench")
        big = os.path.join(media, "big.glb")
        random_file(big, BIG_MIB * 1048576)
        # The file read once before, so the figure is the serving, not the disk.
        with open(big, "rb") as f:
            while f.read(1 << 24):
                pass
        pids = tree(d.app_pid())
        time.sleep(1)
        reset_peaks(pids)
        before = {p: status_kib(p, "VmRSS") for p in pids}
        r = d.run_async("const r = await fetch(arguments[0]); const b = await r.arrayBuffer();"
                        "const t = b.byteLength; return {status: r.status, n: t};", asset_url(big))
        assert r.get("status") == 200 and r.get("n") == BIG_MIB * 1048576, r
        rises = {}
        for p in pids:
            name = comm(p)
            rises[name] = rises.get(name, 0) + max(0, status_kib(p, "VmHWM") - before[p]) / 1024
        peaks.append(rises)
        os.remove(big)
finally:
    for d in drivers:
        d.quit()
    for home in homes:
        shutil.rmtree(home, ignore_errors=True)

print(f"{mib} MiB file, {ROUNDS} rounds alternated (medians; all samples in ms)")
for i, b in enumerate(builds):
    s, o = statistics.median(scheme[i]), statistics.median(origin[i])
    print(f"{b}:")
    print(f"  asset: fetch in the page        {s:7.1f} ms  [{' '.join(f'{x:.0f}' for x in scheme[i])}]")
    print(f"  lumivane CPU during the fetch   {statistics.median(cpu[i]):7.1f} ms")
    print(f"  media origin to an HTTP client  {o:7.1f} ms  [{' '.join(f'{x:.0f}' for x in origin[i])}]")
    print(f"  ratio                           {s / o:7.2f} x")
    bl = statistics.median(blob[i])
    print(f"  blob: made in the page, fetched {bl:7.1f} ms  [{' '.join(f'{x:.0f}' for x in blob[i])}]")
    print(f"  asset: / blob:                  {s / bl:7.2f} x")
    if in_page[i]:
        print(f"  media origin fetched in the page {statistics.median(in_page[i]):6.1f} ms  "
              f"[{' '.join(f'{x:.0f}' for x in in_page[i])}]")
    else:
        print("  media origin fetched in the page: refused by the page's policy")
    print(f"  {BIG_MIB} MiB fetch through asset:, peak rise: " +
          ", ".join(f"{name} {rise:.1f} MiB" for name, rise in sorted(peaks[i].items(), key=lambda kv: -kv[1]) if rise >= 0.1))
