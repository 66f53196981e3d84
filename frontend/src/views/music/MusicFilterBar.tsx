// The filters both listings take: a search (sent once typing pauses), pickers filled from the library's facets
// (years newest first), the favourites switch, and the library when more than one is mounted.
import { useMountedLibraries } from '../../api/libraries'
import { useFacets } from '../../api/music'
import { DebouncedInput } from '../../components/DebouncedInput'
import { narrows, withFilter, type ShownFilters } from './address'

interface MusicFilterBarProps {
  filters: ShownFilters
  // Given how to change the filters, so two quick changes both land.
  onChange: (change: (filters: ShownFilters) => ShownFilters) => void
}

interface PickerProps {
  label: string
  testId: string
  value: string
  options: { value: string; label: string }[]
  onPick: (value: string) => void
}

function Picker({ label, testId, value, options, onPick }: PickerProps) {
  // A value set by the address that the facets do not list (yet) still shows as chosen.
  const shown = value !== '' && !options.some((option) => option.value === value) ? [{ value, label: value }, ...options] : options
  return (
    <select className="music-filter-picker" aria-label={label} data-testid={testId} value={value} onChange={(event) => onPick(event.target.value)}>
      <option value="">{`Any ${label.toLowerCase()}`}</option>
      {shown.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  )
}

const asOptions = (values: string[]) => values.map((value) => ({ value, label: value }))

// The library whose music is shown, offered only when more than one is mounted.
export function LibraryPicker({ filters, onChange }: MusicFilterBarProps) {
  const libraries = useMountedLibraries().data ?? []
  const primary = libraries.find((library) => library.is_primary)
  if (libraries.length < 2) return null
  return (
    <select
      className="music-filter-picker"
      aria-label="Library"
      data-testid="music-filter-library"
      value={filters.library_id === primary?.uuid ? '' : (filters.library_id ?? '')}
      // Another library names other albums, artists and folders: only the search and the switch carry over.
      onChange={(event) => {
        const value = event.target.value
        onChange((current) => withFilter({ q: current.q, favorites_only: current.favorites_only }, 'library_id', value))
      }}
    >
      {libraries.map((library) => (
        <option key={library.uuid} value={library.is_primary ? '' : library.uuid}>
          {library.name}
        </option>
      ))}
    </select>
  )
}

export function MusicFilterBar({ filters, onChange }: MusicFilterBarProps) {
  const facets = useFacets(filters.library_id).data
  const set = <K extends keyof ShownFilters>(key: K, value: ShownFilters[K]) => onChange((current) => withFilter(current, key, value))
  const number = (text: string) => (text === '' ? undefined : Number(text))
  const years = [...(facets?.years ?? [])].sort((a, b) => b - a)

  return (
    <div className="music-filter-bar" data-testid="music-filter-bar">
      <DebouncedInput
        className="music-filter-search"
        type="search"
        placeholder="Search title, artist, album"
        aria-label="Search music"
        data-testid="music-filter-q"
        value={filters.q ?? ''}
        onCommit={(text) => set('q', text)}
      />
      <Picker label="Artist" testId="music-filter-artist" value={filters.artist ?? ''} options={asOptions(facets?.artists ?? [])} onPick={(value) => set('artist', value)} />
      <Picker label="Album" testId="music-filter-album" value={filters.album ?? ''} options={asOptions(facets?.albums ?? [])} onPick={(value) => set('album', value)} />
      <Picker label="Genre" testId="music-filter-genre" value={filters.genre ?? ''} options={asOptions(facets?.genres ?? [])} onPick={(value) => set('genre', value)} />
      <Picker
        label="Year"
        testId="music-filter-year"
        value={filters.year?.toString() ?? ''}
        options={years.map((year) => ({ value: String(year), label: String(year) }))}
        onPick={(value) => set('year', number(value))}
      />
      <Picker
        label="Folder"
        testId="music-filter-folder"
        value={filters.directory_id?.toString() ?? ''}
        options={(facets?.folders ?? []).map((folder) => ({ value: String(folder.id), label: folder.name }))}
        onPick={(value) => set('directory_id', number(value))}
      />
      <label className="check music-filter-favorites">
        <input
          type="checkbox"
          data-testid="music-filter-favorites"
          checked={filters.favorites_only === true}
          onChange={(event) => set('favorites_only', event.target.checked)}
        />
        Favourites
      </label>
      <LibraryPicker filters={filters} onChange={onChange} />
      {narrows(filters) && (
        <button
          type="button"
          className="button-quiet"
          data-testid="music-filter-clear"
          onClick={() => onChange((current) => withFilter({}, 'library_id', current.library_id))}
        >
          Clear filters
        </button>
      )}
    </div>
  )
}
