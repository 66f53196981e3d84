// The gallery's filters and sort order, as they live in the page's address (so a view can be reloaded and
// shared) and as the image list request sends them.

export const SORT_ORDERS = [
  { value: 'newest', label: 'Newest' },
  { value: 'oldest', label: 'Oldest' },
  { value: 'random', label: 'Random' },
  { value: 'filename_asc', label: 'Name A–Z' },
  { value: 'filename_desc', label: 'Name Z–A' },
  { value: 'folder_asc', label: 'Folder A–Z' },
  { value: 'folder_desc', label: 'Folder Z–A' },
  { value: 'resolution_high', label: 'Largest resolution' },
  { value: 'resolution_low', label: 'Smallest resolution' },
  { value: 'filesize_largest', label: 'Largest file' },
  { value: 'filesize_smallest', label: 'Smallest file' },
  { value: 'duration_longest', label: 'Longest' },
  { value: 'duration_shortest', label: 'Shortest' },
] as const

export type SortOrder = (typeof SORT_ORDERS)[number]['value']
export const DEFAULT_SORT: SortOrder = 'newest'

type FilterKind = 'text' | 'integer' | 'flag' | 'boolean' | readonly string[]

// Every filter of the image list, in the order the request sends them.
const FILTER_KINDS = {
  media_type: ['image', 'video'],
  watched_status: ['unwatched', 'in_progress', 'watched'],
  tags: 'text',
  exclude_tags: 'text',
  rating: 'text',
  favorites_only: 'flag',
  exclude_favorites: 'flag',
  directory_id: 'integer',
  library_id: 'text',
  min_age: 'integer',
  max_age: 'integer',
  has_faces: 'boolean',
  timeframe: ['today', 'week', 'month', 'year'],
  filename: 'text',
  // The list bounds the shorter side of an item (its width for a portrait, its height for a landscape).
  min_height: 'integer',
  orientation: ['landscape', 'portrait', 'square'],
  min_duration: 'integer',
  max_duration: 'integer',
  // One folder of the folders view: the folder a file was imported from, or the unfiled ones (api/folders.ts).
  import_source: 'text',
} as const satisfies Record<string, FilterKind>

type FilterKinds = typeof FILTER_KINDS
type ValueOf<K> = K extends 'text'
  ? string
  : K extends 'integer'
    ? number
    : K extends 'flag' | 'boolean'
      ? boolean
      : K extends readonly (infer E)[]
        ? E
        : never

export type GalleryFilters = { -readonly [Key in keyof FilterKinds]?: ValueOf<FilterKinds[Key]> }
export type FilterKey = keyof GalleryFilters
export const FILTER_KEYS = Object.keys(FILTER_KINDS) as FilterKey[]

export interface GalleryQuery {
  filters: GalleryFilters
  sort: SortOrder
}

// The text a set filter is sent as; null when the filter is not set (empty text, a flag that is off, a
// number that is not a whole number of at least zero).
function filterText(key: FilterKey, value: unknown): string | null {
  const kind: FilterKind = FILTER_KINDS[key]
  if (value === undefined || value === null) return null
  if (kind === 'text') {
    const text = String(value).trim()
    return text === '' ? null : text
  }
  if (kind === 'integer') return typeof value === 'number' && Number.isInteger(value) && value >= 0 ? String(value) : null
  if (kind === 'flag') return value === true ? 'true' : null
  if (kind === 'boolean') return typeof value === 'boolean' ? String(value) : null
  return typeof value === 'string' && kind.includes(value) ? value : null
}

function parseFilter(key: FilterKey, text: string): GalleryFilters[FilterKey] | undefined {
  const kind: FilterKind = FILTER_KINDS[key]
  let value: unknown
  if (kind === 'text') value = text
  else if (kind === 'integer') value = /^\d+$/.test(text) ? Number(text) : undefined
  else if (kind === 'flag') value = text === 'true' ? true : undefined
  else if (kind === 'boolean') value = text === 'true' ? true : text === 'false' ? false : undefined
  else value = text
  return filterText(key, value) === null ? undefined : (value as GalleryFilters[FilterKey])
}

function isSortOrder(text: string | null): text is SortOrder {
  return SORT_ORDERS.some((order) => order.value === text)
}

// The query the address holds; unknown keys and values that do not read are left out (addresses saved when
// the gallery still offered a minimum width keep working, without it).
export function readGalleryQuery(search: URLSearchParams): GalleryQuery {
  const filters: GalleryFilters = {}
  for (const key of FILTER_KEYS) {
    const text = search.get(key)
    if (text === null) continue
    const value = parseFilter(key, text)
    if (value !== undefined) (filters as Record<string, unknown>)[key] = value
  }
  const sort = search.get('sort')
  return { filters, sort: isSortOrder(sort) ? sort : DEFAULT_SORT }
}

function appendFilters(params: URLSearchParams, filters: GalleryFilters): void {
  for (const key of FILTER_KEYS) {
    const text = filterText(key, filters[key])
    if (text !== null) params.set(key, text)
  }
}

// The address form: only the set filters, and the sort order unless it is the default.
export function writeGalleryQuery(query: GalleryQuery): URLSearchParams {
  const params = new URLSearchParams()
  appendFilters(params, query.filters)
  if (query.sort !== DEFAULT_SORT) params.set('sort', query.sort)
  return params
}

// The whole query of one list request: the set filters, then `sort`, `page` and `per_page`. A random
// order also sends its seed, so that every page cuts the same shuffle and no item shows twice.
export function listRequestParams(query: GalleryQuery, page: number, perPage: number, seed: number): URLSearchParams {
  const params = new URLSearchParams()
  appendFilters(params, query.filters)
  params.set('sort', query.sort)
  params.set('page', String(page))
  params.set('per_page', String(perPage))
  if (query.sort === 'random') params.set('seed', String(seed))
  return params
}

// The query with one filter set (or cleared with undefined).
export function withFilter<K extends FilterKey>(query: GalleryQuery, key: K, value: GalleryFilters[K]): GalleryQuery {
  const filters = { ...query.filters }
  if (filterText(key, value) === null) delete filters[key]
  else filters[key] = value
  return { ...query, filters }
}

export function activeFilterCount(filters: GalleryFilters): number {
  return FILTER_KEYS.filter((key) => filterText(key, filters[key]) !== null).length
}
