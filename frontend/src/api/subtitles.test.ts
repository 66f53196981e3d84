import { afterEach, describe, expect, it, vi } from 'vitest'
import { BROWSER_TARGET, localServerTarget, remoteServerTarget } from './base'
import { configureApi } from './client'
import { parseWhisperEvent, type WhisperEvent } from './events'
import {
  CueBook,
  cueRule,
  cueStyle,
  elapsedText,
  generationOf,
  menuState,
  parseVtt,
  placeCue,
  statusText,
  trackLabel,
  type Cue,
  type MenuInput,
  type MenuState,
  type SubtitleStatus,
} from './subtitles'

const cue = (start: number, end: number, text: string): Cue => ({ start, end, text })

describe('the subtitle file', () => {
  it('reads the cues of the add-on’s file and of other WebVTT writers', () => {
    const cases: [string, Cue[]][] = [
      ['WEBVTT\n\n', []],
      ['', []],
      ['WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nFirst cue\n\n', [cue(0.5, 1.5, 'First cue')]],
      [
        'WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nFirst cue\n\n01:01:05.250 --> 01:01:07.000\nTwo\nlines\n\n',
        [cue(0.5, 1.5, 'First cue'), cue(3665.25, 3667, 'Two\nlines')],
      ],
      // An identifier, settings after the end, CRLF line ends, short times.
      ['WEBVTT\r\n\r\nc1\r\n00:05.000 --> 00:06.000 align:start\r\nHi\r\n', [cue(5, 6, 'Hi')]],
      // A block still being written has no timing line yet; a broken time is passed over.
      ['WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n\nNOTE x\n\n00:0x:01.000 --> 00:00:02.000\nB', [cue(1, 2, 'A')]],
    ]
    for (const [text, cues] of cases) expect(parseVtt(text), JSON.stringify(text)).toEqual(cues)
  })

  it('holds each cue once, whether it came from the file or the stream, in any order', () => {
    // batches as they arrive (the file's, the stream's), the new cues of each, everything held by time
    const cases: [Cue[][], Cue[][], Cue[]][] = [
      [[[cue(0.5, 1.5, 'A'), cue(1.5, 2.5, 'B')], [cue(1.5, 2.5, 'B')], [cue(2.5, 3.5, 'C')]], [[cue(0.5, 1.5, 'A'), cue(1.5, 2.5, 'B')], [], [cue(2.5, 3.5, 'C')]], [cue(0.5, 1.5, 'A'), cue(1.5, 2.5, 'B'), cue(2.5, 3.5, 'C')]],
      // The stream overtook the file: its cue comes first, the file's copy is not added again.
      [[[cue(2.5, 3.5, 'C')], [cue(0.5, 1.5, 'A'), cue(2.5, 3.5, 'C')]], [[cue(2.5, 3.5, 'C')], [cue(0.5, 1.5, 'A')]], [cue(0.5, 1.5, 'A'), cue(2.5, 3.5, 'C')]],
      // Same times, other text; same text, other times: both distinct.
      [[[cue(1, 2, 'A'), cue(1, 2, 'B'), cue(1, 3, 'A'), cue(1, 2, 'A')]], [[cue(1, 2, 'A'), cue(1, 2, 'B'), cue(1, 3, 'A')]], [cue(1, 2, 'A'), cue(1, 2, 'B'), cue(1, 3, 'A')]],
    ]
    for (const [batches, added, held] of cases) {
      const book = new CueBook()
      expect(batches.map((batch) => book.add(batch))).toEqual(added)
      expect(book.cues()).toEqual(held)
    }
  })

  it('places cues on a stream that began part-way into the video', () => {
    const cases: [Cue, number, Cue | null][] = [
      [cue(12, 14, 'A'), 0, cue(12, 14, 'A')],
      [cue(12, 14, 'A'), 10, cue(2, 4, 'A')],
      [cue(12, 14, 'A'), 12.5, cue(0, 1.5, 'A')],
      [cue(12, 14, 'A'), 14, null],
      [cue(12, 14, 'A'), 30, null],
    ]
    for (const [given, offset, placed] of cases) expect(placeCue(given, offset)).toEqual(placed)
  })
})

describe('the generation stream’s messages', () => {
  it('reads both spellings of every message, with the fields at the top level', () => {
    const cases: [unknown, WhisperEvent | null][] = [
      [{ type: 'started', stream_id: 's' }, { type: 'started' }],
      [{ type: 'cue', stream_id: 's', start: 0.5, end: 1.5, text: 'Hi' }, { type: 'cue', start: 0.5, end: 1.5, text: 'Hi' }],
      [{ type: 'subtitle_cue', start: 0.5, end: 1.5, text: 'Hi' }, { type: 'cue', start: 0.5, end: 1.5, text: 'Hi' }],
      [{ type: 'progress', chunk: 0, progress: 33.3, processed_time: 30, total_time: 90 }, { type: 'progress', progress: 33.3 }],
      [{ type: 'subtitle_progress', progress: 50 }, { type: 'progress', progress: 50 }],
      [
        { type: 'completed', cached: true, cue_path: '/v/clip.ja.vtt', cue_format: 'vtt' },
        { type: 'completed', cached: true, cue_path: '/v/clip.ja.vtt', language: null },
      ],
      [{ type: 'subtitle_completed' }, { type: 'completed', cached: null, cue_path: null, language: null }],
      [{ type: 'completed', language: 'ja' }, { type: 'completed', cached: null, cue_path: null, language: 'ja' }],
      [{ type: 'error', error: 'ffmpeg failed' }, { type: 'error', error: 'ffmpeg failed' }],
      [{ type: 'subtitle_error', error: 'no audio' }, { type: 'error', error: 'no audio' }],
      [{ type: 'error' }, { type: 'error', error: 'Unknown error' }],
      [{ type: 'stopped' }, { type: 'stopped' }],
      // Not the add-on's, or fields that do not read.
      [{ type: 'keepalive' }, null],
      [{ type: 'cue', start: '1', end: 2, text: 'x' }, null],
      [{ type: 'cue', start: 1, end: 2 }, null],
      [{ type: 'progress' }, null],
      [{ data: { type: 'cue' } }, null],
      [[1, 2], null],
    ]
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    for (const [message, event] of cases) expect(parseWhisperEvent(JSON.stringify(message)), JSON.stringify(message)).toEqual(event)
    expect(parseWhisperEvent('not json')).toBeNull()
    warn.mockRestore()
  })
})

describe('the cue style', () => {
  const section = {
    subtitle_font: 'Trebuchet MS',
    subtitle_font_size: 1.3,
    subtitle_style: 'outline',
    subtitle_color: '#ffffff',
    subtitle_outline_color: '#000000',
    subtitle_bg_opacity: 0.75,
  }

  it('follows the Whisper section: font, size in em, colour, outline, black at the background opacity', () => {
    const cases: [Partial<typeof section>, Partial<ReturnType<typeof cueStyle>>][] = [
      [
        {},
        {
          'font-family': '"Trebuchet MS", sans-serif',
          'font-size': '1.3em',
          color: '#ffffff',
          'text-shadow': '-1px -1px 0 #000000, 1px -1px 0 #000000, -1px 1px 0 #000000, 1px 1px 0 #000000',
          'background-color': 'rgba(0, 0, 0, 0.75)',
        },
      ],
      [{ subtitle_style: 'outline', subtitle_outline_color: '#ff0000' }, { 'text-shadow': '-1px -1px 0 #ff0000, 1px -1px 0 #ff0000, -1px 1px 0 #ff0000, 1px 1px 0 #ff0000' }],
      [{ subtitle_style: 'shadow' }, { 'text-shadow': '2px 2px 3px #000000' }],
      [{ subtitle_style: 'plain' }, { 'text-shadow': 'none' }],
      [{ subtitle_font: 'Noto "Sans"', subtitle_font_size: 2 }, { 'font-family': '"Noto Sans", sans-serif', 'font-size': '2em' }],
      [{ subtitle_bg_opacity: 0 }, { 'background-color': 'rgba(0, 0, 0, 0)' }],
      [{ subtitle_bg_opacity: 3 }, { 'background-color': 'rgba(0, 0, 0, 1)' }],
      [{ subtitle_color: '#ffff00' }, { color: '#ffff00' }],
    ]
    for (const [change, expected] of cases) expect(cueStyle({ ...section, ...change })).toMatchObject(expected)
  })

  it('writes one ::cue rule, leaving out a value that would end it', () => {
    expect(cueRule('video', cueStyle({ ...section, subtitle_style: 'plain' }))).toBe(
      'video::cue { font-family: "Trebuchet MS", sans-serif; font-size: 1.3em; color: #ffffff; text-shadow: none; background-color: rgba(0, 0, 0, 0.75); }',
    )
    expect(cueRule('video', cueStyle({ ...section, subtitle_color: 'red; } body { display: none' }))).not.toContain('body')
  })
})

describe('the Subtitles menu', () => {
  const running = { installed: true, running: true }
  const base: MenuInput = { inLibrary: true, addon: running, tracks: [], selected: null, generating: false }
  const ja = { streamId: 's1', language: 'ja', task: 'translate' }
  const en = { streamId: 's2', language: 'en', task: 'transcribe' }

  it('offers what the add-on’s state and this player’s tracks allow', () => {
    const cases: [string, Partial<MenuInput>, MenuState][] = [
      ['not read yet', { addon: undefined }, { kind: 'loading' }],
      ['not installed', { addon: { installed: false, running: false } }, { kind: 'not-installed' }],
      ['stopped', { addon: { installed: true, running: false } }, { kind: 'stopped' }],
      ['direct file', { inLibrary: false }, { kind: 'direct-file' }],
      ['direct file, add-on running', { inLibrary: false, addon: running }, { kind: 'direct-file' }],
      ['ready, no track', {}, { kind: 'ready', tracks: [], offSelected: true, canGenerate: true, canStop: false }],
      [
        'generating',
        { tracks: [ja], selected: 's1', generating: true },
        { kind: 'ready', tracks: [{ streamId: 's1', label: 'Whisper · ja → English', selected: true }], offSelected: false, canGenerate: false, canStop: true },
      ],
      [
        'ready, two tracks, off chosen',
        { tracks: [ja, en], selected: null },
        {
          kind: 'ready',
          tracks: [
            { streamId: 's1', label: 'Whisper · ja → English', selected: false },
            { streamId: 's2', label: 'Whisper · en', selected: false },
          ],
          offSelected: true,
          canGenerate: true,
          canStop: false,
        },
      ],
      [
        'tracks kept after the add-on stopped',
        { tracks: [en], selected: 's2', addon: { installed: true, running: false } },
        { kind: 'ready', tracks: [{ streamId: 's2', label: 'Whisper · en', selected: true }], offSelected: false, canGenerate: false, canStop: false },
      ],
    ]
    for (const [name, change, state] of cases) expect(menuState({ ...base, ...change }), name).toEqual(state)
  })

  it('names tracks and shows the figure beside the button', () => {
    expect(trackLabel({ language: 'ja', task: 'translate' })).toBe('Whisper · ja → English')
    expect(trackLabel({ language: 'en', task: 'transcribe' })).toBe('Whisper · en')
    expect(trackLabel({ language: null, task: 'transcribe' })).toBe('Whisper · detect')
    const figures: [SubtitleStatus, string | null][] = [
      [{ kind: 'idle' }, null],
      [{ kind: 'generating', progress: 34.4 }, 'Subtitles 34%'],
      [{ kind: 'generating', progress: null }, 'Subtitles…'],
      [{ kind: 'ready', cached: false }, 'Subtitles ready'],
      [{ kind: 'ready', cached: true }, 'Subtitles ready (cached)'],
      [{ kind: 'stopped' }, null],
    ]
    for (const [status, text] of figures) expect(statusText(status)).toBe(text)
    expect([0, 9.9, 65, 600].map(elapsedText)).toEqual(['0:00', '0:09', '1:05', '10:00'])
  })
})

describe('the generate answer', () => {
  afterEach(() => configureApi(BROWSER_TARGET))

  it('makes the subtitle file’s URL absolute where media URLs are, and reads both through the API base', () => {
    const id = '0f8fad5b-d9cb-469f-a165-70867728950e'
    const answer = {
      stream_id: id,
      vtt_url: `/api/settings/whisper/vtt/${id}/subtitles.vtt`,
      events_url: `/api/settings/whisper/events/${id}`,
      cached: true,
      completed: true,
      cue_format: 'vtt',
    }
    const cases: [typeof BROWSER_TARGET, string][] = [
      [BROWSER_TARGET, `/api/settings/whisper/vtt/${id}/subtitles.vtt`],
      [localServerTarget(8790), `http://127.0.0.1:8790/api/settings/whisper/vtt/${id}/subtitles.vtt`],
      [remoteServerTarget(8790), `http://127.0.0.1:8790/remote/api/settings/whisper/vtt/${id}/subtitles.vtt`],
    ]
    for (const [target, vttUrl] of cases) {
      configureApi(target)
      expect(generationOf(answer)).toEqual({
        streamId: id,
        vttUrl,
        vttPath: `/settings/whisper/vtt/${id}/subtitles.vtt`,
        eventsPath: `/settings/whisper/events/${id}`,
        cached: true,
        completed: true,
      })
    }
    expect(generationOf({ ...answer, cached: undefined, completed: undefined })).toMatchObject({ cached: false, completed: false })
  })
})
