// The form a gallery's search is saved in, and the address a saved search opens: the set filters with their
// values, `sort`, and `view` ("images" or "videos", the gallery it was saved from).
import { FILTER_KEYS, readGalleryQuery, writeGalleryQuery, type GalleryQuery } from './filters'

export type GalleryKind = 'images' | 'videos'

const GALLERY_PATHS: Record<GalleryKind, string> = { images: '/', videos: '/videos' }

export function savedSearchFilters(query: GalleryQuery, view: GalleryKind): Record<string, unknown> {
  // Read back from the address form, so that only filters that are really set are kept.
  const { filters } = readGalleryQuery(writeGalleryQuery(query))
  return { ...filters, sort: query.sort, view }
}

export function isFilterObject(filters: unknown): filters is Record<string, unknown> {
  return typeof filters === 'object' && filters !== null && !Array.isArray(filters)
}

// The gallery address of a saved search; null when its filters are not an object. Members the gallery does not
// know, or values it cannot read, are left out.
export function savedSearchAddress(filters: unknown): string | null {
  if (!isFilterObject(filters)) return null
  const params = new URLSearchParams()
  for (const key of [...FILTER_KEYS, 'sort']) {
    const value = filters[key]
    if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') params.set(key, String(value))
  }
  const view: GalleryKind = filters.view === 'videos' ? 'videos' : 'images'
  const search = writeGalleryQuery(readGalleryQuery(params)).toString()
  return search === '' ? GALLERY_PATHS[view] : `${GALLERY_PATHS[view]}?${search}`
}

// A short line naming what a saved search filters on.
export function savedSearchSummary(filters: unknown): string {
  if (!isFilterObject(filters)) return 'Filters cannot be read'
  const parts = Object.entries(filters)
    .filter(([key]) => key !== 'view')
    .map(([key, value]) => `${key}: ${typeof value === 'object' ? JSON.stringify(value) : String(value)}`)
  const view = filters.view === 'videos' ? 'Videos' : 'Images'
  return parts.length === 0 ? view : `${view} · ${parts.join(', ')}`
}
