// The cached image lists of every gallery, and the changes the page makes to them.
import type { QueryClient } from '@tanstack/react-query'
import type { ImageAddress, ImageListPage, ImageRecord } from './types'

// The first element of every list page's query key.
export const IMAGES_QUERY_ROOT = 'images'

// Ids repeat across directories and libraries; this names one item of the whole library.
export function itemKey(item: ImageAddress): string {
  return `${item.library_id ?? ''}/${item.directory_id ?? ''}/${item.id}`
}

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
  client.setQueriesData<ImageListPage>({ queryKey: [IMAGES_QUERY_ROOT] }, (page) => patchImageInPage(page, item, patch))
}

// A list page's query key is [IMAGES_QUERY_ROOT, the list, its page number]; the list names the filters and
// sort order.
function listOf(queryKey: readonly unknown[]): string {
  return JSON.stringify(queryKey.slice(0, 2))
}

// Every cached list that holds the item drops it at once and counts one item fewer on each of its pages. A list
// that holds it on no cached page may or may not include it: its count stays until the list is asked again.
export function removeImageEverywhere(client: QueryClient, item: ImageAddress): void {
  const key = itemKey(item)
  const cached = client.getQueriesData<ImageListPage>({ queryKey: [IMAGES_QUERY_ROOT] })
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
  if (kind === 'replace') client.removeQueries({ queryKey: [IMAGES_QUERY_ROOT], type: 'inactive' })
  void client.invalidateQueries({ queryKey: [IMAGES_QUERY_ROOT] })
}

// The name the user gave the file (the library may store it under another).
export function displayName(item: Pick<ImageRecord, 'filename' | 'original_filename'>): string {
  return item.original_filename || item.filename
}
