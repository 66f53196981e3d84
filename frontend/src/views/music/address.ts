// The music view's state as it lives in the page's address, so a reload or a shared link shows the same thing: the
// tab, the filters both listings take, and the album or collection that is open. Only what is set is written.
import type { MusicFilters } from '../../api/music'

export const MUSIC_TABS = [
  { id: 'tracks', label: 'Tracks' },
  { id: 'albums', label: 'Albums' },
  { id: 'collections', label: 'Collections' },
] as const

export type MusicTab = (typeof MUSIC_TABS)[number]['id']
export const DEFAULT_TAB: MusicTab = 'tracks'

// The filters the page offers; `collection_id` is the player's (a collection's queue), never the address's.
export type ShownFilters = Omit<MusicFilters, 'collection_id'>

export interface MusicAddress {
  tab: MusicTab
  filters: ShownFilters
  // The album or collection open over the tab.
  albumId: number | null
  collectionId: number | null
}

type FilterKind = 'text' | 'id' | 'year' | 'flag'

// In the order the address writes them.
const FILTER_KINDS: Record<keyof ShownFilters, FilterKind> = {
  library_id: 'text',
  q: 'text',
  artist: 'text',
  album: 'text',
  genre: 'text',
  year: 'year',
  directory_id: 'id',
  favorites_only: 'flag',
}

const FILTER_KEYS = Object.keys(FILTER_KINDS) as (keyof ShownFilters)[]

// The text a filter is written as, null when it is not set. A search keeps its spaces inside (the server trims the
// ends); the pickers' texts are exact names, sent as they are.
function filterText(key: keyof ShownFilters, value: unknown): string | null {
  if (value === undefined || value === null) return null
  switch (FILTER_KINDS[key]) {
    case 'text':
      return typeof value === 'string' && value.trim() !== '' ? value : null
    case 'id':
      return typeof value === 'number' && Number.isSafeInteger(value) && value > 0 ? String(value) : null
    case 'year':
      return typeof value === 'number' && Number.isSafeInteger(value) ? String(value) : null
    case 'flag':
      return value === true ? 'true' : null
  }
}

function parseFilter(key: keyof ShownFilters, text: string): string | number | boolean | undefined {
  const kind = FILTER_KINDS[key]
  let value: string | number | boolean | undefined
  if (kind === 'text') value = text
  else if (kind === 'flag') value = text === 'true' ? true : undefined
  else value = /^-?\d+$/.test(text) ? Number(text) : undefined
  return filterText(key, value) === null ? undefined : value
}

function positiveId(text: string | null): number | null {
  if (text === null || !/^\d+$/.test(text)) return null
  const id = Number(text)
  return Number.isSafeInteger(id) && id > 0 ? id : null
}

function isTab(text: string | null): text is MusicTab {
  return MUSIC_TABS.some((tab) => tab.id === text)
}

// What the address holds; unknown keys and values that do not read are left out.
export function readMusicAddress(search: URLSearchParams): MusicAddress {
  const filters: Record<string, unknown> = {}
  for (const key of FILTER_KEYS) {
    const text = search.get(key)
    if (text === null) continue
    const value = parseFilter(key, text)
    if (value !== undefined) filters[key] = value
  }
  const tab = search.get('tab')
  return {
    tab: isTab(tab) ? tab : DEFAULT_TAB,
    filters: filters as ShownFilters,
    albumId: positiveId(search.get('album_id')),
    collectionId: positiveId(search.get('collection_id')),
  }
}

// The address form: the tab unless it is the default, the set filters, the open album or collection.
export function writeMusicAddress(address: MusicAddress): URLSearchParams {
  const params = new URLSearchParams()
  if (address.tab !== DEFAULT_TAB) params.set('tab', address.tab)
  for (const key of FILTER_KEYS) {
    const text = filterText(key, address.filters[key])
    if (text !== null) params.set(key, text)
  }
  if (address.albumId !== null) params.set('album_id', String(address.albumId))
  if (address.collectionId !== null) params.set('collection_id', String(address.collectionId))
  return params
}

// The filters with one set, or cleared (undefined, an empty text, a switch turned off).
export function withFilter<K extends keyof ShownFilters>(filters: ShownFilters, key: K, value: ShownFilters[K]): ShownFilters {
  const next = { ...filters }
  if (filterText(key, value) === null) delete next[key]
  else next[key] = value
  return next
}

// Whether any filter narrows the listing (the library is no narrowing: it chooses which music there is).
export function narrows(filters: ShownFilters): boolean {
  return FILTER_KEYS.some((key) => key !== 'library_id' && filterText(key, filters[key]) !== null)
}
