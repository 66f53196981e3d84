// The saved searches in Settings > General: name, when it was saved, what it filters on; Apply opens the gallery
// at its address, Delete forgets it. A search whose filters cannot be read can only be deleted.
import { useNavigate } from 'react-router'
import { useDeleteSavedSearch, useSavedSearches } from '../../../api/settings'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatTimestamp } from '../../../format'
import { savedSearchAddress, savedSearchSummary } from '../../gallery/savedSearch'

export function SavedSearches() {
  const toast = useToast()
  const navigate = useNavigate()
  const searches = useSavedSearches()
  const remove = useDeleteSavedSearch({ onError: (error) => toast(errorMessage(error), 'error') })
  return (
    <section className="settings-panel" data-testid="saved-searches">
      <h3>Saved searches</h3>
      {searches.isError && <p className="section-error">{errorMessage(searches.error)}</p>}
      {searches.data && searches.data.searches.length === 0 && (
        <p className="view-purpose">No saved searches: save one from a gallery's filters.</p>
      )}
      <ul className="saved-search-list">
        {searches.data?.searches.map((search) => {
          const address = savedSearchAddress(search.filters)
          return (
            <li key={search.id} className="saved-search" data-testid="saved-search">
              <div className="saved-search-text">
                <span className="saved-search-name">{search.name}</span>
                <span className="settings-note">{formatTimestamp(search.created_at)}</span>
                <span className="settings-note">{savedSearchSummary(search.filters)}</span>
              </div>
              <button
                className="button"
                data-testid="saved-search-apply"
                disabled={address === null}
                onClick={() => address !== null && navigate(address)}
              >
                Apply
              </button>
              <button
                className="button"
                data-testid="saved-search-delete"
                disabled={remove.isPending && remove.variables === search.id}
                onClick={() => remove.mutate(search.id)}
              >
                Delete
              </button>
            </li>
          )
        })}
      </ul>
    </section>
  )
}
