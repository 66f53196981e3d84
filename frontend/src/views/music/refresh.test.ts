import { describe, expect, it } from 'vitest'
import { programEvent } from '../../testing/events'
import { musicChangedBy, type MusicEvent } from './refresh'

const ended = (task_type: string, library_id: string | null = 'lib-a') =>
  programEvent('task_completed', { directory_id: 1, library_id, status: 'completed', task_id: 3, task_type })

describe('the music views follow', () => {
  it.each<[string, MusicEvent, string | null, boolean]>([
    ['a change of the library shown', programEvent('music_updated', { library_id: 'lib-a' }), 'lib-a', true],
    ['a change while no answer named the library', programEvent('music_updated', { library_id: 'lib-b' }), null, true],
    ['not a change of another library', programEvent('music_updated', { library_id: 'lib-b' }), 'lib-a', false],
    ['a finished directory scan', ended('scan_directory'), 'lib-a', true],
    ['a finished scan that names no library', ended('scan_directory', null), 'lib-a', true],
    ['not a scan of another library', ended('scan_directory', 'lib-b'), 'lib-a', false],
    ['not another finished task', ended('generate_thumbnail'), 'lib-a', false],
  ])('%s', (_, event, shown, expected) => {
    expect(musicChangedBy(event, shown)).toBe(expected)
  })
})
