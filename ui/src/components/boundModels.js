// Props for controls bound to stored values.
//
// Number inputs, sliders and switches write back a value of their own when what they are given
// is out of their range or no number (or, for a switch, no boolean) — as soon as they appear, with
// nobody touching them, and the next save would store it. So each is given the stored value as
// it may show it (limited to its range; empty for no number; off for anything but true) and
// only what the operator enters reaches the record: a stored value stays as it is until edited.

const toNumber = (v) => (typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN)

/** Props of a number input or slider on `target[key]`, within min … max. */
export function numberModel(target, key, min = -Infinity, max = Infinity) {
  const n = toNumber(target?.[key])
  return {
    min,
    max,
    modelValue: Number.isFinite(n) ? Math.min(max, Math.max(min, n)) : null,
    'onUpdate:modelValue': (v) => {
      if (target) target[key] = v
    },
  }
}

/** Props of a switch on `target[key]`: on only for true. */
export function switchModel(target, key) {
  return {
    modelValue: target?.[key] === true,
    'onUpdate:modelValue': (v) => {
      if (target) target[key] = v
    },
  }
}
