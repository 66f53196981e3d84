// The open lightbox in the gallery's address: the item's key and its place in the list, beside the filters, so
// Back closes it and a reload or a shared link opens the same item.
import type { ImageAddress, ImageDetail, ImageRecord } from '../../api/images'

export const ITEM_PARAM = 'item'
export const POSITION_PARAM = 'at'

export interface OpenItem {
  // The item's key (itemKey), when the address names one.
  key: string | null
  index: number
}

export function readOpenItem(search: URLSearchParams): OpenItem | null {
  const at = search.get(POSITION_PARAM)
  if (at === null || !/^\d{1,9}$/.test(at)) return null
  const key = search.get(ITEM_PARAM)
  return { key: key && parseItemKey(key) ? key : null, index: Number(at) }
}

// The address with the lightbox open on `index` (and the item's key when known), or closed (null).
export function withOpenItem(search: URLSearchParams, open: { index: number; key: string | null } | null): URLSearchParams {
  const params = new URLSearchParams(search)
  params.delete(ITEM_PARAM)
  params.delete(POSITION_PARAM)
  if (open) {
    if (open.key !== null) params.set(ITEM_PARAM, open.key)
    params.set(POSITION_PARAM, String(open.index))
  }
  return params
}

// The inverse of itemKey: "<library>/<directory>/<id>", the first two possibly empty.
export function parseItemKey(key: string): ImageAddress | null {
  const parts = key.split('/')
  if (parts.length < 3) return null
  const id = parts.at(-1)!
  const directory = parts.at(-2)!
  const library = parts.slice(0, -2).join('/')
  if (!/^\d{1,15}$/.test(id) || (directory !== '' && !/^\d{1,15}$/.test(directory))) return null
  return { id: Number(id), directory_id: directory === '' ? null : Number(directory), library_id: library === '' ? null : library }
}

// The item's own record as the lightbox shows it, for an item the list no longer holds at its old place. The
// detail record has no length, folder name or import time: `listed`, the list's last record of the same item,
// gives them, so the lightbox's facts stay when new files push the item along.
export function recordOfDetail(detail: ImageDetail, address: ImageAddress, listed: ImageRecord | null = null): ImageRecord {
  return {
    id: detail.id,
    filename: detail.filename,
    original_filename: detail.original_filename,
    file_hash: detail.file_hash,
    file_path: detail.files[0]?.path ?? null,
    file_status: detail.file_status,
    file_size: detail.file_size,
    width: detail.width,
    height: detail.height,
    duration: listed?.duration ?? null,
    rating: detail.rating,
    is_favorite: detail.is_favorite,
    directory_id: detail.directory_id ?? address.directory_id,
    directory_name: listed?.directory_name ?? null,
    library_id: detail.library_id ?? address.library_id,
    created_at: listed?.created_at ?? null,
    tags: detail.tags,
    url: detail.url,
    thumbnail_url: detail.thumbnail_url,
  }
}
