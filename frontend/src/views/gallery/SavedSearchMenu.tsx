// A gallery's saved searches: "Save search" names and stores the set filters, the sort order and the gallery;
// the menu lists the stored ones, opens one (its address) and deletes one.
import { useRef, useState } from 'react'
import { useNavigate } from 'react-router'
import { useCreateSavedSearch, useDeleteSavedSearch, useSavedSearches } from '../../api/settings'
import { Dialog } from '../../components/Dialog'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import type { GalleryQuery } from './filters'
import { savedSearchAddress, savedSearchFilters, type GalleryKind } from './savedSearch'
import './SavedSearchMenu.css'

function SaveDialog({ query, view, onClose }: { query: GalleryQuery; view: GalleryKind; onClose: () => void }) {
  const toast = useToast()
  const [name, setName] = useState('')
  const field = useRef<HTMLInputElement>(null)
  const save = useCreateSavedSearch({
    onSuccess: (search) => {
      toast(`Saved “${search.name}”`, 'success')
      onClose()
    },
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  return (
    <Dialog
      title="Save search"
      testId="saved-search-dialog"
      onClose={onClose}
      initialFocus={field}
      busy={save.isPending}
      onSubmit={() => name.trim() !== '' && save.mutate({ name, filters: savedSearchFilters(query, view) })}
      actions={
        <>
          <button type="button" className="button" onClick={onClose} disabled={save.isPending}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="saved-search-save" disabled={name.trim() === '' || save.isPending}>
            Save
          </button>
        </>
      }
    >
      <label className="saved-search-name-field">
        Name
        <input ref={field} data-testid="saved-search-name" value={name} onChange={(event) => setName(event.target.value)} />
      </label>
    </Dialog>
  )
}

export function SavedSearchMenu({ query, view }: { query: GalleryQuery; view: GalleryKind }) {
  const toast = useToast()
  const navigate = useNavigate()
  const [open, setOpen] = useState(false)
  const [saving, setSaving] = useState(false)
  const searches = useSavedSearches()
  const remove = useDeleteSavedSearch({ onError: (error) => toast(errorMessage(error), 'error') })
  const list = searches.data?.searches ?? []
  return (
    <span className="saved-search-menu">
      <button className="button-quiet" data-testid="saved-search-open-save" onClick={() => setSaving(true)}>
        Save search
      </button>
      <button
        className="button-quiet"
        data-testid="saved-search-menu"
        aria-expanded={open}
        onClick={() => setOpen((value) => !value)}
      >
        Saved searches ▾
      </button>
      {open && (
        <ul className="saved-search-popup" data-testid="saved-search-popup">
          {list.length === 0 && <li className="saved-search-empty">No saved searches</li>}
          {list.map((search) => {
            const address = savedSearchAddress(search.filters)
            return (
              <li key={search.id} className="saved-search-entry" data-testid="saved-search-entry">
                <button
                  className="saved-search-choose"
                  disabled={address === null}
                  onClick={() => {
                    if (address === null) return
                    setOpen(false)
                    void navigate(address)
                  }}
                >
                  {search.name}
                </button>
                <button
                  className="saved-search-remove"
                  aria-label={`Delete ${search.name}`}
                  data-testid="saved-search-entry-delete"
                  disabled={remove.isPending}
                  onClick={() => remove.mutate(search.id)}
                >
                  ×
                </button>
              </li>
            )
          })}
        </ul>
      )}
      {saving && <SaveDialog query={query} view={view} onClose={() => setSaving(false)} />}
    </span>
  )
}
