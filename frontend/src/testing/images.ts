// Test-only: the library's records as the server lists them, each made from the few values a test cares about,
// and the list route paging through them as the server does.
import type { ImageListPage, ImageRecord } from '../api/images'
import type { FakeRequest } from './fakeServer'

// A present 640 × 480 picture, photo-<id>.png, in folder 1 ("pictures") of library lib-1; `fields` replace any
// of it. A given file name also names the original and the path, unless those are given too.
export function imageRecord(id: number, fields: Partial<ImageRecord> = {}): ImageRecord {
  const filename = fields.filename ?? `photo-${id}.png`
  return {
    id,
    filename,
    original_filename: filename,
    file_hash: `hash${id}`,
    file_path: `/pictures/${filename}`,
    file_status: 'present',
    file_size: 1000,
    width: 640,
    height: 480,
    duration: null,
    rating: null,
    is_favorite: false,
    directory_id: 1,
    directory_name: 'pictures',
    library_id: 'lib-1',
    created_at: null,
    tags: [],
    url: `/api/images/${id}/file`,
    thumbnail_url: `/api/images/${id}/thumbnail`,
    ...fields,
  }
}

// The file and thumbnail paths with the query the server puts on them (the folder, library and version).
export function imagePaths(id: number, query: string): Pick<ImageRecord, 'url' | 'thumbnail_url'> {
  return { url: `/api/images/${id}/file?${query}`, thumbnail_url: `/api/images/${id}/thumbnail?${query}` }
}

// An answer for GET /api/images: the asked-for page of `items`, or of what `items` finds for the request's query.
export function imageListAnswer(items: ImageRecord[] | ((query: URLSearchParams) => ImageRecord[])) {
  return ({ query }: FakeRequest): ImageListPage => {
    const found = typeof items === 'function' ? items(query) : items
    const page = Number(query.get('page'))
    const perPage = Number(query.get('per_page'))
    return {
      images: found.slice((page - 1) * perPage, page * perPage),
      page,
      per_page: perPage,
      total: found.length,
      total_pages: Math.ceil(found.length / perPage),
    }
  }
}
