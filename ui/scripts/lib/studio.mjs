// Equirectangular studio panoramas for image-based lighting: a dark floor rising to grey walls
// and a dim ceiling, lit by softboxes, strip lights and overhead panels. Every index gets its own
// seeded layout, so the 45 maps look different and their reflections read as a real studio.

export function mulberry32(seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

/** Approximate black-body colour, normalised so the largest channel is 1. */
export function kelvinToRgb(kelvin) {
  const t = kelvin / 100
  let r, g, b
  if (t <= 66) {
    r = 255
    g = 99.4708025861 * Math.log(t) - 161.1195681661
    b = t <= 19 ? 0 : 138.5177312231 * Math.log(t - 10) - 305.0447927307
  } else {
    r = 329.698727446 * Math.pow(t - 60, -0.1332047592)
    g = 288.1221695283 * Math.pow(t - 60, -0.0755148492)
    b = 255
  }
  const c = [r, g, b].map((v) => Math.min(255, Math.max(0, v)) / 255)
  const m = Math.max(...c)
  return c.map((v) => v / m)
}

const smoothstep = (e0, e1, x) => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)))
  return t * t * (3 - 2 * t)
}

function normalize(v) {
  const l = Math.hypot(v[0], v[1], v[2])
  return [v[0] / l, v[1] / l, v[2] / l]
}
const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2]

function dirFromAngles(lon, lat) {
  return [Math.cos(lat) * Math.sin(lon), Math.sin(lat), -Math.cos(lat) * Math.cos(lon)]
}

/** A rectangle facing the centre, given by its direction and half-sizes on its tangent plane. */
function makeLight({ lon, lat, a, b, roll, intensity, kelvin, edge }) {
  const c = dirFromAngles(lon, lat)
  const helper = Math.abs(c[1]) > 0.95 ? [0, 0, 1] : [0, 1, 0]
  let u = normalize(cross(helper, c))
  let v = cross(c, u)
  const cr = Math.cos(roll)
  const sr = Math.sin(roll)
  ;[u, v] = [
    [u[0] * cr + v[0] * sr, u[1] * cr + v[1] * sr, u[2] * cr + v[2] * sr],
    [v[0] * cr - u[0] * sr, v[1] * cr - u[1] * sr, v[2] * cr - u[2] * sr],
  ]
  return { c, u, v, a, b, intensity, color: kelvinToRgb(kelvin), edge }
}

function layoutFor(index) {
  const rnd = mulberry32(index * 7919 + 104729)
  const range = (lo, hi) => lo + (hi - lo) * rnd()
  const deg = Math.PI / 180
  const lights = []
  const warmBias = range(-1, 1)
  const temp = () => Math.round(Math.min(9000, Math.max(2700, 5200 + warmBias * 1800 + range(-1200, 1200))))

  const softboxes = 1 + Math.floor(rnd() * 3)
  for (let i = 0; i < softboxes; i++) {
    lights.push(
      makeLight({
        lon: range(-180, 180) * deg,
        lat: range(8, 55) * deg,
        a: range(0.15, 0.45),
        b: range(0.12, 0.5),
        roll: range(-0.3, 0.3),
        intensity: range(3, 9),
        kelvin: temp(),
        edge: range(0.015, 0.05),
      }),
    )
  }
  const strips = Math.floor(rnd() * 4)
  const stripBase = range(-180, 180)
  for (let i = 0; i < strips; i++) {
    const vertical = rnd() < 0.7
    lights.push(
      makeLight({
        lon: (stripBase + i * range(50, 120)) * deg,
        lat: (vertical ? range(14, 30) : range(20, 45)) * deg,
        a: vertical ? range(0.025, 0.06) : range(0.4, 0.9),
        b: vertical ? range(0.3, 0.6) : range(0.025, 0.05),
        roll: range(-0.15, 0.15),
        intensity: range(4, 12),
        kelvin: temp(),
        edge: 0.012,
      }),
    )
  }
  if (rnd() < 0.5) {
    lights.push(
      makeLight({
        lon: range(-180, 180) * deg,
        lat: range(70, 90) * deg,
        a: range(0.18, 0.4),
        b: range(0.18, 0.4),
        roll: range(0, Math.PI),
        intensity: range(1.5, 4),
        kelvin: temp(),
        edge: range(0.03, 0.08),
      }),
    )
  }
  if (lights.length < 2 || rnd() < 0.3) {
    lights.push(
      makeLight({
        lon: range(-180, 180) * deg,
        lat: range(-10, 10) * deg,
        a: range(0.08, 0.2),
        b: range(0.08, 0.2),
        roll: 0,
        intensity: range(1.5, 4),
        kelvin: temp(),
        edge: 0.03,
      }),
    )
  }

  const tint = kelvinToRgb(5500 + warmBias * 1500)
  return {
    lights,
    floor: range(0.008, 0.03),
    wall: range(0.07, 0.28),
    ceiling: range(0.02, 0.12),
    horizonWidth: range(0.12, 0.35),
    tint: tint.map((t) => 0.85 + 0.15 * t),
    noise: mulberry32(index * 31337 + 7),
  }
}

function background(layout, d) {
  const y = d[1]
  const { floor, wall, ceiling, horizonWidth } = layout
  let g
  if (y < 0) {
    const k = smoothstep(0, horizonWidth, -y)
    g = wall * (1 - k) + floor * k
  } else {
    const k = smoothstep(0, 1, y)
    g = wall * (1 - k) + ceiling * k
  }
  return g
}

function lightAt(light, d) {
  const cosA = dot(d, light.c)
  if (cosA <= 0.05) return 0
  const p = [d[0] / cosA - light.c[0], d[1] / cosA - light.c[1], d[2] / cosA - light.c[2]]
  const s = Math.abs(dot(p, light.u))
  const t = Math.abs(dot(p, light.v))
  const inside = smoothstep(0, light.edge, light.a - s) * smoothstep(0, light.edge, light.b - t)
  const core = 1 - 0.2 * ((s / light.a) ** 2 + (t / light.b) ** 2)
  const ds = Math.max(0, s - light.a)
  const dt = Math.max(0, t - light.b)
  const glow = Math.exp(-Math.hypot(ds, dt) * 20) * 0.025
  return light.intensity * (inside * Math.max(0.6, core) + glow)
}

const toSrgb = (v) => (v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055)

/** RGBA bytes (alpha 255) of the panorama with the given index, width×height. */
export function renderStudio(index, width = 400, height = 200) {
  const layout = layoutFor(index)
  const out = new Uint8Array(width * height * 4)
  for (let y = 0; y < height; y++) {
    const lat = (0.5 - (y + 0.5) / height) * Math.PI
    for (let x = 0; x < width; x++) {
      const lon = ((x + 0.5) / width - 0.5) * 2 * Math.PI
      const d = dirFromAngles(lon, lat)
      const base = background(layout, d)
      const rgb = [base * layout.tint[0], base * layout.tint[1], base * layout.tint[2]]
      for (const light of layout.lights) {
        const e = lightAt(light, d)
        // A faint glossy floor catches each light below the horizon.
        const m = d[1] < 0 ? lightAt(light, [d[0], -d[1], d[2]]) * 0.04 * smoothstep(0.5, 0, -d[1]) : 0
        const k = e + m
        if (k > 0) {
          rgb[0] += k * light.color[0]
          rgb[1] += k * light.color[1]
          rgb[2] += k * light.color[2]
        }
      }
      const o = (y * width + x) * 4
      for (let c = 0; c < 3; c++) {
        const mapped = 1 - Math.exp(-rgb[c] * 1.3)
        const dither = (layout.noise() - 0.5) / 255
        out[o + c] = Math.round(Math.min(1, Math.max(0, toSrgb(mapped) + dither)) * 255)
      }
      out[o + 3] = 255
    }
  }
  return out
}
