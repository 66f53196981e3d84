import { useParams } from 'react-router'
import { ViewPlaceholder } from '../../components/ViewPlaceholder'

export default function CollectionView() {
  const { id } = useParams()
  return (
    <ViewPlaceholder title={`Collection ${id ?? ''}`} purpose="The items of this collection, in their order, will appear here." />
  )
}
