// The gallery's filters, sort order and tile size. Every control filters something the list bounds; a folder
// opened from the folders view shows as a filter that can be cleared. The tag fields suggest the library's tags, and
// the Tags button opens the panel that lists them.
import { DebouncedInput } from '../../components/DebouncedInput'
import { folderNameOf } from '../../api/folders'
import { RATINGS } from '../../api/images'
import { RATING_LABELS } from '../../components/lightbox/ratings'
import { activeFilterCount, SORT_ORDERS, withFilter, type GalleryFilters, type GalleryQuery, type SortOrder } from './filters'
import { SavedSearchMenu } from './SavedSearchMenu'
import { TagInput } from './TagInput'
import './FilterBar.css'

export const TILE_SIZES = { min: 110, max: 340, step: 10 }

interface FilterBarProps {
  query: GalleryQuery
  // Filters the view fixes (the video gallery's media type): not offered, not cleared.
  fixed: GalleryFilters
  // Given how to change the query, not the changed query: two changes made before the page has drawn the first
  // (fast clicks on a loaded machine) both land, the second on top of the first.
  onChange: (change: (query: GalleryQuery) => GalleryQuery) => void
  tileSize: number
  onTileSize: (size: number) => void
  // The Tags panel beside the grid.
  tagsOpen: boolean
  onToggleTags: () => void
}

function wholeNumber(text: string): number | undefined {
  return /^\d+$/.test(text.trim()) ? Number(text.trim()) : undefined
}

type NumberField = 'min_height' | 'min_duration' | 'max_duration' | 'min_age' | 'max_age'

interface NumberFilterProps {
  field: NumberField
  placeholder: string
  label: string
  testId: string
  wide?: boolean
  filters: GalleryFilters
  set: (key: NumberField, value: number | undefined) => void
}

// A whole-number bound; anything else typed clears it.
function NumberFilter({ field, placeholder, label, testId, wide = false, filters, set }: NumberFilterProps) {
  return (
    <DebouncedInput
      className={wide ? 'filter-number filter-number-wide' : 'filter-number'}
      title={label}
      type="number"
      min={0}
      placeholder={placeholder}
      aria-label={label}
      data-testid={testId}
      value={filters[field]?.toString() ?? ''}
      onCommit={(text) => set(field, wholeNumber(text))}
    />
  )
}

export function FilterBar({ query, fixed, onChange, tileSize, onTileSize, tagsOpen, onToggleTags }: FilterBarProps) {
  const { filters } = query
  const set = <K extends keyof GalleryFilters>(key: K, value: GalleryFilters[K]) => onChange((current) => withFilter(current, key, value))
  const favorites = filters.favorites_only ? 'only' : filters.exclude_favorites ? 'exclude' : 'any'
  const showsVideos = filters.media_type !== 'image'
  // Faces and ages are found in pictures only.
  const showsImages = filters.media_type !== 'video'
  const faces = filters.has_faces === true ? 'with' : filters.has_faces === false ? 'without' : 'any'
  const clearable = activeFilterCount(filters) > activeFilterCount(fixed)

  return (
    <div className="filter-bar" data-testid="filter-bar">
      {filters.import_source !== undefined && (
        <span className="filter-folder" data-testid="filter-folder" title={filters.import_source}>
          <span className="filter-folder-name">Folder: {folderNameOf(filters.import_source)}</span>
          <button
            className="filter-folder-clear"
            aria-label="Show every folder"
            data-testid="filter-folder-clear"
            onClick={() => set('import_source', undefined)}
          >
            ×
          </button>
        </span>
      )}
      <DebouncedInput
        className="filter-search"
        type="search"
        placeholder="File name"
        aria-label="File name"
        data-testid="filter-filename"
        value={filters.filename ?? ''}
        onCommit={(text) => set('filename', text)}
      />
      <TagInput
        className="filter-tags"
        placeholder="Tags (comma separated)"
        aria-label="Tags"
        data-testid="filter-tags"
        value={filters.tags ?? ''}
        onCommit={(text) => set('tags', text)}
      />
      <TagInput
        className="filter-tags"
        placeholder="Without tags"
        aria-label="Excluded tags"
        data-testid="filter-exclude-tags"
        value={filters.exclude_tags ?? ''}
        onCommit={(text) => set('exclude_tags', text)}
      />
      <button
        className={tagsOpen ? 'button-quiet filter-tags-panel active' : 'button-quiet filter-tags-panel'}
        data-testid="tags-panel-toggle"
        aria-pressed={tagsOpen}
        onClick={onToggleTags}
      >
        Tags
      </button>
      {fixed.media_type === undefined && (
        <select
          aria-label="Media type"
          data-testid="filter-media-type"
          value={filters.media_type ?? ''}
          onChange={(event) => set('media_type', (event.target.value || undefined) as GalleryFilters['media_type'])}
        >
          <option value="">Images and videos</option>
          <option value="image">Images only</option>
          <option value="video">Videos only</option>
        </select>
      )}
      {fixed.media_type === 'video' && (
        <select
          aria-label="Watched"
          data-testid="filter-watched"
          value={filters.watched_status ?? ''}
          onChange={(event) => set('watched_status', (event.target.value || undefined) as GalleryFilters['watched_status'])}
        >
          <option value="">Watched or not</option>
          <option value="unwatched">Unwatched</option>
          <option value="in_progress">In progress</option>
          <option value="watched">Watched</option>
        </select>
      )}
      <select
        aria-label="Favourites"
        data-testid="filter-favorites"
        value={favorites}
        onChange={(event) => {
          const choice = event.target.value
          onChange((current) =>
            withFilter(withFilter(current, 'favorites_only', choice === 'only'), 'exclude_favorites', choice === 'exclude'),
          )
        }}
      >
        <option value="any">All items</option>
        <option value="only">Favourites</option>
        <option value="exclude">Not favourites</option>
      </select>
      <select
        aria-label="Rating"
        data-testid="filter-rating"
        value={filters.rating ?? ''}
        onChange={(event) => set('rating', event.target.value)}
      >
        <option value="">Any rating</option>
        {RATINGS.map((rating) => (
          <option key={rating} value={rating}>
            {RATING_LABELS[rating]}
          </option>
        ))}
      </select>
      <select
        aria-label="Orientation"
        data-testid="filter-orientation"
        value={filters.orientation ?? ''}
        onChange={(event) => set('orientation', (event.target.value || undefined) as GalleryFilters['orientation'])}
      >
        <option value="">Any shape</option>
        <option value="landscape">Landscape</option>
        <option value="portrait">Portrait</option>
        <option value="square">Square</option>
      </select>
      <select
        aria-label="Added"
        data-testid="filter-timeframe"
        value={filters.timeframe ?? ''}
        onChange={(event) => set('timeframe', (event.target.value || undefined) as GalleryFilters['timeframe'])}
      >
        <option value="">Any time</option>
        <option value="today">Today</option>
        <option value="week">Past week</option>
        <option value="month">Past month</option>
        <option value="year">Past year</option>
      </select>
      {showsImages && (
        <>
          <select
            aria-label="Faces"
            data-testid="filter-faces"
            value={faces}
            onChange={(event) => {
              const choice = event.target.value
              set('has_faces', choice === 'with' ? true : choice === 'without' ? false : undefined)
            }}
          >
            <option value="any">Faces or not</option>
            <option value="with">With faces</option>
            <option value="without">Without faces</option>
          </select>
          <NumberFilter field="min_age" placeholder="Min age" label="Minimum detected age" testId="filter-min-age" filters={filters} set={set} />
          <NumberFilter field="max_age" placeholder="Max age" label="Maximum detected age" testId="filter-max-age" filters={filters} set={set} />
        </>
      )}
      <NumberFilter
        field="min_height"
        placeholder="Shorter side at least"
        label="Shorter side at least (pixels)"
        testId="filter-min-height"
        wide
        filters={filters}
        set={set}
      />
      {showsVideos && (
        <>
          <NumberFilter
            field="min_duration"
            placeholder="Min seconds"
            label="Minimum duration in seconds"
            testId="filter-min-duration"
            filters={filters}
            set={set}
          />
          <NumberFilter
            field="max_duration"
            placeholder="Max seconds"
            label="Maximum duration in seconds"
            testId="filter-max-duration"
            filters={filters}
            set={set}
          />
        </>
      )}
      {clearable && (
        <button className="button-quiet" data-testid="filter-clear" onClick={() => onChange((current) => ({ ...current, filters: { ...fixed } }))}>
          Clear filters
        </button>
      )}
      <span className="filter-view">
        <SavedSearchMenu query={query} view={fixed.media_type === 'video' ? 'videos' : 'images'} />
        <select
          aria-label="Sort order"
          data-testid="sort-select"
          value={query.sort}
          onChange={(event) => {
            const sort = event.target.value as SortOrder
            onChange((current) => ({ ...current, sort }))
          }}
        >
          {SORT_ORDERS.map((order) => (
            <option key={order.value} value={order.value}>
              {order.label}
            </option>
          ))}
        </select>
        <input
          className="tile-size"
          type="range"
          aria-label="Tile size"
          data-testid="tile-size"
          min={TILE_SIZES.min}
          max={TILE_SIZES.max}
          step={TILE_SIZES.step}
          value={tileSize}
          onChange={(event) => onTileSize(Number(event.target.value))}
        />
      </span>
    </div>
  )
}
