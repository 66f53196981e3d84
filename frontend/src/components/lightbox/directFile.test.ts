import { describe, expect, it } from 'vitest'
import { INVALID_DIRECT_FILE, mediaKindOf, stageText, toDirectFileItem } from './directFile'

const RECORD = {
  id: -4418093,
  filename: 'clip.mkv',
  original_filename: 'clip.mkv',
  file_path: '/home/me/Videos/clip.mkv',
  url: '/api/direct-files/tok123',
  direct_file_token: 'tok123',
  direct_file: true,
  svp: false,
  muted: true,
  video_fps: 23.976,
  video_width: 1920,
  video_height: 1080,
}

describe('direct media file records', () => {
  it('accepts a complete record and marks it as a local direct file', () => {
    expect(toDirectFileItem(RECORD)).toEqual({
      ...RECORD,
      directory_id: null,
      library_id: null,
      is_local_direct_file: true,
    })
  })

  it('takes the file name as original name when it is missing', () => {
    const { original_filename: _, ...withoutOriginal } = RECORD
    expect(toDirectFileItem(withoutOriginal).original_filename).toBe('clip.mkv')
  })

  it.each([
    ['no token', { direct_file_token: undefined }],
    ['an empty token', { direct_file_token: '' }],
    ['direct_file false', { direct_file: false }],
    ['direct_file "true"', { direct_file: 'true' }],
    ['no id', { id: undefined }],
    ['an empty id', { id: '' }],
    ['an empty path', { file_path: '' }],
    ['no file name', { filename: undefined }],
    ['an empty url', { url: '' }],
    ['a numeric url', { url: 5 }],
  ])('refuses a record with %s', (_label, change) => {
    expect(() => toDirectFileItem({ ...RECORD, ...change })).toThrow(INVALID_DIRECT_FILE)
  })

  it.each([null, undefined, 'clip.mkv', 42, []])('refuses %j', (value) => {
    expect(() => toDirectFileItem(value)).toThrow('Invalid direct media file request')
  })

  it.each([
    ['photo.JPG', 'image'],
    ['scan.tiff', 'image'],
    ['song.flac', 'audio'],
    ['voice.Opus', 'audio'],
    ['movie.mkv', 'video'],
    ['clip.mp4', 'video'],
    ['no-extension', 'video'],
  ])('plays %s as %s', (name, kind) => {
    expect(mediaKindOf(name)).toBe(kind)
  })

  it('describes a media element stage for the program', () => {
    const media = { readyState: 4, networkState: 1, currentTime: 1.5, duration: 12.25, paused: false, loop: false, error: null }
    expect(stageText('playing', media)).toBe(
      'playing ready=4 network=1 time=1.500 duration=12.250 paused=false loop=false',
    )
    expect(
      stageText('error', { ...media, readyState: 0, duration: NaN, paused: true, error: { code: 4, message: 'unsupported' } as MediaError }),
    ).toBe('error ready=0 network=1 time=1.500 duration=NaN paused=true loop=false error=4 unsupported')
  })
})
