// The music library: Tracks, Albums and Collections under one heading, the filters both listings take, and an album
// or collection opened over them. All of it lives in the address (a reload shows the same; Back closes what was
// opened). The player bar is the layout's: the views reach it only through usePlayer(). Changes of the music index
// announced by the program refresh what is shown, where it is shown.
import { useEffect, useMemo, useRef, useState } from 'react'
import { useQueryClient } from '@tanstack/react-query'
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router'
import { useCoalescer } from '../../api/coalesce'
import { useLibraryEvents } from '../../api/events'
import { libraryShown, refreshMusic } from '../../api/music'
import { TabBar } from '../../components/TabBar'
import { MUSIC_TABS, narrows, readMusicAddress, writeMusicAddress, type MusicAddress, type ShownFilters } from './address'
import { AlbumGrid } from './AlbumGrid'
import { AlbumView } from './AlbumView'
import { AddToMusicCollection, CollectionList, CollectionView } from './Collections'
import { LibraryPicker, MusicFilterBar } from './MusicFilterBar'
import { MusicViewContext, type MusicViewActions, type PickedMusicItem } from './parts'
import { MUSIC_EVENTS, musicChangedBy } from './refresh'
import { TrackList } from './TrackList'
import './Music.css'

// The history entry the view added when it opened an album or collection: closing goes back over it.
const OPENED_ENTRY = 'quillmarsh.music.opened'

function EmptyListing({ filters, what }: { filters: ShownFilters; what: string }) {
  if (narrows(filters))
    return (
      <p className="music-empty" data-testid="music-no-match">
        No {what} match these filters.
      </p>
    )
  return (
    <div className="music-empty" data-testid="music-empty">
      <p>No music yet</p>
      <p>
        Turn on Music for a watched folder in <Link to="/settings/directories">Settings › Directories</Link>.
      </p>
    </div>
  )
}

export default function MusicView() {
  const client = useQueryClient()
  const [search, setSearch] = useSearchParams()
  const address = useMemo(() => readMusicAddress(search), [search])
  const { tab, filters, albumId, collectionId } = address
  const [picking, setPicking] = useState<PickedMusicItem | null>(null)

  // The router draws a new address in a transition, which a loaded machine may hold back: a change made meanwhile
  // starts from the address last asked for, not from the one still shown. An address drawn that was not asked for
  // here (Back, a link) ends every wait.
  const asked = useRef<string[]>([])
  useEffect(() => {
    const shown = asked.current.indexOf(search.toString())
    asked.current = shown < 0 ? [] : asked.current.slice(shown + 1)
  }, [search])
  const go = (change: (address: MusicAddress) => MusicAddress, opening = false) => {
    const last = asked.current.at(-1)
    const params = writeMusicAddress(change(readMusicAddress(last === undefined ? search : new URLSearchParams(last))))
    asked.current.push(params.toString())
    setSearch(params, opening ? { state: { [OPENED_ENTRY]: true } } : { replace: true })
  }

  const changeFilters = (change: (filters: ShownFilters) => ShownFilters) =>
    go((address) => ({ ...address, filters: change(address.filters) }))

  const location = useLocation()
  const navigate = useNavigate()
  const openedHere = (location.state as Record<string, unknown> | null)?.[OPENED_ENTRY] === true
  const close = () => {
    if (openedHere) void navigate(-1)
    else go((address) => ({ ...address, albumId: null, collectionId: null }))
  }

  const actions: MusicViewActions = {
    libraryId: filters.library_id,
    openAlbum: (id) => go((address) => ({ ...address, albumId: id, collectionId: null }), true),
    addToCollection: setPicking,
  }

  const refresh = useCoalescer<true>(
    () => true,
    () => refreshMusic(client),
  )
  useLibraryEvents(MUSIC_EVENTS, (event) => {
    if (musicChangedBy(event, libraryShown(client, filters))) refresh.request(true)
  })

  // The tab's listing stays mounted (hidden) under an open album or collection, so Back finds it where it was left.
  const detailOpen = albumId !== null || collectionId !== null
  let listing
  if (tab === 'collections')
    listing = <CollectionList onOpen={(id) => go((address) => ({ ...address, collectionId: id, albumId: null }), true)} />
  else if (tab === 'albums') listing = <AlbumGrid filters={filters} empty={<EmptyListing filters={filters} what="albums" />} />
  else listing = <TrackList filters={filters} empty={<EmptyListing filters={filters} what="tracks" />} />

  return (
    <MusicViewContext.Provider value={actions}>
      <section className="music" data-testid="music-view">
        <header className="music-header">
          <h1 className="view-heading" data-testid="view-heading">
            Music
          </h1>
          <TabBar
            label="Music"
            tabs={MUSIC_TABS}
            selected={detailOpen ? null : tab}
            testIdPrefix="music-tab"
            className="music-tabs"
            onSelect={(id) => go((address) => ({ ...address, tab: id, albumId: null, collectionId: null }))}
          />
        </header>
        {!detailOpen &&
          (tab === 'collections' ? (
            <div className="music-filter-bar">
              <LibraryPicker filters={filters} onChange={changeFilters} />
            </div>
          ) : (
            <MusicFilterBar filters={filters} onChange={changeFilters} />
          ))}
        <div className="music-body">
          <div className="music-tab-body" hidden={detailOpen}>
            {listing}
          </div>
          {albumId !== null && <AlbumView id={albumId} onBack={close} />}
          {albumId === null && collectionId !== null && <CollectionView id={collectionId} onBack={close} />}
        </div>
        {picking && <AddToMusicCollection item={picking} onClose={() => setPicking(null)} />}
      </section>
    </MusicViewContext.Provider>
  )
}
