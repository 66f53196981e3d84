// The albums of the listing as a virtual grid of covers (a placeholder where an album has none) with the album's
// title, artist, year and track count; a click opens the album, and its menu plays it or puts it into a collection.
// Pages of 200 are asked for the tiles in view.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { useQueryClient } from '@tanstack/react-query'
import { getAlbum, musicKeys, useAlbumPages, type AlbumRecord, type MusicFilters } from '../../api/music'
import { VirtualGrid, type TileFocus } from '../../components/grid/VirtualGrid'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatCount } from '../../format'
import { pagesForRows } from './paging'
import { usePlayer } from './player/context'
import { ActionMenu } from '../../components/ActionMenu'
import { Cover } from '../../components/Cover'
import { useMusicView } from './parts'

const TILE_SIZE = 180
const GAP = 12

function AlbumTile({ album, focus }: { album: AlbumRecord; focus: TileFocus }) {
  const view = useMusicView()
  const player = usePlayer()
  const client = useQueryClient()
  const toast = useToast()
  const play = async () => {
    try {
      const { tracks } = await client.fetchQuery({
        queryKey: musicKeys.album(album.id, view.libraryId),
        queryFn: () => getAlbum(album.id, view.libraryId),
        staleTime: 60_000,
      })
      if (tracks.length > 0) player.playFrom({ kind: 'album', id: album.id, libraryId: view.libraryId }, tracks, 0)
    } catch (error) {
      toast(errorMessage(error), 'error')
    }
  }
  const facts = [album.year, formatCount(album.track_count, 'track', 'tracks')].filter((fact) => fact !== null).join(' · ')
  // The tile's first element is the grid's focus stop; the menu beside it joins the Tab order only with it.
  return (
    <>
      <button
        type="button"
        className="music-album-tile"
        data-testid="album-tile"
        data-album-id={album.id}
        tabIndex={focus.tabIndex}
        aria-label={`${album.display_title} by ${album.artist}`}
        onClick={() => view.openAlbum(album.id)}
      >
        <Cover url={album.artwork_url} className="music-album-cover" testId="music-cover" />
        <span className="music-album-caption">
          <span className="music-album-title" data-testid="album-title">
            {album.display_title}
          </span>
          <span className="music-album-artist">{album.artist}</span>
          <span className="music-album-facts">{facts}</span>
        </span>
      </button>
      <ActionMenu
        label={`More for ${album.display_title}`}
        testId="album-menu"
        className="music-menu music-album-menu"
        tabIndex={focus.tabIndex}
        actions={[
          { label: 'Play album', testId: 'album-menu-play', run: () => void play() },
          {
            label: 'Add to collection',
            testId: 'album-menu-add-to-collection',
            run: () => view.addToCollection({ type: 'album', id: album.id, name: album.display_title }),
          },
        ]}
      />
    </>
  )
}

export function AlbumGrid({ filters, empty }: { filters: MusicFilters; empty: ReactNode }) {
  const toast = useToast()
  const identity = useMemo(() => JSON.stringify(filters), [filters])
  const [range, setRange] = useState<{ identity: string; first: number; last: number } | null>(null)
  const first = range?.identity === identity ? range.first : 0
  const last = range?.identity === identity ? range.last : -1
  const pages = useMemo(() => pagesForRows(first, last), [first, last])
  const list = useAlbumPages(filters, pages)
  const onRangeChange = useCallback((from: number, to: number) => setRange({ identity, first: from, last: to }), [identity])

  const shownError = useRef<Error | null>(null)
  useEffect(() => {
    if (list.error && list.error !== shownError.current) toast(list.error.message, 'error')
    shownError.current = list.error
  }, [list.error, toast])

  const renderTile = (index: number, focus: TileFocus) => {
    const album = list.rowAt(index)
    return album ? (
      <AlbumTile key={`${album.library_id}:${album.id}`} album={album} focus={focus} />
    ) : (
      <div className="music-album-tile music-album-pending" role="button" aria-disabled="true" aria-label="Loading" tabIndex={focus.tabIndex} />
    )
  }

  return (
    <div className="music-listing">
      <p className="music-count" data-testid="music-album-count">
        {list.total === null ? '' : formatCount(list.total, 'album', 'albums')}
      </p>
      <VirtualGrid
        count={list.total ?? 0}
        tileSize={TILE_SIZE}
        gap={GAP}
        renderTile={renderTile}
        onRangeChange={onRangeChange}
        resetKey={identity}
        label="Albums"
      />
      {list.total === 0 && !list.loading && empty}
    </div>
  )
}
