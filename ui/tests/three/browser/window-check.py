"""The exhibit scene inside the real application window (WebKitGTK under Xvfb): a generated box
is shown through the page's own threeScene, frames are counted for four seconds and a full-window
screenshot is written (the WebGL canvas shows only in full-window shots).

  xvfb-run -a -s "-screen 0 1280x1400x24" python3 window-check.py <lumivane binary> [out.png]
Needs XDG_DATA_HOME pointed at a scratch directory and ui/node_modules (for the fixture).
"""
import base64
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../tests/window"))
from wd import Driver  # noqa: E402

GLB = subprocess.run(
    ["node", "--input-type=module", "-e",
     "import { makeBoxGlb } from './fixtures.js';"
     "process.stdout.write(Buffer.from(makeBoxGlb({ size: 3, color: [0.8, 0.25, 0.1] })).toString('base64'))"],
    cwd=os.path.join(HERE, ".."), check=True, capture_output=True, text=True).stdout

out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "out", "window.png")
os.makedirs(os.path.dirname(out), exist_ok=True)
d = Driver(sys.argv[1])
try:
    deadline = time.time() + 30
    while not d.run("return !!(window.threeScene && window.threeScene.renderer)"):
        if time.time() > deadline:
            raise SystemExit("the page published no threeScene")
        time.sleep(0.2)
    result = d.run_async("""
      const bin = atob(arguments[0]);
      const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
      const url = URL.createObjectURL(new Blob([bytes], { type: 'model/gltf-binary' }));
      const model = await window.threeScene.loadModel(url);
      let frames = 0;
      const count = () => frames++;
      window.threeScene.addFrameCallback(count);
      const t0 = performance.now();
      await new Promise((r) => setTimeout(r, 4000));
      window.threeScene.removeFrameCallback(count);
      const c = window.threeScene.renderer.domElement;
      return { shown: !!model, fps: frames * 1000 / (performance.now() - t0), width: c.width, height: c.height };
    """, GLB)
    print(result)
    with open(out, "wb") as f:
        f.write(base64.b64decode(d.cmd("GET", "/screenshot")))
    sys.exit(0 if result.get("shown") else 1)
finally:
    d.quit()
