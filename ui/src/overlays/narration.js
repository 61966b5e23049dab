// One narration at a time: the introduction's audio or a point's audio in focus view.

export function createNarration({ createAudio = (url) => new Audio(url) } = {}) {
  let audio = null
  let tag = null

  function stop() {
    if (!audio) return
    try {
      audio.pause()
      audio.currentTime = 0
    } catch {
      /* an element that never loaded cannot be rewound */
    }
    audio = null
    tag = null
  }

  function play(url, { loop = false, tag: newTag = null } = {}) {
    stop()
    const el = createAudio(url)
    el.loop = !!loop
    audio = el
    tag = newTag
    el.onended = () => {
      if (audio === el) {
        audio = null
        tag = null
      }
    }
    Promise.resolve()
      .then(() => el.play())
      .catch((e) => console.warn('[Audio] 播放失败:', e))
    return el
  }

  return {
    play,
    stop,
    get tag() {
      return tag
    },
    get playing() {
      return audio
    },
  }
}
