// The library's images and videos: the list pages of every gallery, one item's record, its favourite and rating,
// and the changes the page makes to its cached lists. Views use the hooks; the keys and paths stay here.
import { useMutation, useQueries, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { useMemo, useState } from 'react'
import { apiRequest, queryString } from './client'
import { useCoalescer } from './coalesce'
import { useLibraryEvents, type EventOf, type ProgramEvent } from './events'
import type { MutationCallbacks } from './queryClient'

export interface ImageTag {
  category: string | null
  name: string
  // Where the image's link to the tag came from; only the detail's tags say it. The tagger's confidence (0..1),
  // null for a link without one.
  confidence?: number | null
  // Made by hand: from a tag file, or by the user.
  is_manual?: boolean
}

// One image or video of the gallery list. Ids are unique only within one directory of one library.
export interface ImageRecord {
  id: number
  filename: string
  original_filename: string | null
  file_hash: string
  file_path: string | null
  file_status: string
  file_size: number | null
  width: number | null
  height: number | null
  duration: number | null
  rating: string | null
  is_favorite: boolean | null
  directory_id: number | null
  directory_name: string | null
  library_id: string | null
  created_at: string | null
  file_modified_at?: string | null
  tags: ImageTag[]
  // Generation values read from the file (null when absent).
  prompt?: string | null
  negative_prompt?: string | null
  model_name?: string | null
  sampler?: string | null
  seed?: string | null
  steps?: number | null
  cfg_scale?: number | null
  // Server paths (made usable with mediaUrl).
  url: string
  thumbnail_url: string
}

export interface ImageListPage {
  images: ImageRecord[]
  page: number
  per_page: number
  total: number
  total_pages: number
}

export interface ImageFileEntry {
  path: string
  status: string
}

// GET /images/{id}: the viewer's record.
export interface ImageDetail {
  id: number
  filename: string
  original_filename: string | null
  file_hash: string
  file_size: number | null
  file_status: string
  files: ImageFileEntry[]
  width: number | null
  height: number | null
  rating: string | null
  is_favorite: boolean
  view_count: number
  directory_id?: number
  library_id?: string
  tags: ImageTag[]
  // What age detection found: null until the image was checked (ages stay null when no face showed an age).
  num_faces?: number | null
  min_age?: number | null
  max_age?: number | null
  // The detail carries the prompts, model and seed; sampler, steps and CFG scale only the list record.
  prompt?: string | null
  negative_prompt?: string | null
  model_name?: string | null
  seed?: string | null
  url: string
  thumbnail_url: string
}

// The address of one library item as the single-image routes take it.
export interface ImageAddress {
  id: number
  directory_id: number | null
  library_id: string | null
}

export const RATINGS = ['pg', 'pg13', 'r', 'x', 'xxx'] as const
export type Rating = (typeof RATINGS)[number]

// Ids repeat across directories and libraries; this names one item of the whole library.
export function itemKey(item: ImageAddress): string {
  return `${item.library_id ?? ''}/${item.directory_id ?? ''}/${item.id}`
}

// The name the user gave the file (the library may store it under another).
export function displayName(item: Pick<ImageRecord, 'filename' | 'original_filename'>): string {
  return item.original_filename || item.filename
}

// Every list page lives under `lists`: [root, the list (its request without the page number), the page number].
// Records of single items have a root of their own, so that changes to the lists never touch them.
export const imageKeys = {
  lists: ['images'] as const,
  page: (list: string, page: number) => ['images', list, page] as const,
  detail: (item: ImageAddress) => ['image-detail', itemKey(item)] as const,
}

// The single-image routes find an image by its directory and library.
function addressQuery(item: ImageAddress, extra: Record<string, string> = {}): string {
  return queryString({ ...extra, directory_id: item.directory_id, library_id: item.library_id })
}

// `params` is the complete query of the list request (filters, sort, page, per_page).
export const listImages = (params: URLSearchParams, signal?: AbortSignal) =>
  apiRequest<ImageListPage>('GET', `/images?${params.toString()}`, { signal })

export const getImage = (item: ImageAddress) => apiRequest<ImageDetail>('GET', `/images/${item.id}${addressQuery(item)}`)

export const toggleFavorite = (item: ImageAddress) =>
  apiRequest<{ is_favorite: boolean }>('POST', `/images/${item.id}/favorite${addressQuery(item)}`)

export const setRating = (item: ImageAddress, rating: Rating) =>
  apiRequest<{ rating: Rating }>('PATCH', `/images/${item.id}/rating${addressQuery(item, { rating })}`)

// The page with the item patched; the very same page when it does not hold the item.
export function patchImageInPage(
  page: ImageListPage | undefined,
  item: ImageAddress,
  patch: Partial<ImageRecord>,
): ImageListPage | undefined {
  if (!page) return page
  const key = itemKey(item)
  let changed = false
  const images = page.images.map((image) => {
    if (itemKey(image) !== key) return image
    changed = true
    return { ...image, ...patch }
  })
  return changed ? { ...page, images } : page
}

// Every cached page of every gallery list shows the change at once (a favourite set in the lightbox).
export function patchImageEverywhere(client: QueryClient, item: ImageAddress, patch: Partial<ImageRecord>): void {
  client.setQueriesData<ImageListPage>({ queryKey: imageKeys.lists }, (page) => patchImageInPage(page, item, patch))
}

function listOf(queryKey: readonly unknown[]): string {
  return JSON.stringify(queryKey.slice(0, 2))
}

// Every cached list that holds the item drops it at once and counts one item fewer on each of its pages. A list
// that holds it on no cached page may or may not include it: its count stays until the list is asked again.
export function removeImageEverywhere(client: QueryClient, item: ImageAddress): void {
  const key = itemKey(item)
  const cached = client.getQueriesData<ImageListPage>({ queryKey: imageKeys.lists })
  const holding = new Set<string>()
  for (const [queryKey, page] of cached)
    if (page?.images.some((image) => itemKey(image) === key)) holding.add(listOf(queryKey))
  for (const [queryKey, page] of cached) {
    if (!page || !holding.has(listOf(queryKey))) continue
    const total = Math.max(0, page.total - 1)
    client.setQueryData<ImageListPage>(queryKey, {
      ...page,
      images: page.images.filter((image) => itemKey(image) !== key),
      total,
      total_pages: Math.ceil(total / Math.max(1, page.per_page)),
    })
  }
}

// 'merge': the pages on screen are asked again and take the new items in place, keeping what is shown
// meanwhile. 'replace': the same, and every other cached page is dropped so it is read anew.
export type ListRefresh = 'merge' | 'replace'

export function refreshImageLists(client: QueryClient, kind: ListRefresh): void {
  if (kind === 'replace') client.removeQueries({ queryKey: imageKeys.lists, type: 'inactive' })
  void client.invalidateQueries({ queryKey: imageKeys.lists })
}

// What the cached lists show without waiting for the server: a removed image's tile goes (and the count with
// it), a renamed one shows its new name. Other events change nothing here.
export function showImageChange(client: QueryClient, event: ProgramEvent): void {
  if (event.type === 'image_removed') {
    const { image_id, directory_id, library_id } = event.data
    removeImageEverywhere(client, { id: image_id, directory_id, library_id })
  } else if (event.type === 'image_renamed') {
    const { image_id, directory_id, library_id, filename } = event.data
    patchImageEverywhere(client, { id: image_id, directory_id, library_id }, { original_filename: filename })
  }
}

// The cached lists as the library's live changes reach them.
export function useImageListUpdates() {
  const client = useQueryClient()
  return useMemo(
    () => ({
      show: (event: ProgramEvent) => showImageChange(client, event),
      refresh: (kind: ListRefresh) => refreshImageLists(client, kind),
    }),
    [client],
  )
}

export interface ImagePages {
  // The list's length, null until the first page answered.
  total: number | null
  itemAt(index: number): ImageRecord | undefined
  loading: boolean
  error: Error | null
}

// One list as pages fetched on demand: only `pages` (1-based) are asked for, so a view that shows a region far
// into a large library loads a page or two, not everything before it. `request` gives the complete query of a
// page (null: nothing to ask yet); the list is the same list, cached as one, while its query without the page
// number stays the same.
export function useImagePages(request: ((page: number) => URLSearchParams) | null, pages: number[]): ImagePages {
  let key: string | null = null
  let perPage: number | null = null
  if (request) {
    const first = request(1)
    first.delete('page')
    key = first.toString()
    perPage = Number(first.get('per_page'))
  }
  const results = useQueries({
    queries:
      request === null || key === null
        ? []
        : pages.map((page) => ({
            queryKey: imageKeys.page(key, page),
            queryFn: ({ signal }: { signal: AbortSignal }) => listImages(request(page), signal),
            staleTime: 60_000,
          })),
  })

  // The total of the last answer of this list; it stays while pages of a scrolled-to region load.
  const [known, setKnown] = useState<{ key: string | null; total: number | null }>({ key: null, total: null })
  const answered = results.find((result) => result.data)?.data
  const total = answered ? answered.total : known.key === key ? known.total : null
  if (answered && (known.key !== key || known.total !== answered.total)) setKnown({ key, total: answered.total })

  const byPage = new Map<number, ImageListPage>()
  results.forEach((result, index) => {
    if (result.data) byPage.set(pages[index], result.data)
  })

  return {
    total,
    itemAt(index) {
      if (!perPage) return undefined
      return byPage.get(Math.floor(index / perPage) + 1)?.images[index % perPage]
    },
    loading: results.some((result) => result.isPending),
    error: results.find((result) => result.error)?.error ?? null,
  }
}

// The viewer's record of one item (read once; the favourite and rating below keep it current).
export function useImageDetail(item: ImageAddress | undefined) {
  return useQuery({
    queryKey: item ? imageKeys.detail(item) : ['image-detail', null],
    queryFn: () => getImage(item!),
    enabled: item !== undefined,
    staleTime: Infinity,
  })
}

// Work that changes one item's record after its import and announces only its end, by directory: the tagger's
// tags, the age detector's faces and ages.
const RECORD_TASKS: ReadonlySet<string> = new Set(['tag', 'age_detect'])
export const ITEM_RECORD_EVENTS = ['task_completed', 'image_updated'] as const
export type ItemRecordEvent = EventOf<(typeof ITEM_RECORD_EVENTS)[number]>

// Whether the event may have changed the item's record. A finished task names its directory but not its image,
// and no library when it was queued without one (the primary library, whose id the event does not say): every
// item of that directory counts.
export function mayChangeItem(event: ItemRecordEvent, item: ImageAddress): boolean {
  if (event.type === 'image_updated') return itemKey({ ...event.data, id: event.data.image_id }) === itemKey(item)
  const { task_type, directory_id, library_id } = event.data
  if (!RECORD_TASKS.has(task_type) || directory_id === null || directory_id !== item.directory_id) return false
  return library_id === null || library_id === item.library_id
}

// Tagging a folder finishes many tasks a second: the open item is read again at most about once a second.
export const ITEM_RECORD_REFRESH_TIMING = { quietMs: 300, maxWaitMs: 1_000 }

// While mounted, the item's record is read again after work that may have changed it, so its tags and faces show
// as they arrive.
export function useItemRecordUpdates(item: ImageAddress | undefined): void {
  const client = useQueryClient()
  const refresh = useCoalescer<true>(
    () => true,
    () => {
      if (item) void client.invalidateQueries({ queryKey: imageKeys.detail(item), exact: true })
    },
    ITEM_RECORD_REFRESH_TIMING,
  )
  useLibraryEvents(ITEM_RECORD_EVENTS, (event) => {
    if (item && mayChangeItem(event, item)) refresh.request(true)
  })
}

// Toggles an item's favourite; its record and every cached list show the answer.
export function useToggleFavorite({ onSuccess, onError }: MutationCallbacks<{ is_favorite: boolean }, ImageAddress> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (target: ImageAddress) => toggleFavorite(target),
    onSuccess: (answer, target) => {
      const { is_favorite } = answer
      client.setQueryData<ImageDetail>(imageKeys.detail(target), (old) => old && { ...old, is_favorite })
      patchImageEverywhere(client, target, { is_favorite })
      onSuccess?.(answer, target)
    },
    onError,
  })
}

// Sets an item's rating; its record and every cached list show the answer.
export function useSetRating({
  onSuccess,
  onError,
}: MutationCallbacks<{ rating: Rating }, { target: ImageAddress; value: Rating }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ target, value }: { target: ImageAddress; value: Rating }) => setRating(target, value),
    onSuccess: (answer, variables) => {
      const { rating } = answer
      client.setQueryData<ImageDetail>(imageKeys.detail(variables.target), (old) => old && { ...old, rating })
      patchImageEverywhere(client, variables.target, { rating })
      onSuccess?.(answer, variables)
    },
    onError,
  })
}

// The three adjustment values of one image, each a whole number around 0 (0 changes nothing).
export interface Adjustments {
  brightness: number
  contrast: number
  gamma: number
}

export const NO_ADJUSTMENTS: Adjustments = { brightness: 0, contrast: 0, gamma: 0 }

export interface AdjustmentPreview {
  adjustment_hash: string
  adjustments: Adjustments
  preview_key: string
  // The rendered preview; the same address with DELETE removes it.
  preview_url: string
  source_file_hash: string
}

// What an applied adjustment changed in the record; `adjusted` false when there was nothing to do.
export interface AppliedAdjustment {
  adjusted: boolean
  message?: string
  file_hash?: string
  filename?: string
  url?: string
  thumbnail_url?: string
  width?: number | null
  height?: number | null
  file_size?: number | null
  file_modified_at?: string | null
}

export const previewAdjustments = (item: ImageAddress, values: Adjustments) =>
  apiRequest<AdjustmentPreview>('POST', `/images/${item.id}/preview-adjust${addressQuery(item)}`, { body: values })

// A preview is named by the query of its address, which the server gave out.
export function discardPreview(item: ImageAddress, previewUrl: string) {
  const query = previewUrl.includes('?') ? previewUrl.slice(previewUrl.indexOf('?')) : ''
  return apiRequest<{ deleted: number }>('DELETE', `/images/${item.id}/preview${query}`)
}

export const applyAdjustments = (item: ImageAddress, values: Adjustments, expectedFileHash: string) =>
  apiRequest<AppliedAdjustment>('POST', `/images/${item.id}/adjust${addressQuery(item)}`, {
    body: { ...values, expected_file_hash: expectedFileHash },
  })

export const deleteImage = (item: ImageAddress, deleteFile: boolean) =>
  apiRequest<{ deleted: boolean }>('DELETE', `/images/${item.id}${addressQuery(item, { delete_file: String(deleteFile) })}`)

const APPLIED_FIELDS = ['file_hash', 'filename', 'url', 'thumbnail_url', 'width', 'height', 'file_size', 'file_modified_at'] as const

// The record's new file after an applied adjustment, in every cached list and in the item's own record.
export function showAppliedAdjustment(client: QueryClient, item: ImageAddress, answer: AppliedAdjustment): void {
  if (!answer.adjusted) return
  const patch: Partial<ImageRecord> = {}
  for (const field of APPLIED_FIELDS) if (answer[field] !== undefined) Object.assign(patch, { [field]: answer[field] })
  patchImageEverywhere(client, item, patch)
  client.setQueryData<ImageDetail>(imageKeys.detail(item), (old) => old && ({ ...old, ...patch } as ImageDetail))
}

// Rewrites the item's file with the values; the record shows the new file everywhere.
export function useApplyAdjustments({
  onSuccess,
  onError,
}: MutationCallbacks<AppliedAdjustment, { target: ImageRecord; values: Adjustments }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ target, values }: { target: ImageRecord; values: Adjustments }) =>
      applyAdjustments(target, values, target.file_hash),
    onSuccess: (answer, variables) => {
      showAppliedAdjustment(client, variables.target, answer)
      onSuccess?.(answer, variables)
    },
    onError,
  })
}

// Removes the item from the library (and its file with `deleteFile`); it leaves every cached list at once.
export function useDeleteImage({
  onSuccess,
  onError,
}: MutationCallbacks<{ deleted: boolean }, { target: ImageAddress; deleteFile: boolean }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ target, deleteFile }: { target: ImageAddress; deleteFile: boolean }) => deleteImage(target, deleteFile),
    onSuccess: (answer, variables) => {
      if (answer.deleted) {
        removeImageEverywhere(client, variables.target)
        client.removeQueries({ queryKey: imageKeys.detail(variables.target) })
      }
      onSuccess?.(answer, variables)
    },
    onError,
  })
}
