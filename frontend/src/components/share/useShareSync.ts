// The sharer's side of a live link: while the item on show has one, the lightbox's player reports its play,
// pause and jumps into it (and its position every few seconds while playing), once when the link is made, and a
// last "stopped" when the lightbox closes or steps away. Media events do not bubble, so they are caught on the
// way down to the player.
import { useEffect, type RefObject } from 'react'
import { createSyncScheduler, forgetLink, isGone, syncShare, type PlayerState, type SyncTrigger } from '../../api/share'

const PLAYER_EVENTS = ['play', 'pause', 'seeked'] as const

function stateOf(video: HTMLMediaElement): PlayerState {
  return { paused: video.paused, currentTime: video.currentTime }
}

export function useShareSync(container: RefObject<HTMLElement | null>, token: string | null, itemKey: string | null): void {
  useEffect(() => {
    const element = container.current
    if (token === null || itemKey === null || !element) return
    const video = () => element.querySelector('video')
    // The position last seen: at the close the player may already be the next item's.
    let last: PlayerState = { paused: true, currentTime: 0 }
    const read = () => {
      const player = video()
      if (player) last = stateOf(player)
      return player ? last : null
    }
    const scheduler = createSyncScheduler(
      (report, final) =>
        void syncShare(token, report, final).catch((error: unknown) => {
          // The link ended elsewhere (revoked, expired): the item has none any more.
          if (isGone(error)) forgetLink(itemKey, token)
        }),
      read,
    )
    scheduler.notify('linked', read() ?? last)
    const onPlayerEvent = (event: Event) => {
      if (!(event.target instanceof HTMLMediaElement)) return
      last = stateOf(event.target)
      scheduler.notify(event.type as Exclude<SyncTrigger, 'tick' | 'close' | 'linked'>, last)
    }
    for (const type of PLAYER_EVENTS) element.addEventListener(type, onPlayerEvent, true)
    return () => {
      for (const type of PLAYER_EVENTS) element.removeEventListener(type, onPlayerEvent, true)
      scheduler.close(last)
    }
  }, [container, token, itemKey])
}
