// The gallery's list as pages fetched on demand: only the pages that hold tiles near the viewport (or the
// item open in the lightbox) are asked for, so scrolling far into a large library loads a page or two, not
// everything before it.
import { useQueries } from '@tanstack/react-query'
import { useState } from 'react'
import { listImages } from '../../api/endpoints'
import { IMAGES_QUERY_ROOT } from '../../api/imageCache'
import type { ImageListPage, ImageRecord } from '../../api/types'
import { listRequestParams, type GalleryQuery } from './filters'

// The list's identity for the cache: the request without its page number.
export function listKey(query: GalleryQuery, perPage: number, seed: number): string {
  const params = listRequestParams(query, 1, perPage, seed)
  params.delete('page')
  return params.toString()
}

export interface ImagePages {
  // The list's length, null until the first page answered.
  total: number | null
  itemAt(index: number): ImageRecord | undefined
  loading: boolean
  error: Error | null
}

export function useImagePages(query: GalleryQuery, perPage: number | null, seed: number, pages: number[]): ImagePages {
  const key = perPage === null ? null : listKey(query, perPage, seed)
  const results = useQueries({
    queries:
      perPage === null || key === null
        ? []
        : pages.map((page) => ({
            queryKey: [IMAGES_QUERY_ROOT, key, page],
            queryFn: ({ signal }: { signal: AbortSignal }) => listImages(listRequestParams(query, page, perPage, seed), signal),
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
      if (perPage === null) return undefined
      return byPage.get(Math.floor(index / perPage) + 1)?.images[index % perPage]
    },
    loading: results.some((result) => result.isPending),
    error: results.find((result) => result.error)?.error ?? null,
  }
}
