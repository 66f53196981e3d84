import { useState } from 'react'
import type { WatchRecord } from '../../api/watchHistory'
import type { WebVideoRecord } from '../../api/webVideo'
import { WebVideoDialog } from '../../components/webVideo/WebVideoDialog'
import { WebVideoLightbox } from '../../components/webVideo/WebVideoLightbox'
import { Gallery } from '../gallery/Gallery'
import type { GalleryFilters } from '../gallery/filters'
import { ContinueWatchingRow, HistoryPanel, WatchedVideoLightbox } from './ContinueWatching'

const VIDEOS_ONLY: GalleryFilters = { media_type: 'video' }

export default function VideosView() {
  const [watching, setWatching] = useState<WatchRecord | null>(null)
  const [historyOpen, setHistoryOpen] = useState(false)
  const [webDialogOpen, setWebDialogOpen] = useState(false)
  const [webVideo, setWebVideo] = useState<WebVideoRecord | null>(null)
  const open = (record: WatchRecord) => {
    setHistoryOpen(false)
    setWatching(record)
  }
  return (
    <>
      <Gallery
        title="Videos"
        fixed={VIDEOS_ONLY}
        emptyText="No videos to show. Add a folder with videos in Settings › Directories, or change the filters."
        headerActions={
          <>
            <button type="button" className="button-quiet" data-testid="web-video-open" onClick={() => setWebDialogOpen(true)}>
              Web video…
            </button>
            <button type="button" className="button-quiet" data-testid="watch-history-open" onClick={() => setHistoryOpen(true)}>
              History
            </button>
          </>
        }
        above={<ContinueWatchingRow onOpen={open} />}
      />
      {historyOpen && <HistoryPanel onOpen={open} onClose={() => setHistoryOpen(false)} />}
      {watching && <WatchedVideoLightbox record={watching} onClose={() => setWatching(null)} />}
      {webDialogOpen && (
        <WebVideoDialog
          onClose={() => setWebDialogOpen(false)}
          onReady={(record) => {
            setWebDialogOpen(false)
            setWebVideo(record)
          }}
        />
      )}
      {webVideo && <WebVideoLightbox record={webVideo} onClose={() => setWebVideo(null)} />}
    </>
  )
}
