import { QueryClient } from '@tanstack/react-query'
import { describe, expect, it } from 'vitest'
import {
  itemKey,
  patchImageEverywhere,
  patchImageInPage,
  refreshImageLists,
  removeImageEverywhere,
  type ImageListPage,
  type ImageRecord,
} from './images'

function image(id: number, directory_id: number, library_id = 'lib-a'): ImageRecord {
  return {
    id,
    directory_id,
    library_id,
    filename: `${id}.png`,
    original_filename: null,
    file_hash: `h${id}`,
    file_path: null,
    file_status: 'present',
    file_size: 10,
    width: 10,
    height: 10,
    duration: null,
    rating: null,
    is_favorite: false,
    directory_name: null,
    created_at: null,
    tags: [],
    url: `/api/images/${id}/file`,
    thumbnail_url: `/api/images/${id}/thumbnail`,
  }
}

const page = (images: ImageRecord[], total = images.length): ImageListPage => ({
  images,
  page: 1,
  per_page: 2,
  total,
  total_pages: Math.ceil(total / 2),
})

describe('the cached lists', () => {
  it('tell items of different directories and libraries apart', () => {
    expect(new Set([image(1, 1), image(1, 2), image(1, 1, 'lib-b')].map(itemKey)).size).toBe(3)
  })

  it('patch only the item named, and keep a page that does not hold it as it is', () => {
    const list = page([image(7, 1), image(7, 2)])
    const patched = patchImageInPage(list, { id: 7, directory_id: 2, library_id: 'lib-a' }, { is_favorite: true })
    expect(patched?.images.map((each) => each.is_favorite)).toEqual([false, true])
    expect(patched?.images[0]).toBe(list.images[0])
    expect(patchImageInPage(list, { id: 8, directory_id: 1, library_id: 'lib-a' }, { is_favorite: true })).toBe(list)
  })

  it('show a favourite on every page of every list that holds the item', () => {
    const client = new QueryClient()
    client.setQueryData(['images', 'sort=newest', 1], page([image(1, 1), image(2, 1)]))
    client.setQueryData(['images', 'sort=oldest', 3], page([image(2, 1)]))
    client.setQueryData(['directories'], { directories: [] })
    patchImageEverywhere(client, { id: 2, directory_id: 1, library_id: 'lib-a' }, { is_favorite: true })
    expect(client.getQueryData<ImageListPage>(['images', 'sort=newest', 1])?.images[1].is_favorite).toBe(true)
    expect(client.getQueryData<ImageListPage>(['images', 'sort=oldest', 3])?.images[0].is_favorite).toBe(true)
    expect(client.getQueryData(['directories'])).toEqual({ directories: [] })
  })

  it('drop a removed item from every list that holds it, each of whose pages counts one fewer', () => {
    const client = new QueryClient()
    const newest = ['images', 'sort=newest']
    const oldest = ['images', 'sort=oldest']
    const favourites = ['images', 'favorites_only=true&sort=newest']
    client.setQueryData([...newest, 1], page([image(5, 1), image(4, 1)], 5))
    client.setQueryData([...newest, 2], page([image(3, 1), image(2, 1)], 5))
    client.setQueryData([...oldest, 1], page([image(1, 1), image(2, 1)], 5))
    client.setQueryData([...oldest, 3], page([image(5, 1)], 5))
    client.setQueryData([...favourites, 1], page([image(5, 1)], 1))
    removeImageEverywhere(client, { id: 2, directory_id: 1, library_id: 'lib-a' })
    const ids = (key: unknown[]) => client.getQueryData<ImageListPage>(key)?.images.map((each) => each.id)
    const total = (key: unknown[]) => client.getQueryData<ImageListPage>(key)?.total
    expect(ids([...newest, 2])).toEqual([3])
    expect(ids([...oldest, 1])).toEqual([1])
    expect([total([...newest, 1]), total([...newest, 2]), total([...oldest, 1]), total([...oldest, 3])]).toEqual([
      4, 4, 4, 4,
    ])
    expect(client.getQueryData<ImageListPage>([...newest, 1])?.total_pages).toBe(2)
    expect(total([...favourites, 1])).toBe(1)
    // The same id in another directory is another item.
    removeImageEverywhere(client, { id: 5, directory_id: 2, library_id: 'lib-a' })
    expect(ids([...newest, 1])).toEqual([5, 4])
  })

  it('keep unseen pages on a merge and drop them on a replace', () => {
    const client = new QueryClient()
    client.setQueryData(['images', 'sort=newest', 9], page([image(1, 1)]))
    refreshImageLists(client, 'merge')
    expect(client.getQueryData(['images', 'sort=newest', 9])).toBeDefined()
    expect(client.getQueryState(['images', 'sort=newest', 9])?.isInvalidated).toBe(true)
    refreshImageLists(client, 'replace')
    expect(client.getQueryData(['images', 'sort=newest', 9])).toBeUndefined()
  })
})
