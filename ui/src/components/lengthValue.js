// Reading and writing the "<number><unit>" lengths that the length editor edits.

const WITH_UNIT = /^(-?\d+(?:\.\d+)?)(px|%)$/i

export const clampTo = (n, [min, max]) => Math.min(max, Math.max(min, n))

/** The ranges, by unit, of the lengths a configuration holds, as the editor offers them. */
export const LENGTH_RANGES = Object.freeze({
  viewerOffset: Object.freeze({ px: [-600, 600], '%': [-50, 50] }),
  buttonsLeft: Object.freeze({ px: [0, 1200], '%': [0, 100] }),
  buttonsTop: Object.freeze({ px: [0, 800], '%': [0, 100] }),
})

/**
 * The number and unit a length text stands for: "<number>px" or "<number>%" in any letter case;
 * a text that is a finite number as a whole takes the default unit; anything else is 0 of the
 * default unit. The number is clamped to the unit's range.
 */
export function readLength(text, { defaultUnit = 'px', ranges }) {
  const t = String(text ?? '').trim()
  let value = 0
  let unit = defaultUnit
  const m = WITH_UNIT.exec(t)
  if (m) {
    value = Number(m[1])
    unit = m[2].toLowerCase()
  } else if (t !== '' && Number.isFinite(Number(t))) {
    value = Number(t)
  }
  return { value: clampTo(value, ranges[unit]), unit }
}

/** The number rounded to 2 decimals, without trailing zeros, followed by the unit. */
export function formatLength(value, unit) {
  const rounded = Math.round(Number(value) * 100) / 100
  return `${Object.is(rounded, -0) ? 0 : rounded}${unit}`
}

/**
 * A length text of the form "<number>px" or "<number>%" as the display places it: limited to
 * its unit's range, as the editor shows it. A stored value far out of range (a hand-edited or
 * restored library) would put the buttons or a picture off the screen; the value itself stays.
 */
export function limitLength(text, ranges) {
  const { value, unit } = readLength(text, { defaultUnit: 'px', ranges })
  return formatLength(value, unit)
}
