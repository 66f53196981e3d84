// Settings › Fediverse: the image boards the user registered (with their accounts, probe and removal), a form
// to add one, the pictures published to them, and a board's browse view. Which view shows lives in the address (?browse=<source>&q=&page=), so
// the browser's Back leaves a board the way it came.
import { useSearchParams } from 'react-router'
import BrowseView from './BrowseView'
import PublicationsPanel from './PublicationsPanel'
import SourcesView from './SourcesView'
import './Fediverse.css'

function pageOf(text: string | null): number {
  const page = Number(text ?? '1')
  return Number.isInteger(page) && page >= 1 ? page : 1
}

export default function FediverseSection() {
  const [params, setParams] = useSearchParams()
  const browsing = params.get('browse')
  if (browsing) {
    const query = { q: params.get('q') ?? '', page: pageOf(params.get('page')) }
    return (
      <BrowseView
        key={browsing}
        sourceId={browsing}
        query={query}
        onQuery={(next) => {
          const values: Record<string, string> = { browse: browsing, page: String(next.page) }
          if (next.q !== '') values.q = next.q
          setParams(values)
        }}
        onBack={() => setParams({})}
      />
    )
  }
  return (
    <>
      <SourcesView onBrowse={(sourceId) => setParams({ browse: sourceId, page: '1' })} />
      <PublicationsPanel />
    </>
  )
}
