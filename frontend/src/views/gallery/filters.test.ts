import { describe, expect, it } from 'vitest'
import {
  activeFilterCount,
  FILTER_KEYS,
  listRequestParams,
  readGalleryQuery,
  SORT_ORDERS,
  withFilter,
  writeGalleryQuery,
  type GalleryQuery,
} from './filters'

const NONE: GalleryQuery = { filters: {}, sort: 'newest' }

const entries = (params: URLSearchParams) => [...params.entries()]

describe('the list request', () => {
  it('sends only sort, page and per_page when no filter is set', () => {
    expect(entries(listRequestParams(NONE, 1, 120, 7))).toEqual([
      ['sort', 'newest'],
      ['page', '1'],
      ['per_page', '120'],
    ])
  })

  it('sends the set filters under the image list names, in a fixed order, before sort and paging', () => {
    const query: GalleryQuery = {
      sort: 'filesize_largest',
      filters: {
        min_height: 720,
        favorites_only: true,
        media_type: 'video',
        filename: '  beach ',
        tags: 'sky, sea',
        orientation: 'landscape',
        has_faces: false,
        directory_id: 0,
      },
    }
    expect(entries(listRequestParams(query, 3, 50, 7))).toEqual([
      ['media_type', 'video'],
      ['tags', 'sky, sea'],
      ['favorites_only', 'true'],
      ['directory_id', '0'],
      ['has_faces', 'false'],
      ['filename', 'beach'],
      ['min_height', '720'],
      ['orientation', 'landscape'],
      ['sort', 'filesize_largest'],
      ['page', '3'],
      ['per_page', '50'],
    ])
  })

  it.each([
    ['an empty text', { filename: '   ' }],
    ['a flag that is off', { favorites_only: false, exclude_favorites: false }],
    ['a negative number', { min_height: -1 }],
    ['a fraction', { min_height: 2.5 }],
    ['an unknown media type', { media_type: 'music' }],
  ])('leaves out %s', (_label, filters) => {
    const params = listRequestParams({ sort: 'newest', filters: filters as GalleryQuery['filters'] }, 1, 50, 7)
    expect([...params.keys()]).toEqual(['sort', 'page', 'per_page'])
  })

  it('sends the seed of a random order so that every page cuts the same shuffle', () => {
    const random: GalleryQuery = { filters: {}, sort: 'random' }
    expect(listRequestParams(random, 2, 60, 12345).get('seed')).toBe('12345')
    expect(listRequestParams(NONE, 2, 60, 12345).has('seed')).toBe(false)
  })

  it('offers every sort order of the list', () => {
    expect(SORT_ORDERS.map((order) => order.value).sort()).toEqual(
      [
        'newest',
        'oldest',
        'random',
        'folder_desc',
        'folder_asc',
        'duration_shortest',
        'duration_longest',
        'resolution_low',
        'resolution_high',
        'filesize_smallest',
        'filesize_largest',
        'filename_asc',
        'filename_desc',
      ].sort(),
    )
  })
})

describe('the address of a gallery', () => {
  it('round-trips every kind of filter and the sort order', () => {
    const query: GalleryQuery = {
      sort: 'oldest',
      filters: { rating: 'pg,r', exclude_favorites: true, min_duration: 5, timeframe: 'week', has_faces: true },
    }
    expect(readGalleryQuery(writeGalleryQuery(query))).toEqual(query)
  })

  it('leaves the default sort order and unset filters out', () => {
    expect(writeGalleryQuery(NONE).toString()).toBe('')
    expect(writeGalleryQuery(withFilter(NONE, 'min_height', 1080)).toString()).toBe('min_height=1080')
  })

  it('ignores what does not read', () => {
    const read = readGalleryQuery(
      new URLSearchParams('sort=sideways&min_height=tall&favorites_only=yes&timeframe=decade&media_type=image&other=1'),
    )
    expect(read).toEqual({ sort: 'newest', filters: { media_type: 'image' } })
  })

  it('reads an address with a minimum width as if it had none (the list bounds only the shorter side)', () => {
    const read = readGalleryQuery(new URLSearchParams('min_width=1920&min_height=1080&import_source=/srv/a/Holiday'))
    expect(read).toEqual({ sort: 'newest', filters: { min_height: 1080, import_source: '/srv/a/Holiday' } })
    expect(activeFilterCount(read.filters)).toBe(2)
    expect(listRequestParams(read, 1, 50, 7).has('min_width')).toBe(false)
    expect(writeGalleryQuery(read).toString()).toBe('min_height=1080&import_source=%2Fsrv%2Fa%2FHoliday')
  })

  it('clears a filter set to nothing', () => {
    const set = withFilter(NONE, 'tags', 'cat')
    expect(activeFilterCount(set.filters)).toBe(1)
    expect(withFilter(set, 'tags', '').filters).toEqual({})
  })

  it('knows every filter name of the image list that filters something', () => {
    expect(FILTER_KEYS).toHaveLength(19)
  })
})
