import type Hls from 'hls.js'
import type { LevelUpdatedData } from 'hls.js'
import { authorizationHeader } from '../../api/client'

// A player of one of the program's HLS streams, from the stream's own start: the playlist grows while the stream
// is made, so hls.js would take it for live and start at its end. Every request carries the signed-in credential
// (hls.js's own requests do not send the page's), and the playlist's segment lengths are reported as it grows.
export function createHlsStream(HlsPlayer: typeof Hls, onSegments: (lengths: number[]) => void): Hls {
  const hls = new HlsPlayer({
    startPosition: 0,
    xhrSetup: (xhr, url) => {
      const authorization = authorizationHeader()
      if (!authorization) return
      if (xhr.readyState === XMLHttpRequest.UNSENT) xhr.open('GET', url, true)
      xhr.setRequestHeader('Authorization', authorization)
    },
  })
  hls.on(HlsPlayer.Events.LEVEL_UPDATED, (_event, data: LevelUpdatedData) => {
    onSegments(data.details.fragments.map((fragment) => fragment.duration))
  })
  return hls
}
