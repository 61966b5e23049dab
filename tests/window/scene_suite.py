"""Real-window checks of the exhibit scene: lumivane under Xvfb against its own core, two
exhibits with generated box models, switched through the side menu.

usage: scene_suite.py <lumivane binary> <artefact dir>
       (run inside xvfb-run with a fresh XDG_DATA_HOME; tests/window/run.sh does both)

Covers what the zoom and the automatic rotation do in the running page: a wheel step outwards
never enlarges the model; a zoomed model that is switched away and back is at its resting size,
and the model switched to is not touched by the old zoom's timers; with a stored resume delay of
0 the rotation stops at the first touch and stays stopped.
"""
import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from wd import Driver, check, finish, wait_for as wd_wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
HERE = os.path.dirname(os.path.abspath(__file__))
REST = 0.9  # the scale models are prepared at

binary, artefacts = sys.argv[1], sys.argv[2]
os.makedirs(artefacts, exist_ok=True)
data_home = os.environ["XDG_DATA_HOME"]
sitepack = os.path.join(data_home, "com.wepo.lmv", "sitepack")


def box_glb(color):
    script = ("import { makeBoxGlb } from './fixtures.js';"
              f"process.stdout.write(Buffer.from(makeBoxGlb({{ size: 3, color: {json.dumps(color)} }})).toString('base64'))")
    out = subprocess.run(["node", "--input-type=module", "-e", script],
                         cwd=os.path.join(HERE, "../../ui/tests/three"), check=True, capture_output=True, text=True)
    return base64.b64decode(out.stdout)


models = {}
for name, color in [("甲", [0.8, 0.25, 0.1]), ("乙", [0.1, 0.3, 0.8])]:
    folder = os.path.join(sitepack, name)
    os.makedirs(folder, exist_ok=True)
    models[name] = os.path.join(folder, "model.glb")
    with open(models[name], "wb") as f:
        f.write(box_glb(color))


def wait_for(d, script, timeout=30.0, *args):
    return wd_wait_for(d, script, timeout, *args)


def click(d, css):
    el = d.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]
    d.cmd("POST", f"/element/{el}/click", {})


def canvas_centre(d):
    return d.run("const r = document.querySelector('.scene-canvas').getBoundingClientRect();"
                 "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")


def wheel(d, delta_y):
    """One wheel step over the canvas. Dispatched by script: WebKitWebDriver's wheel action
    delivers every scroll as two wheel events of opposite sign, which is no user's wheel."""
    d.run("const c = document.querySelector('.scene-canvas'), r = c.getBoundingClientRect();"
          "c.dispatchEvent(new WheelEvent('wheel', {deltaY: arguments[0], cancelable: true, bubbles: true,"
          " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}));", delta_y)


def mouse_click_canvas(d):
    x, y = canvas_centre(d)
    d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                                                        {"type": "pointerDown", "button": 0},
                                                        {"type": "pointerUp", "button": 0}]}]})
    d.cmd("DELETE", "/actions")


def scale_samples(d, ms):
    """The shown model's x scale and path, sampled every frame for `ms` milliseconds."""
    return d.run_async("""
        const s = window.threeScene, out = [];
        const t0 = performance.now();
        while (performance.now() - t0 < arguments[0]) {
          const m = s.currentModel.value;
          out.push(m ? m.scale.x : null);
          await new Promise(r => requestAnimationFrame(r));
        }
        return {samples: out, path: s.currentModelPath.value};""", ms)


def current_scale(d):
    return d.run("const m = window.threeScene && window.threeScene.currentModel.value; return m ? m.scale.x : null")


def model_of(d, name):
    return d.run("const e = window.threeScene.modelCache.get(arguments[0]); return e ? e.model.scale.x : null;",
                 name)


def choose_exhibit(d, tile, shot_name=None):
    click(d, ".fab-button")
    wait_for(d, "return document.querySelectorAll('.fab-top-item').length", 5)
    click(d, ".fab-top-item:nth-child(1)")  # 数字展品
    wait_for(d, "return document.querySelectorAll('.fab-tile').length >= 2", 5)
    if shot_name:
        time.sleep(0.5)  # past the menu's entry transition
        screen(shot_name)
    click(d, f".fab-tile:nth-child({tile})")
    wait_for(d, "return !document.querySelector('.fab-panel')", 5)


def shown_path(d):
    return d.run("return window.threeScene && window.threeScene.currentModelPath.value")


def reload_and_wait(d):
    # The old page is marked, so that its scene is not taken for the new one's on a machine slow
    # to start the reload.
    d.run("window.__before_reload = true; location.reload()")
    return wait_for(d, "return !window.__before_reload && !!(window.threeScene && window.threeScene.currentModel.value"
                       " && window.threeScene.currentModel.value.visible)", 40)


def screen(name):
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, name)], check=False)


d = Driver(binary)
try:
    wait_for(d, "return !!document.querySelector('.screen-main')")
    for order, (name, path) in enumerate(models.items(), start=1):
        r = d.ipc("save_exhibit", {"item": {"project_name": name, "item_type": "m3d", "model_path": path,
                                             "description": "", "sort_order": order,
                                             "is_default": 0, "is_enabled": 1}})
        check(f"exhibit {name} saved", r["status"] == 200, r)
        if order == 1:
            d.ipc("set_default_exhibit", {"id": r["body"]})
    d.ipc("set_fullscreen", {"fullscreen": False})
    check("default exhibit shown", bool(reload_and_wait(d)), d.run("return location.href"))
    first = shown_path(d)
    check("the model rests at its prepared scale", current_scale(d) == REST, current_scale(d))

    # ---- a wheel step outwards at rest never enlarges ----
    wheel(d, 120)
    got = scale_samples(d, 1200)
    check("wheel out at rest never enlarges", max(got["samples"]) <= REST + 1e-9, got["samples"][-5:])

    # ---- zoom, switch within the restore delay, switch back ----
    for _ in range(3):  # each step starts from the scale reached, as a hand on the wheel does
        before = current_scale(d)
        wheel(d, -120)
        # A step's tween runs on the page's frames, which a loaded machine draws slowly: the next
        # step comes once this one has reached its scale (a tenth more), not after a fixed time.
        wait_for(d, "const m = window.threeScene.currentModel.value; return m && m.scale.x >= arguments[0] * 1.099",
                 20, before)
    zoomed = current_scale(d)
    check("wheel in magnifies", zoomed is not None and zoomed > REST * 1.2, zoomed)
    screen("scene-01-zoomed.png")
    choose_exhibit(d, 2, "scene-02-menu.png")
    second = wait_for(d, "const p = window.threeScene.currentModelPath.value; return p !== arguments[0] && p", 20, first)
    check("the menu switches to the second exhibit", bool(second), second)
    check("the model left behind waits at rest", model_of(d, first) == REST, model_of(d, first))
    # The first model's restore delay (5 s) runs out while the second is shown.
    got = scale_samples(d, 6000)
    check("the old zoom's timers leave the new model alone",
          got["path"] == second and all(s == REST for s in got["samples"]), sorted(set(got["samples"]))[:5])
    screen("scene-03-switched.png")
    choose_exhibit(d, 1)
    back = wait_for(d, "return window.threeScene.currentModelPath.value === arguments[0]", 20, first)
    got = scale_samples(d, 1500)
    check("back on the zoomed exhibit: rest size", bool(back) and all(s == REST for s in got["samples"]),
          sorted(set(got["samples"]))[:5])
    screen("scene-04-back.png")

    # ---- a resume delay of 0: rotation never resumes after a touch ----
    r = d.ipc("set_setting", {"key": "camera_auto_rotate_delay", "value": "0"})
    check("resume delay 0 stored", r["status"] == 200, r)
    check("shown again after reload", bool(reload_and_wait(d)))
    rotating = wait_for(d, "return window.threeScene.controls && window.threeScene.controls.autoRotate", 5)
    check("delay 0: rotation runs from the start", bool(rotating), rotating)
    mouse_click_canvas(d)
    # The damping of the orbit controls decays per frame: let it run out, then watch for 3 s.
    # Resumed rotation would carry the camera about a unit per second; under a slow software
    # renderer a little damping may still be left after the settling, hence the margin.
    watch = d.run_async("""
        const s = window.threeScene, frame = () => new Promise(r => requestAnimationFrame(r));
        // Settled: the camera kept still for ten frames running (at most 10 s, so a slow
        // software renderer still ends within the script's time limit).
        let last = s.camera.position.clone(), still = 0;
        const settle = performance.now();
        while (still < 10 && performance.now() - settle < 10000) {
          await frame();
          still = s.camera.position.distanceTo(last) < 1e-4 ? still + 1 : 0;
          last = s.camera.position.clone();
        }
        const before = s.camera.position.clone();
        let rotated = false;
        const t0 = performance.now();
        while (performance.now() - t0 < 3000) { rotated = rotated || s.controls.autoRotate; await frame(); }
        return {rotated, moved: s.camera.position.distanceTo(before)};""")
    check("delay 0: after a touch rotation stays off and the camera still",
          watch.get("rotated") is False and watch.get("moved", 9) < 0.5, watch)
    screen("scene-05-still.png")
finally:
    d.quit()

finish()
