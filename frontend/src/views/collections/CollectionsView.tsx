import { ViewPlaceholder } from '../../components/ViewPlaceholder'

export default function CollectionsView() {
  return <ViewPlaceholder title="Collections" purpose="Your collections of images and videos will appear here." />
}
