import { describe, expect, it } from 'vitest'
import { musicParams } from '../../api/music'
import { narrows, readMusicAddress, withFilter, writeMusicAddress, type MusicAddress } from './address'

const read = (text: string) => readMusicAddress(new URLSearchParams(text))

describe('the music address', () => {
  it.each([
    ['', { tab: 'tracks', filters: {}, albumId: null, collectionId: null }],
    ['tab=albums', { tab: 'albums', filters: {}, albumId: null, collectionId: null }],
    ['tab=collections&collection_id=4', { tab: 'collections', filters: {}, albumId: null, collectionId: 4 }],
    ['tab=nope&album_id=12', { tab: 'tracks', filters: {}, albumId: 12, collectionId: null }],
    [
      'q=+rain+&artist=A+b&album=X&genre=Rock+%2F+Pop&year=1999&directory_id=3&favorites_only=true&library_id=u-1',
      {
        tab: 'tracks',
        filters: { q: ' rain ', artist: 'A b', album: 'X', genre: 'Rock / Pop', year: 1999, directory_id: 3, favorites_only: true, library_id: 'u-1' },
        albumId: null,
        collectionId: null,
      },
    ],
    // Values that do not read are left out, as are keys the page does not know.
    ['q=++&year=abc&directory_id=0&favorites_only=1&album_id=-2&collection_id=x&sort=title', { tab: 'tracks', filters: {}, albumId: null, collectionId: null }],
    ['favorites_only=false&year=-5', { tab: 'tracks', filters: { year: -5 }, albumId: null, collectionId: null }],
  ])('reads %j', (text, expected) => {
    expect(read(text)).toEqual(expected)
  })

  it('writes only what is set, and reads back what it wrote', () => {
    const address: MusicAddress = {
      tab: 'albums',
      filters: { q: 'night', artist: '', genre: undefined, year: 2001, favorites_only: false, directory_id: 9 },
      albumId: 5,
      collectionId: null,
    }
    const written = writeMusicAddress(address)
    expect(written.toString()).toBe('tab=albums&q=night&year=2001&directory_id=9&album_id=5')
    expect(readMusicAddress(written)).toEqual({ ...address, filters: { q: 'night', year: 2001, directory_id: 9 } })
    expect(writeMusicAddress({ tab: 'tracks', filters: {}, albumId: null, collectionId: null }).toString()).toBe('')
  })

  it('sends a listing request only the filters that are set', () => {
    const { filters } = read('q=a&favorites_only=true&year=1990&tab=albums&album_id=3')
    expect(musicParams(filters)).toEqual({ q: 'a', favorites_only: true, year: 1990 })
    expect(musicParams({ q: '  ', artist: '', favorites_only: false, year: undefined })).toEqual({})
  })

  it('sets and clears one filter', () => {
    const filters = withFilter({ artist: 'A' }, 'genre', 'Jazz')
    expect(filters).toEqual({ artist: 'A', genre: 'Jazz' })
    expect(withFilter(filters, 'artist', '')).toEqual({ genre: 'Jazz' })
    expect(withFilter(filters, 'favorites_only', false)).toEqual(filters)
    expect(withFilter(filters, 'year', undefined)).toEqual(filters)
  })

  it.each([
    [{}, false],
    [{ library_id: 'u-1' }, false],
    [{ q: ' ' }, false],
    [{ q: 'x' }, true],
    [{ favorites_only: true }, true],
    [{ year: 0 }, true],
  ])('%j narrows the listing: %s', (filters, expected) => {
    expect(narrows(filters)).toBe(expected)
  })
})
