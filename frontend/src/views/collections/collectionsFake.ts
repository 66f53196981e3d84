// Test-only: the collection routes over an in-memory table, for the views' tests.
import { isExact } from '../../api/collections'
import type { Collection, CollectionDetail, CollectionMember, ItemsBody, MediaType } from '../../api/collections'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../testing/fakeServer'

export interface FakeCollections {
  collections: Collection[]
  members: Map<number, CollectionMember[]>
}

export function exactMember(id: number, directory_id: number, filename = `${id}.png`): CollectionMember {
  return {
    id,
    filename,
    original_filename: filename,
    file_path: `/pics/${filename}`,
    file_hash: `hash${directory_id}-${id}`,
    width: 10,
    height: 10,
    file_size: 100,
    duration: filename.endsWith('.mp4') ? 65 : null,
    rating: 'general',
    is_favorite: false,
    view_count: 0,
    library_id: 'lib-u',
    directory_id,
    collection_legacy_member: false,
    thumbnail_url: `/api/images/${id}/thumbnail?directory_id=${directory_id}`,
    url: `/api/images/${id}/file?directory_id=${directory_id}`,
  }
}

const idOf = (request: FakeRequest) => Number(request.path.split('/')[3])

export function serveCollections(initial: Partial<Collection>[] = []): FakeCollections {
  const state: FakeCollections = { collections: [], members: new Map() }
  for (const [index, partial] of initial.entries()) {
    state.collections.push({
      id: index + 1,
      name: `Collection ${index + 1}`,
      description: null,
      media_type: 'image',
      item_count: 0,
      cover_image_id: null,
      cover_thumbnail_url: null,
      created_at: '2026-12-01T10:00:00+00:00',
      updated_at: null,
      ...partial,
    })
    state.members.set(index + 1, [])
  }
  const find = (id: number) => state.collections.find((collection) => collection.id === id)
  // The listed members take, in the order given, the places they held.
  const reorder = (request: FakeRequest) => {
    const all = state.members.get(idOf(request)) ?? []
    const { items, image_ids = [] } = request.body as ItemsBody
    const listed = items
      ? items.map((item) => all.findIndex((member) => isExact(member) && member.id === item.image_id && member.directory_id === item.directory_id))
      : image_ids.map((id) => all.findIndex((member) => member.id === id))
    const places = [...listed].sort((a, b) => a - b)
    const next = [...all]
    places.forEach((place, index) => (next[place] = all[listed[index]]))
    state.members.set(idOf(request), next)
    return { success: true }
  }
  const update = (request: FakeRequest) => {
    const collection = find(idOf(request))
    if (collection) Object.assign(collection, request.body)
    return { success: true }
  }
  fakeServer().answer({
    'GET /api/collections': ({ query }) => ({
      // A legacy collection shows under images.
      collections: state.collections.filter(
        (collection) =>
          !query.get('media_type') ||
          collection.media_type === query.get('media_type') ||
          (collection.media_type === null && query.get('media_type') === 'image'),
      ),
    }),
    'POST /api/collections': ({ body }) => {
      const draft = body as { name: string; description: string | null; media_type: MediaType | null }
      const id = Math.max(0, ...state.collections.map((collection) => collection.id)) + 1
      state.collections.unshift({
        id,
        ...draft,
        item_count: 0,
        cover_image_id: null,
        cover_thumbnail_url: null,
        created_at: '2026-12-01T10:00:00+00:00',
        updated_at: null,
      })
      state.members.set(id, [])
      return { description: draft.description, id, item_count: 0, media_type: draft.media_type, name: draft.name }
    },
    'DELETE /api/collections/*': (request) => {
      state.collections = state.collections.filter((collection) => collection.id !== idOf(request))
      return { success: true }
    },
    'PATCH /api/collections/*': (request) => (request.path.endsWith('/items/reorder') ? reorder(request) : update(request)),
    'GET /api/collections/*': (request) => {
      const collection = find(idOf(request))
      if (!collection) return jsonAnswer(404, { detail: 'Collection not found' })
      const all = state.members.get(collection.id) ?? []
      const page = Number(request.query.get('page') ?? 1)
      const perPage = Number(request.query.get('per_page') ?? 50)
      const images = all.slice((page - 1) * perPage, page * perPage)
      const detail: CollectionDetail = {
        ...collection,
        item_count: all.length,
        images,
        page,
        per_page: perPage,
        has_more: (page - 1) * perPage + images.length < all.length,
      }
      return detail
    },
  })
  return state
}

export type { ItemsBody }
