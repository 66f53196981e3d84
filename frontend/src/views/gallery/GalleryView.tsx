import { Gallery } from './Gallery'

export default function GalleryView() {
  return <Gallery title="Images" emptyText="Nothing to show yet. Add a folder in Settings › Directories, or change the filters." />
}
