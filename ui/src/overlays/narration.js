// One narration at a time: the introduction's audio or a point's audio in focus view.
// `generation` changes with every play and stop, so a caller that resolved a URL in between
// can tell that its narration is no longer wanted. A narration that is stopped, has ended or
// cannot play (its file gone, a refused play) is dropped with its player released, so nothing
// counts as playing that is not, and the next request starts afresh.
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
    const done = () => {
      if (audio !== el) return
      releaseMediaElement(el)
      audio = null
      tag = null
    }
    // A looping narration never ends; one that played once is done with its player.
    el.onended = done
    el.onerror = () => {
      console.warn('[Audio] 播放失败:', el.error ? { code: el.error.code, message: el.error.message || '' } : null)
      done()
    }
    Promise.resolve()
      .then(() => el.play())
      .catch((e) => {
        console.warn('[Audio] 播放失败:', e)
        done()
      })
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
