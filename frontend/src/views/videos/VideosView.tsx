import { Gallery } from '../gallery/Gallery'
import type { GalleryFilters } from '../gallery/filters'

const VIDEOS_ONLY: GalleryFilters = { media_type: 'video' }

export default function VideosView() {
  return <Gallery title="Videos" fixed={VIDEOS_ONLY} emptyText="No videos to show. Add a folder with videos in Settings › Directories, or change the filters." />
}
