import { ViewPlaceholder } from '../../components/ViewPlaceholder'

export default function MusicView() {
  return (
    <ViewPlaceholder title="Music" purpose="Your music by track, album and artist, with its player, will appear here." />
  )
}
