import { ViewPlaceholder } from '../../components/ViewPlaceholder'

export default function GalleryView() {
  return (
    <ViewPlaceholder
      title="Images"
      purpose="The images of your library, with search, filters and sort orders, will appear here."
    />
  )
}
