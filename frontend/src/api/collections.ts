// The user's collections: the list per media type, one collection with a page of its members, and the changes
// (create, rename, delete, add, remove, reorder). Also what decides which collections can take an item, and the
// request bodies built from gallery records and from the members a page shows.
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { apiRequest, queryString } from './client'
import type { ImageRecord } from './images'

export type MediaType = 'image' | 'video'
export const MEDIA_TYPES: readonly MediaType[] = ['image', 'video']

// The server judges an item's type by these extensions; anything else fits no typed collection.
export const IMAGE_EXTENSIONS: ReadonlySet<string> = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'])
export const VIDEO_EXTENSIONS: ReadonlySet<string> = new Set(['webm', 'mp4', 'mov', 'avi', 'mkv'])

export const COLLECTION_PER_PAGE = 50

export interface Collection {
  id: number
  name: string
  description: string | null
  media_type: MediaType | null
  item_count: number
  cover_image_id: number | null
  cover_thumbnail_url: string | null
  created_at: string | null
  updated_at: string | null
}

// A member the server resolved to its record.
export interface CollectionEntry {
  id: number
  filename: string
  original_filename: string | null
  file_path: string | null
  file_hash: string
  width: number | null
  height: number | null
  file_size: number | null
  duration: number | null
  rating: string | null
  is_favorite: boolean
  view_count: number
  library_id: string
  directory_id: number
  collection_legacy_member: boolean
  thumbnail_url: string
  url: string
}

// A legacy member no directory database yields: only its image id is known.
export interface MissingEntry {
  id: number
  collection_legacy_member: true
  filename?: undefined
}

export type CollectionMember = CollectionEntry | MissingEntry

export interface CollectionDetail {
  id: number
  name: string
  description: string | null
  media_type: MediaType | null
  item_count: number
  cover_image_id: number | null
  created_at: string | null
  updated_at: string | null
  images: CollectionMember[]
  page: number
  per_page: number
  has_more: boolean
}

export interface ItemLocator {
  image_id: number
  directory_id: number
  library_id: string
}

// What add, remove and reorder send: exact members by their full identity, others by image id.
export interface ItemsBody {
  items?: ItemLocator[]
  image_ids?: number[]
}

export function isMissing(member: CollectionMember): member is MissingEntry {
  return member.filename === undefined
}

// An exact member: one image of one directory database of one library.
export function isExact(member: CollectionMember): member is CollectionEntry {
  return !isMissing(member) && !member.collection_legacy_member
}

export function memberKey(member: CollectionMember): string {
  return isExact(member) ? `${member.library_id}/${member.directory_id}/${member.id}` : `legacy/${member.id}`
}

function extensionOf(filename: string): string {
  const dot = filename.lastIndexOf('.')
  return dot < 0 ? '' : filename.slice(dot + 1).toLowerCase()
}

export function mediaTypeOf(filename: string): MediaType | null {
  const extension = extensionOf(filename)
  if (IMAGE_EXTENSIONS.has(extension)) return 'image'
  if (VIDEO_EXTENSIONS.has(extension)) return 'video'
  return null
}

// The type a set of items has as a whole: one type, or null when they are mixed or one fits neither table.
export function selectionMediaType(filenames: readonly string[]): MediaType | null {
  const types = new Set(filenames.map(mediaTypeOf))
  if (types.size !== 1) return null
  return [...types][0]
}

// The collections that can take these items: a typed collection only items of its type, a legacy (untyped)
// collection anything.
export function collectionsTaking(collections: readonly Collection[], filenames: readonly string[]): Collection[] {
  const type = selectionMediaType(filenames)
  return collections.filter((collection) => collection.media_type === null || collection.media_type === type)
}

// The add body for gallery records: each record in a directory by its full identity, an image of no directory
// by its id.
export function locatorsOf(records: readonly Pick<ImageRecord, 'id' | 'directory_id' | 'library_id'>[]): ItemsBody {
  const items: ItemLocator[] = []
  const image_ids: number[] = []
  for (const record of records) {
    if (record.directory_id === null || record.library_id === null) image_ids.push(record.id)
    else items.push({ image_id: record.id, directory_id: record.directory_id, library_id: record.library_id })
  }
  return { items, image_ids }
}

function memberLocator(member: CollectionEntry): ItemLocator {
  return { image_id: member.id, directory_id: member.directory_id, library_id: member.library_id }
}

// The remove body for members a page shows: exact ones by their identity, legacy and missing ones by image id.
export function removalBody(members: readonly CollectionMember[]): ItemsBody {
  const items: ItemLocator[] = []
  const image_ids: number[] = []
  for (const member of members) {
    if (isExact(member)) items.push(memberLocator(member))
    else image_ids.push(member.id)
  }
  return { items, image_ids }
}

// The reorder body for a page in its new order. Exact members that share an image id are told apart only by
// their locators, so these go whenever they can; a page holding any legacy member can only be named by ids.
export function reorderBody(members: readonly CollectionMember[]): ItemsBody {
  if (members.every(isExact)) return { items: members.map(memberLocator) }
  return { image_ids: members.map((member) => member.id) }
}

// The page's members with the one at `from` moved to `to`.
export function moved<T>(list: readonly T[], from: number, to: number): T[] {
  const next = [...list]
  const [item] = next.splice(from, 1)
  next.splice(to, 0, item)
  return next
}

export const collectionKeys = {
  all: ['collections'] as const,
  lists: ['collections', 'list'] as const,
  list: (type: MediaType | null) => ['collections', 'list', type] as const,
  details: ['collections', 'detail'] as const,
  detail: (id: number, page: number, type: MediaType | null) => ['collections', 'detail', id, page, type] as const,
}

const collectionPath = (id: number) => `/collections/${id}`

export const listCollections = (type: MediaType | null) =>
  apiRequest<{ collections: Collection[] }>('GET', `/collections${queryString({ media_type: type ?? undefined })}`)
export const getCollection = (id: number, page: number, type: MediaType | null) =>
  apiRequest<CollectionDetail>(
    'GET',
    `${collectionPath(id)}${queryString({ page, per_page: COLLECTION_PER_PAGE, media_type: type ?? undefined })}`,
  )

export interface CollectionDraft {
  name: string
  description: string | null
  media_type: MediaType | null
}

export interface CreatedCollection {
  id: number
  name: string
  description: string | null
  media_type: MediaType | null
  item_count: number
}

export const createCollection = (draft: CollectionDraft) =>
  apiRequest<CreatedCollection>('POST', '/collections', { body: draft })
export const updateCollection = (id: number, change: { name: string; description: string | null }) =>
  apiRequest<{ success: boolean }>('PATCH', collectionPath(id), { body: change })
export const deleteCollection = (id: number) => apiRequest<{ success: boolean }>('DELETE', collectionPath(id))
export const addToCollection = (id: number, body: ItemsBody) =>
  apiRequest<{ success: boolean; added: number }>('POST', `${collectionPath(id)}/items`, { body })
export const removeFromCollection = (id: number, body: ItemsBody) =>
  apiRequest<{ success: boolean }>('DELETE', `${collectionPath(id)}/items`, { body })
export const reorderCollection = (id: number, body: ItemsBody) =>
  apiRequest<{ success: boolean }>('PATCH', `${collectionPath(id)}/items/reorder`, { body })

// Every list is asked again whenever it is shown: no route tells the page of changes made elsewhere.
export function useCollections(type: MediaType | null) {
  return useQuery({
    queryKey: collectionKeys.list(type),
    queryFn: () => listCollections(type),
    select: (answer) => answer.collections,
    refetchOnMount: 'always',
  })
}

export function useCollection(id: number, page: number, type: MediaType | null, enabled = true) {
  return useQuery({
    queryKey: collectionKeys.detail(id, page, type),
    queryFn: () => getCollection(id, page, type),
    placeholderData: keepPreviousData,
    enabled,
  })
}

// After any change every collection answer is asked again (counts and covers of the lists follow members).
function useAfterChange() {
  const client = useQueryClient()
  return () => client.invalidateQueries({ queryKey: collectionKeys.all })
}

export function useCreateCollection() {
  const refresh = useAfterChange()
  return useMutation({ mutationFn: createCollection, onSuccess: () => refresh() })
}

export function useUpdateCollection() {
  const refresh = useAfterChange()
  return useMutation({
    mutationFn: ({ id, ...change }: { id: number; name: string; description: string | null }) => updateCollection(id, change),
    onSuccess: () => refresh(),
  })
}

export function useDeleteCollection() {
  const refresh = useAfterChange()
  return useMutation({ mutationFn: deleteCollection, onSuccess: () => refresh() })
}

export function useAddToCollection() {
  const refresh = useAfterChange()
  return useMutation({
    mutationFn: ({ id, body }: { id: number; body: ItemsBody }) => addToCollection(id, body),
    onSuccess: () => refresh(),
  })
}

export function useRemoveFromCollection() {
  const refresh = useAfterChange()
  return useMutation({
    mutationFn: ({ id, body }: { id: number; body: ItemsBody }) => removeFromCollection(id, body),
    onSuccess: () => refresh(),
  })
}

// The page shows the new order at once; a refused reorder puts the page back as it was.
export function useReorderCollection() {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ id, members }: { id: number; page: number; type: MediaType | null; members: CollectionMember[] }) =>
      reorderCollection(id, reorderBody(members)),
    onMutate: async ({ id, page, type, members }) => {
      const key = collectionKeys.detail(id, page, type)
      await client.cancelQueries({ queryKey: key })
      const before = client.getQueryData<CollectionDetail>(key)
      client.setQueryData<CollectionDetail>(key, (detail) => detail && { ...detail, images: members })
      return { key, before }
    },
    onError: (_error, _variables, context) => {
      if (context?.before) client.setQueryData(context.key, context.before)
    },
    onSettled: () => client.invalidateQueries({ queryKey: collectionKeys.all }),
  })
}
