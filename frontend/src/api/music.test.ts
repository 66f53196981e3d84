import { QueryClient } from '@tanstack/react-query'
import { describe, expect, it } from 'vitest'
import { album, track } from '../views/music/musicFake'
import { libraryShown, musicKeys, patchTrackEverywhere, type TrackPage, type TrackRecord } from './music'

describe('patchTrackEverywhere', () => {
  it('changes every cached record of the track, and only of that track in that library', () => {
    const client = new QueryClient()
    const page = (tracks: TrackRecord[]): TrackPage => ({ tracks, total: 500, page: 1, per_page: 200 })
    const pageOne = page([track(7), track(8)])
    const untouched = page([track(9)])
    client.setQueryData(musicKeys.trackPage({}, 1), pageOne)
    client.setQueryData(musicKeys.trackPage({ q: 'x' }, 2), page([track(7), track(7, { library_id: 'lib-b' })]))
    client.setQueryData(musicKeys.trackPage({ genre: 'Jazz' }, 1), untouched)
    client.setQueryData(musicKeys.album(1), { album: {}, tracks: [track(6), track(7)] })
    client.setQueryData(musicKeys.collection(3), { collection: {}, albums: [], tracks: [track(7)] })

    patchTrackEverywhere(client, { id: 7, library_id: 'lib-a' }, { is_favorite: true })

    const favourites = (tracks: TrackRecord[]) => tracks.map((each) => each.is_favorite)
    expect(favourites(client.getQueryData<TrackPage>(musicKeys.trackPage({}, 1))!.tracks)).toEqual([true, false])
    expect(favourites(client.getQueryData<TrackPage>(musicKeys.trackPage({ q: 'x' }, 2))!.tracks)).toEqual([true, false])
    expect(client.getQueryData(musicKeys.trackPage({ genre: 'Jazz' }, 1))).toBe(untouched)
    expect(favourites(client.getQueryData<{ tracks: TrackRecord[] }>(musicKeys.album(1))!.tracks)).toEqual([false, true])
    expect(favourites(client.getQueryData<{ tracks: TrackRecord[] }>(musicKeys.collection(3))!.tracks)).toEqual([true])
    // The count and the other rows stay as they were.
    expect(client.getQueryData<TrackPage>(musicKeys.trackPage({}, 1))!.total).toBe(500)
    expect(client.getQueryData<TrackPage>(musicKeys.trackPage({}, 1))!.tracks[1]).toBe(pageOne.tracks[1])
  })
})

describe('libraryShown', () => {
  it('names the library of the listing with these filters, from its tracks or its albums', () => {
    const client = new QueryClient()
    const page = { total: 1, page: 1, per_page: 200 }
    // Facets and details live beside the listings and name no library of a listing.
    client.setQueryData(musicKeys.facets(), { albums: ['Blue'], artists: [], folders: [], genres: [], years: [] })
    client.setQueryData(musicKeys.album(1), { album: album(1, { library_id: 'lib-z' }), tracks: [track(1, { library_id: 'lib-z' })] })
    expect(libraryShown(client, {})).toBeNull()

    client.setQueryData(musicKeys.trackPage({ library_id: 'lib-b' }, 1), { ...page, tracks: [track(1, { library_id: 'lib-b' })] })
    client.setQueryData(musicKeys.trackPage({}, 1), { ...page, tracks: [] })
    expect(libraryShown(client, {})).toBeNull()
    expect(libraryShown(client, { library_id: 'lib-b' })).toBe('lib-b')

    client.setQueryData(musicKeys.albumPage({ q: 'x' }, 3), { ...page, albums: [album(2)] })
    expect(libraryShown(client, { q: 'x', favorites_only: false })).toBe('lib-a')
  })
})
