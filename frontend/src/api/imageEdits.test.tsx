import { QueryClient, QueryClientProvider } from '@tanstack/react-query'
import { act, renderHook, waitFor } from '@testing-library/react'
import type { ReactNode } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BROWSER_TARGET } from './base'
import { configureApi } from './client'
import {
  discardPreview,
  imageKeys,
  useApplyAdjustments,
  useDeleteImage,
  type ImageDetail,
  type ImageListPage,
  type ImageRecord,
} from './images'

function image(id: number): ImageRecord {
  return {
    id,
    directory_id: 1,
    library_id: 'lib-a',
    filename: `${id}.png`,
    original_filename: null,
    file_hash: `hash${id}`,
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

const page = (images: ImageRecord[], total: number): ImageListPage => ({ images, page: 1, per_page: 3, total, total_pages: 2 })

function setup(body: unknown) {
  const fetchMock = vi.fn<(url: string, init: RequestInit) => Promise<Response>>(
    async () => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } }),
  )
  vi.stubGlobal('fetch', fetchMock)
  const client = new QueryClient()
  client.setQueryData(['images', 'sort=newest', 1], page([image(1), image(2), image(3)], 4))
  client.setQueryData(['images', 'favorites_only=true', 1], page([image(2)], 1))
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>
  const request = (index = 0) => {
    const [url, init] = fetchMock.mock.calls[index]
    return { url, method: init.method, body: init.body ? (JSON.parse(init.body as string) as unknown) : undefined }
  }
  return { client, wrapper, request }
}

const listed = (client: QueryClient, key: unknown[]) => client.getQueryData<ImageListPage>(key)

describe('editing one image', () => {
  beforeEach(() => configureApi(BROWSER_TARGET))
  afterEach(() => vi.unstubAllGlobals())

  it('applies with the record file hash, and shows the new file in every list and the record', async () => {
    const applied = {
      adjusted: true,
      brightness: 10,
      contrast: 0,
      file_hash: 'newhash',
      file_modified_at: '2026-01-02T00:00:00Z',
      file_size: 99,
      filename: 'aaaaaaaaaaaaaaaa.png',
      gamma: 0,
      height: 20,
      thumbnail_url: '/api/thumbnails/new.webp',
      url: '/api/images/2/file?new',
      width: 30,
    }
    const { client, wrapper, request } = setup(applied)
    client.setQueryData<ImageDetail>(imageKeys.detail(image(2)), { ...image(2), directory_id: 1, library_id: 'lib-a', files: [], is_favorite: false, view_count: 0 })
    const done = vi.fn()
    const { result } = renderHook(() => useApplyAdjustments({ onSuccess: done }), { wrapper })
    act(() => result.current.mutate({ target: image(2), values: { brightness: 10, contrast: 0, gamma: 0 } }))
    await waitFor(() => expect(done).toHaveBeenCalled())
    expect(request()).toEqual({
      url: '/api/images/2/adjust?directory_id=1&library_id=lib-a',
      method: 'POST',
      body: { brightness: 10, contrast: 0, gamma: 0, expected_file_hash: 'hash2' },
    })
    const expected = {
      file_hash: 'newhash',
      filename: 'aaaaaaaaaaaaaaaa.png',
      url: '/api/images/2/file?new',
      thumbnail_url: '/api/thumbnails/new.webp',
      width: 30,
      height: 20,
      file_size: 99,
      file_modified_at: '2026-01-02T00:00:00Z',
    }
    expect(listed(client, ['images', 'sort=newest', 1])?.images[1]).toMatchObject(expected)
    expect(listed(client, ['images', 'favorites_only=true', 1])?.images[0]).toMatchObject(expected)
    expect(client.getQueryData(imageKeys.detail(image(2)))).toMatchObject(expected)
    expect(listed(client, ['images', 'sort=newest', 1])?.images[0]).toEqual(image(1))
  })

  it.each([
    [true, 'true'],
    [false, 'false'],
  ])('deletes (file too: %s) and drops the item from every cached list', async (deleteFile, flag) => {
    const { client, wrapper, request } = setup({ deleted: true })
    const done = vi.fn()
    const { result } = renderHook(() => useDeleteImage({ onSuccess: done }), { wrapper })
    act(() => result.current.mutate({ target: image(2), deleteFile }))
    await waitFor(() => expect(done).toHaveBeenCalled())
    expect(request()).toMatchObject({
      url: `/api/images/2?delete_file=${flag}&directory_id=1&library_id=lib-a`,
      method: 'DELETE',
    })
    expect(listed(client, ['images', 'sort=newest', 1])).toMatchObject({ total: 3, images: [image(1), image(3)] })
    expect(listed(client, ['images', 'favorites_only=true', 1])).toMatchObject({ total: 0, images: [] })
  })

  it('removes a preview by the query of its address', async () => {
    const { request } = setup({ deleted: 1 })
    await discardPreview(image(4), '/api/images/4/preview?library_id=u&directory_id=1&source_file_hash=s&adjustment_hash=a&preview_key=k')
    expect(request()).toMatchObject({
      url: '/api/images/4/preview?library_id=u&directory_id=1&source_file_hash=s&adjustment_hash=a&preview_key=k',
      method: 'DELETE',
    })
  })
})
