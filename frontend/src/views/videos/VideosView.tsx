import { useState } from 'react'
import type { WatchRecord } from '../../api/watchHistory'
import { Gallery } from '../gallery/Gallery'
import type { GalleryFilters } from '../gallery/filters'
import { ContinueWatchingRow, HistoryPanel, WatchedVideoLightbox } from './ContinueWatching'

const VIDEOS_ONLY: GalleryFilters = { media_type: 'video' }

export default function VideosView() {
  const [watching, setWatching] = useState<WatchRecord | null>(null)
  const [historyOpen, setHistoryOpen] = useState(false)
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
          <button type="button" className="button-quiet" data-testid="watch-history-open" onClick={() => setHistoryOpen(true)}>
            History
          </button>
        }
        above={<ContinueWatchingRow onOpen={open} />}
      />
      {historyOpen && <HistoryPanel onOpen={open} onClose={() => setHistoryOpen(false)} />}
      {watching && <WatchedVideoLightbox record={watching} onClose={() => setWatching(null)} />}
    </>
  )
}
