import { ViewPlaceholder } from '../../components/ViewPlaceholder'

export default function WatchView() {
  return <ViewPlaceholder title="Shared playback" purpose="A video shared with this device will play here." />
}
