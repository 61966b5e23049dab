// One narration at a time: the introduction's audio or a point's audio in focus view.
// `generation` changes with every play and stop, so a caller that resolved a URL in between
// can tell that its narration is no longer wanted. A narration that is stopped or has ended is
// dropped with its player released.
import { releaseMediaElement } from '../components/mediaElement.js'

export function createNarration({ createAudio = (url) => new Audio(url) } = {}) {
  let audio = null
  let tag = null
  let generation = 0

  function stop() {
    generation += 1
    if (!audio) return
    releaseMediaElement(audio)
    audio = null
    tag = null
  }

  function play(url, { loop = false, tag: newTag = null } = {}) {
    stop() // starts the new generation too
    const el = createAudio(url)
    el.loop = !!loop
    audio = el
    tag = newTag
    el.onended = () => {
      // A looping narration never ends; one that played once is done with its player.
      if (audio !== el) return
      releaseMediaElement(el)
      audio = null
      tag = null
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
    get generation() {
      return generation
    },
    get playing() {
      return audio
    },
  }
}
