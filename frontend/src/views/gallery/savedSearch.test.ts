import { describe, expect, it } from 'vitest'
import { readGalleryQuery } from './filters'
import { savedSearchAddress, savedSearchFilters, savedSearchSummary } from './savedSearch'

describe('saved searches', () => {
  it.each([
    ['/', '', 'images' as const],
    ['/', 'tags=cat&favorites_only=true&min_age=3&sort=oldest', 'images' as const],
    ['/videos', 'media_type=video&has_faces=false&timeframe=week&min_duration=10', 'videos' as const],
  ])('the address %s?%s comes back from the filters it is saved as', (path, search, view) => {
    const query = readGalleryQuery(new URLSearchParams(search))
    const filters = savedSearchFilters(query, view)
    // What is stored is the JSON of the object: typed values, `sort` and `view`.
    const stored: unknown = JSON.parse(JSON.stringify(filters))
    expect(stored).toMatchObject({ sort: query.sort, view })
    const address = savedSearchAddress(stored)
    const expected = new URLSearchParams(search)
    expected.sort()
    const [answeredPath, answeredSearch = ''] = (address ?? '').split('?')
    const answered = new URLSearchParams(answeredSearch)
    answered.sort()
    expect(answeredPath).toBe(path)
    expect(answered.toString()).toBe(expected.toString())
  })

  it('keeps typed values and leaves unset filters out', () => {
    const query = readGalleryQuery(new URLSearchParams('min_age=3&has_faces=false&tags=%20&favorites_only=false'))
    expect(savedSearchFilters(query, 'images')).toEqual({ min_age: 3, has_faces: false, sort: 'newest', view: 'images' })
  })

  it.each([[null], [[1, 2]], ['tags=cat'], [7]])('a search whose filters are %j opens nothing', (filters) => {
    expect(savedSearchAddress(filters)).toBeNull()
    expect(savedSearchSummary(filters)).toBe('Filters cannot be read')
  })

  it('drops members the gallery cannot read', () => {
    expect(savedSearchAddress({ tags: 'dog', nonsense: 'x', min_age: 'old', rating: { a: 1 }, view: 'videos' })).toBe(
      '/videos?tags=dog',
    )
  })
})
