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
