import { ViewPlaceholder } from '../../components/ViewPlaceholder'

export default function VideosView() {
  return (
    <ViewPlaceholder
      title="Videos"
      purpose="The videos of your library, with the ones to continue watching, will appear here."
    />
  )
}
