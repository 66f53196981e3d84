// Every track of the listing in one scrolling list of fixed-height rows. Only the rows near the viewport are in the
// DOM, and only the pages of 200 that hold them are asked for, so row 50,000 costs a page or two, not the library
// before it. The count comes from whichever page answered. A new list (other filters) starts at the top; a refresh of
// the same list keeps the place.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { useTrackPages, type MusicFilters } from '../../api/music'
import { visibleRows } from '../../components/grid/layout'
import { useToast } from '../../components/Toasts'
import { formatCount } from '../../format'
import { pagesForRows } from './paging'
import { usePlayer } from './player/context'
import { PendingRow, TrackRow } from './TrackRow'

export const TRACK_ROW_HEIGHT = 40
// Rows kept beyond each edge of the viewport.
const OVERSCAN = 10

interface Viewport {
  // How far the rows' box is scrolled: the scroller's scroll less the column heads above the rows.
  scrollTop: number
  height: number
}

interface TrackListProps {
  filters: MusicFilters
  // Shown when the listing is empty.
  empty: ReactNode
}

export function TrackList({ filters, empty }: TrackListProps) {
  const toast = useToast()
  const player = usePlayer()
  const identity = useMemo(() => JSON.stringify(filters), [filters])
  const scroller = useRef<HTMLDivElement>(null)
  const body = useRef<HTMLDivElement>(null)
  const frame = useRef<number | null>(null)
  const [viewport, setViewport] = useState<Viewport>({ scrollTop: 0, height: 0 })

  const measure = useCallback(() => {
    const element = scroller.current
    if (!element) return
    // A box not laid out (a test's document) is taken as one window high.
    const next = {
      scrollTop: Math.max(0, element.scrollTop - (body.current?.offsetTop ?? 0)),
      height: element.clientHeight || window.innerHeight,
    }
    setViewport((previous) => (previous.scrollTop === next.scrollTop && previous.height === next.height ? previous : next))
  }, [])

  useLayoutEffect(() => {
    measure()
    const element = scroller.current
    if (!element || typeof ResizeObserver === 'undefined') return
    const observer = new ResizeObserver(measure)
    observer.observe(element)
    return () => observer.disconnect()
  }, [measure])
  useEffect(() => () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current)
  }, [])
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0
    measure()
  }, [identity, measure])

  const onScroll = () => {
    if (frame.current !== null) return
    frame.current = requestAnimationFrame(() => {
      frame.current = null
      measure()
    })
  }

  // The rows in view decide the pages; until the count is known that is the first page.
  const [total, setTotal] = useState<{ identity: string; total: number } | null>(null)
  const knownTotal = total?.identity === identity ? total.total : null
  const rows =
    knownTotal === null ? null : visibleRows(viewport.scrollTop, viewport.height, TRACK_ROW_HEIGHT, knownTotal, OVERSCAN)
  const first = rows?.first ?? 0
  const last = rows?.last ?? -1
  const pages = useMemo(() => pagesForRows(first, last), [first, last])
  const list = useTrackPages(filters, pages)
  if (list.total !== null && knownTotal !== list.total) setTotal({ identity, total: list.total })

  const shownError = useRef<Error | null>(null)
  useEffect(() => {
    if (list.error && list.error !== shownError.current) toast(list.error.message, 'error')
    shownError.current = list.error
  }, [list.error, toast])

  const play = (index: number) => {
    const { rows: run, firstRow } = list.loadedRunFrom(index)
    if (index - firstRow >= run.length) return
    player.playFrom({ kind: 'tracks', filters, total: list.total ?? run.length, offset: firstRow }, run, index - firstRow)
  }

  const rowElements = []
  if (rows)
    for (let index = rows.first; index <= rows.last; index++) {
      const track = list.rowAt(index)
      const style = { transform: `translateY(${index * TRACK_ROW_HEIGHT}px)`, height: TRACK_ROW_HEIGHT }
      rowElements.push(
        track ? (
          <TrackRow key={`${track.library_id}:${track.id}`} track={track} position={index + 2} style={style} onPlay={() => play(index)} />
        ) : (
          <PendingRow key={`pending:${index}`} position={index + 2} style={style} />
        ),
      )
    }

  return (
    <div className="music-listing">
      <p className="music-count" data-testid="music-track-count">
        {list.total === null ? '' : formatCount(list.total, 'track', 'tracks')}
      </p>
      <div className="music-track-table" role="table" aria-label="Tracks" aria-rowcount={(knownTotal ?? 0) + 1}>
        {/* The column heads scroll with the rows' box (sticking to its top), so both have the same width. */}
        <div className="music-track-scroller" ref={scroller} onScroll={onScroll} data-testid="music-track-scroller">
          <div className="music-track-row music-track-head" role="row" aria-rowindex={1}>
            <span role="columnheader" className="music-track-number">
              #
            </span>
            <span role="columnheader">Title</span>
            <span role="columnheader">Artist</span>
            <span role="columnheader">Album</span>
            <span role="columnheader" className="music-track-year">
              Year
            </span>
            <span role="columnheader" className="music-track-duration">
              Time
            </span>
            <span role="columnheader" className="music-track-heart">
              <span className="music-sr-only">Favourite</span>
            </span>
            <span role="columnheader" className="music-track-menu">
              <span className="music-sr-only">Actions</span>
            </span>
          </div>
          <div ref={body} className="music-track-body" role="rowgroup" style={{ height: (knownTotal ?? 0) * TRACK_ROW_HEIGHT }}>
            {rowElements}
          </div>
        </div>
      </div>
      {list.total === 0 && !list.loading && empty}
    </div>
  )
}
