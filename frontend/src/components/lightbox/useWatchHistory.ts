// The player's side of the watch history: the position to resume a library video at, and the reports of where
// it is. Files opened outside the library have no place in the history: neither is asked for them.
import { useQueryClient } from '@tanstack/react-query'
import { useEffect, useMemo, useState } from 'react'
import { itemKey, type ImageAddress } from '../../api/images'
import { getWatchPosition, saveWatchPosition, watchKeys } from '../../api/watchHistory'
import { PositionReporter, resumePosition } from './watchReport'

// undefined while the program is asked; then the position to start at, or null for the beginning.
export function useResumePoint(watch: ImageAddress | null): number | null | undefined {
  const id = watch?.id
  const directoryId = watch?.directory_id ?? null
  const libraryId = watch?.library_id ?? null
  const key = id === undefined ? null : itemKey({ id, directory_id: directoryId, library_id: libraryId })
  const [answer, setAnswer] = useState<{ key: string; at: number | null } | null>(null)
  useEffect(() => {
    if (id === undefined || key === null) return
    let current = true
    getWatchPosition({ id, directory_id: directoryId, library_id: libraryId }).then(
      (record) => current && setAnswer({ key, at: resumePosition(record) }),
      (error: unknown) => {
        console.warn('Could not read the playback position', error)
        if (current) setAnswer({ key, at: null })
      },
    )
    return () => {
      current = false
    }
  }, [id, directoryId, libraryId, key])
  if (key === null) return null
  return answer?.key === key ? answer.at : undefined
}

// The reporter of a library video's player, or null for a file outside it. Leaving the player or the page sends
// the last position with `keepalive`, and the lists of unfinished videos are asked again once it is saved.
export function usePositionReport(watch: ImageAddress | null): PositionReporter | null {
  const client = useQueryClient()
  const id = watch?.id
  const directoryId = watch?.directory_id ?? null
  const libraryId = watch?.library_id ?? null
  const reporter = useMemo(
    () =>
      id === undefined
        ? null
        : new PositionReporter((clock, keepalive) =>
            saveWatchPosition({ id, directory_id: directoryId, library_id: libraryId }, clock.position, clock.duration, keepalive),
          ),
    [id, directoryId, libraryId],
  )
  useEffect(() => {
    if (!reporter) return
    const onPageHide = () => void reporter.leave()
    window.addEventListener('pagehide', onPageHide)
    return () => {
      window.removeEventListener('pagehide', onPageHide)
      void reporter.leave().finally(() => void client.invalidateQueries({ queryKey: watchKeys.all }))
    }
  }, [reporter, client])
  return reporter
}
