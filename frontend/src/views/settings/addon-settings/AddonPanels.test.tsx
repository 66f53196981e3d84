import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { AddonInfo, AddonStatus } from '../../../api/addons'
import {
  AUTO_TAGGER_DEFAULTS,
  CAST_DEFAULTS,
  changedMembers,
  overDefaults,
  panelBadge,
  SVP_DEFAULTS,
  SVP_SYNTAX_WARNING,
  svpStringWarning,
  taggerLive,
  WHISPER_DEFAULTS,
  type SvpSettings,
} from '../../../api/addonSettings'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

describe('the body of a save', () => {
  const stored: SvpSettings = { ...SVP_DEFAULTS, custom_super: 'kept', target_fps: 60 }
  it.each<[string, Partial<SvpSettings>, Partial<SvpSettings>]>([
    ['nothing edited', {}, {}],
    ['an edit back to the stored value', { target_fps: 60, preset: 'balanced' }, {}],
    ['only the changed members', { target_fps: 200, preset: 'balanced', use_nvof: false }, { target_fps: 200, use_nvof: false }],
    ['an emptied custom string as ""', { custom_super: '' }, { custom_super: '' }],
    ['an empty string where none is stored', { custom_analyse: '' }, { custom_analyse: '' }],
    ['Clear as null', { custom_super: null }, { custom_super: null }],
    ['Clear of a string never stored: nothing', { custom_smooth: null }, {}],
    ['an emptied bit rate never stored: nothing', { target_bitrate: null }, {}],
  ])('%s', (_, form, body) => {
    expect(changedMembers(stored, form)).toEqual(body)
  })

  it('compares whole values, so a stored value of another kind counts as changed', () => {
    expect(changedMembers({ ...WHISPER_DEFAULTS, model_size: 3 as unknown as string }, { model_size: 'medium' })).toEqual({ model_size: 'medium' })
  })

  it('lays a section over its defaults, and shows the defaults for one stored as something else', () => {
    expect(overDefaults({ enabled: false }, CAST_DEFAULTS)).toEqual({ ...CAST_DEFAULTS, enabled: false })
    expect(overDefaults(false, CAST_DEFAULTS)).toEqual(CAST_DEFAULTS)
    expect(overDefaults([1], AUTO_TAGGER_DEFAULTS)).toEqual(AUTO_TAGGER_DEFAULTS)
  })
})

describe('a panel badge', () => {
  it.each([
    [{ installed: false, running: false }, 'Not installed', 'idle', null],
    [{ installed: true, running: false }, 'Installed', 'idle', null],
    [{ installed: true, running: true }, 'Running', 'good', null],
    [{ installed: true, running: false, error: "Addon 'auto-tagger' failed to become healthy within 30s" }, 'Error', 'bad', "Addon 'auto-tagger' failed to become healthy within 30s"],
  ])('of %j reads %s', (live, text, tone, error) => {
    expect(panelBadge(live)).toEqual({ text, tone, error })
  })

  it.each<[AddonStatus | undefined, boolean, { installed: boolean; running: boolean; error: string | null }]>([
    [undefined, false, { installed: false, running: false, error: null }],
    ['not_installed', false, { installed: false, running: false, error: null }],
    ['installed', true, { installed: true, running: false, error: null }],
    ['repairing', true, { installed: true, running: false, error: null }],
    ['running', true, { installed: true, running: true, error: null }],
    [{ error: 'exited with status 1' }, true, { installed: true, running: false, error: 'exited with status 1' }],
  ])("of the tagger's %j (installed %s)", (status, installed, live) => {
    expect(taggerLive(status, installed)).toEqual(live)
  })
})

describe('the custom parameter string warning', () => {
  it.each([
    [null, false],
    ['', false],
    ['{gpu:1,pel:2,scale:{up:0,down:2}}', false],
    ['{rate:{num:60,den:1,abs:true},algo:23,mask:{area:100},scene:{}}', false],
    ['refine:[{thsad:200},{thsad:-100}] x.y_z', false],
    ['{gpu:1};import os', true],
    ['{gpu:"1"}', true],
    ['{gpu:1}\n', true],
  ])('of %j: %s', (text, warned) => {
    const warning = svpStringWarning(text)
    expect(warning !== null).toBe(warned)
    if (warning !== null) expect(warning.startsWith(SVP_SYNTAX_WARNING)).toBe(true)
  })

  it('names the characters the add-on refuses', () => {
    expect(svpStringWarning('{gpu:1};"x"')).toBe(`${SVP_SYNTAX_WARNING} Not allowed: ; "`)
  })
})

function tagger(status: AddonStatus): { addon: AddonInfo; status: AddonStatus } {
  return {
    addon: {
      id: 'auto-tagger',
      name: 'Auto Tagger',
      description: 'Tags',
      runtime: 'sidecar',
      installation: 'python_venv',
      port: 18001,
      requires_start: true,
      status,
      installed: status !== 'not_installed',
    },
    status,
  }
}

const PRESETS = {
  balanced: { name: 'Balanced', description: 'Good quality/performance balance' },
  fast: { name: 'Fast', description: 'Low quality, minimal GPU usage' },
}

// The program's routes as far as the panels need them, each section kept and merged as the program does, with the
// thresholds and the frame rate clamped.
function serveSections(taggerStatus: AddonStatus = 'installed') {
  const sections = {
    tagger: { ...AUTO_TAGGER_DEFAULTS } as Record<string, unknown>,
    svp: Object.fromEntries(Object.entries(SVP_DEFAULTS).filter(([key]) => key !== 'presets' && key !== 'status')) as Record<string, unknown>,
    whisper: Object.fromEntries(Object.entries(WHISPER_DEFAULTS).filter(([key]) => key !== 'status')) as Record<string, unknown>,
    cast: { enabled: true } as Record<string, unknown>,
    age: { enabled: false },
  }
  const clamp = (value: unknown, min: number, max: number) => (typeof value === 'number' ? Math.min(max, Math.max(min, value)) : value)
  let state = { tagger: taggerStatus, castInstalled: false }
  fakeServer().answer({
    'GET /api/settings/models': () => ({ models: [] }),
    'GET /api/addons/wd14-sidecar': () => ({ ...tagger('installed'), addon: { ...tagger('installed').addon, id: 'wd14-sidecar' } }),
    'GET /api/addons/auto-tagger': () => tagger(state.tagger),
    'GET /api/settings/auto-tagger': () => sections.tagger,
    'POST /api/settings/auto-tagger': (request) => {
      const body = request.body as Record<string, unknown>
      sections.tagger = {
        ...sections.tagger,
        ...body,
        ...('general_threshold' in body ? { general_threshold: clamp(body.general_threshold, 0, 1) } : {}),
        ...('character_threshold' in body ? { character_threshold: clamp(body.character_threshold, 0, 1) } : {}),
      }
      return sections.tagger
    },
    'GET /api/settings/age-detection/status': () => ({ dependencies: {}, enabled: sections.age.enabled, installed: false, installing: false, running: false }),
    'POST /api/settings/age-detection/toggle': (request) => {
      sections.age = { enabled: (request.body as { enabled: boolean }).enabled }
      return { enabled: sections.age.enabled, success: true }
    },
    'GET /api/settings/cast': () => ({
      ...sections.cast,
      installed: state.castInstalled,
      installing: false,
      running: false,
      status: { installed: state.castInstalled, running: false },
    }),
    'POST /api/settings/cast': (request) => (sections.cast = { ...sections.cast, ...(request.body as object) }),
    'GET /api/settings/whisper': () => ({ ...sections.whisper, status: { faster_whisper_installed: false, installed: false, running: false } }),
    'POST /api/settings/whisper': (request) => {
      const body = request.body as Record<string, unknown>
      sections.whisper = { ...sections.whisper, ...body, ...('temperature' in body ? { temperature: clamp(body.temperature, 0, 1) } : {}) }
      return sections.whisper
    },
    'GET /api/settings/svp': () => ({ ...sections.svp, presets: PRESETS, status: { installed: true, ready: false, running: false } }),
    'POST /api/settings/svp': (request) => {
      const body = request.body as Record<string, unknown>
      sections.svp = { ...sections.svp, ...body, ...('target_fps' in body ? { target_fps: clamp(body.target_fps, 15, 144) } : {}) }
      return sections.svp
    },
  })
  return {
    sections,
    setState: (next: Partial<typeof state>) => (state = { ...state, ...next }),
  }
}

const posted = (path: string) =>
  fakeServer()
    .requestsTo('POST', path)
    .map((request) => request.body)

const panel = async (testId: string) => within(await screen.findByTestId(testId))

function type(input: HTMLElement, value: string) {
  fireEvent.change(input, { target: { value } })
}

describe('Settings › Add-on settings', () => {
  it('shows the five panels in catalogue order, the Auto Tagger beside Models, each with its badge and the way to Add-ons', async () => {
    serveSections('running')
    const { router } = renderPage('/settings/addon-settings')
    const order = ['models-panel', 'auto-tagger-panel', 'age-detector-panel', 'whisper-panel', 'cast-panel', 'svp-panel', 'tag-files-panel']
    await screen.findByTestId('svp-status')
    const section = screen.getByTestId('addon-settings-section')
    expect([...section.children].map((child) => child.getAttribute('data-testid'))).toEqual(order)
    const badges = async (testId: string) => (await panel(testId)).findByTestId('addon-panel-badge')
    await waitFor(async () => expect((await badges('auto-tagger-panel')).textContent).toBe('Running'))
    expect((await badges('age-detector-panel')).textContent).toBe('Not installed')
    expect((await badges('svp-panel')).textContent).toBe('Installed')
    expect(screen.getByTestId('svp-status').textContent).toBe('Installed · Not running · Not ready')
    expect(screen.getByTestId('whisper-status').textContent).toBe('Not installed · Not running · faster-whisper not installed')
    fireEvent.click((await panel('cast-panel')).getByTestId('addon-panel-manage'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings/addons'))
  })

  it('saves only the changed thresholds and shows what the program stored', async () => {
    serveSections()
    renderPage('/settings/addon-settings')
    const tagger = await panel('auto-tagger-panel')
    const general = await tagger.findByTestId('auto-tagger-general_threshold')
    expect((general as HTMLInputElement).value).toBe('0.35')
    const save = tagger.getByTestId('auto-tagger-save') as HTMLButtonElement
    expect(save.disabled).toBe(true)
    expect(save.textContent).toBe('Save')
    type(general, '1.5')
    fireEvent.blur(general)
    fireEvent.change(tagger.getByTestId('auto-tagger-device'), { target: { value: 'cpu' } })
    fireEvent.change(tagger.getByTestId('auto-tagger-device'), { target: { value: 'auto' } })
    const svpReads = fakeServer().requestsTo('GET', '/api/settings/svp').length
    fireEvent.click(save)
    await waitFor(() => expect((general as HTMLInputElement).value).toBe('1.00'))
    expect(posted('/api/settings/auto-tagger')).toEqual([{ general_threshold: 1.5 }])
    // Every panel's state is read again after a save.
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/settings/svp').length).toBeGreaterThan(svpReads))
    expect((tagger.getByTestId('auto-tagger-general_threshold-slider') as HTMLInputElement).value).toBe('1')
    expect(save.disabled).toBe(true)
  })

  it('restarts a running tagger: Save and restart, Restarting… until the answer, and an Error badge with the text when it fails', async () => {
    const server = serveSections('running')
    let answer: (response: Response) => void = () => {}
    fakeServer().answer({ 'POST /api/settings/auto-tagger': () => new Promise<Response>((resolve) => (answer = resolve)) })
    renderPage('/settings/addon-settings')
    const tagger = await panel('auto-tagger-panel')
    const save = await tagger.findByTestId('auto-tagger-save')
    await waitFor(() => expect(save.textContent).toBe('Save and restart the tagger'))
    fireEvent.change(tagger.getByTestId('auto-tagger-model'), { target: { value: 'eva02-large-v3' } })
    fireEvent.click(save)
    await waitFor(() => expect(save.textContent).toBe('Restarting…'))
    const failure = "Addon 'auto-tagger' failed to become healthy within 30s"
    server.setState({ tagger: { error: failure } })
    answer(jsonAnswer(500, { detail: failure }))
    await waitFor(() => expect(screen.getByTestId('toast-region-error').textContent).toBe(failure))
    await waitFor(() => expect(tagger.getByTestId('addon-panel-badge').textContent).toBe('Error'))
    expect(tagger.getByTestId('addon-panel-error').textContent).toBe(failure)
    expect(save.textContent).toBe('Save')
    expect(posted('/api/settings/auto-tagger')).toEqual([{ model: 'eva02-large-v3' }])
  })

  it('sends SVP custom strings as typed, empty as "" and Clear as null, warns at once, and shows the stored frame rate', async () => {
    const server = serveSections()
    server.sections.svp.custom_smooth = '{algo:13}'
    renderPage('/settings/addon-settings')
    const svp = await panel('svp-panel')
    const advanced = await svp.findByTestId('svp-advanced')
    expect((advanced as HTMLDetailsElement).open).toBe(false)
    expect(svp.getByTestId('svp-preset-description').textContent).toBe('Good quality/performance balance')
    fireEvent.change(svp.getByTestId('svp-preset'), { target: { value: 'fast' } })
    expect(svp.getByTestId('svp-preset-description').textContent).toBe('Low quality, minimal GPU usage')

    type(svp.getByTestId('svp-custom_super'), '{gpu:1};rm')
    expect(svp.getByTestId('svp-custom_super-warning').textContent).toBe(`${SVP_SYNTAX_WARNING} Not allowed: ;`)
    type(svp.getByTestId('svp-custom_super'), '')
    expect(svp.queryByTestId('svp-custom_super-warning')).toBeNull()
    fireEvent.click(svp.getByTestId('svp-custom_smooth-clear'))
    expect((svp.getByTestId('svp-custom_smooth') as HTMLInputElement).value).toBe('')
    expect((svp.getByTestId('svp-custom_analyse-clear') as HTMLButtonElement).disabled).toBe(true)
    const fps = svp.getByTestId('svp-target_fps') as HTMLInputElement
    type(fps, '200')
    fireEvent.blur(fps)
    fireEvent.click(svp.getByTestId('svp-save'))
    await waitFor(() => expect(fps.value).toBe('144'))
    expect(posted('/api/settings/svp')).toEqual([{ preset: 'fast', custom_super: '', custom_smooth: null, target_fps: 200 }])
    // The live members stay while the section is read again.
    expect(svp.getByTestId('svp-status').textContent).toBe('Installed · Not running · Not ready')
  })

  it('shows a refusal in a toast, the program words of a plain-text one included, and keeps what was typed', async () => {
    serveSections()
    fakeServer().answer({
      'POST /api/settings/svp': () => jsonAnswer(400, { detail: 'Invalid shader 3. Must be one of: 1, 2, 11, 13, 21, 23' }),
      'POST /api/settings/whisper': () =>
        new Response('Failed to parse the request body as JSON: expected value at line 1 column 1', { status: 400, headers: { 'Content-Type': 'text/plain' } }),
    })
    renderPage('/settings/addon-settings')
    const svp = await panel('svp-panel')
    const fps = await svp.findByTestId('svp-target_fps')
    type(fps, '100')
    fireEvent.click(svp.getByTestId('svp-save'))
    await waitFor(() => expect(screen.getByTestId('toast-region-error').textContent).toBe('Invalid shader 3. Must be one of: 1, 2, 11, 13, 21, 23'))
    expect((fps as HTMLInputElement).value).toBe('100')
    const whisper = await panel('whisper-panel')
    fireEvent.click(whisper.getByTestId('whisper-vad_filter'))
    fireEvent.click(whisper.getByTestId('whisper-save'))
    await waitFor(() =>
      expect(screen.getByTestId('toast-region-error').textContent).toContain('Failed to parse the request body as JSON: expected value at line 1 column 1'),
    )
  })

  it('saves Whisper with the answered temperature, an empty language meaning detection, and a preview of the style', async () => {
    serveSections()
    renderPage('/settings/addon-settings')
    const whisper = await panel('whisper-panel')
    const language = (await whisper.findByTestId('whisper-language')) as HTMLInputElement
    expect(language.value).toBe('ja')
    type(language, '')
    expect(whisper.getByTestId('whisper-language-detect').textContent).toBe('Detect automatically')
    type(whisper.getByTestId('whisper-temperature'), '1.5')
    fireEvent.change(whisper.getByTestId('whisper-task'), { target: { value: 'transcribe' } })
    type(whisper.getByTestId('whisper-subtitle_color'), '#ffcc00')
    const cue = whisper.getByTestId('subtitle-preview-cue')
    expect(cue.style.color).toBe('rgb(255, 204, 0)')
    expect(cue.style.backgroundColor).toBe('rgba(0, 0, 0, 0.75)')
    expect(cue.style.fontFamily).toContain('Trebuchet MS')
    fireEvent.click(whisper.getByTestId('whisper-save'))
    await waitFor(() => expect((whisper.getByTestId('whisper-temperature') as HTMLInputElement).value).toBe('1'))
    expect(posted('/api/settings/whisper')).toEqual([{ language: '', temperature: 1.5, task: 'transcribe', subtitle_color: '#ffcc00' }])
  })

  it('switches age detection and casting as the program answers', async () => {
    serveSections()
    renderPage('/settings/addon-settings')
    const age = (await (await panel('age-detector-panel')).findByTestId('age-detection-enabled')) as HTMLInputElement
    expect(age.checked).toBe(false)
    fireEvent.click(age)
    await waitFor(() => expect(posted('/api/settings/age-detection/toggle')).toEqual([{ enabled: true }]))
    await waitFor(() => expect(age.checked).toBe(true))
    const cast = (await (await panel('cast-panel')).findByTestId('cast-enabled')) as HTMLInputElement
    expect(cast.checked).toBe(true)
    fireEvent.click(cast)
    await waitFor(() => expect(posted('/api/settings/cast')).toEqual([{ enabled: false }]))
    await waitFor(() => expect(cast.checked).toBe(false))
  })

  it('installs cast: Installing… with the time it takes, then Installed; a refusal shows its text with Try again', async () => {
    const server = serveSections()
    let finish: (response: unknown) => void = () => {}
    fakeServer().answer({ 'POST /api/settings/cast/install': () => new Promise((resolve) => (finish = resolve)) })
    renderPage('/settings/addon-settings')
    const cast = await panel('cast-panel')
    fireEvent.click(await cast.findByTestId('settings-install-button'))
    expect((await cast.findByTestId('addon-running-text')).textContent).toBe('Installing…')
    expect(cast.getByTestId('addon-elapsed').textContent).toBe('0:00')
    const refusal = 'Failed to install cast addon: pip install failed: ERROR: No matching distribution found for pychromecast'
    finish(jsonAnswer(500, { detail: refusal }))
    expect((await cast.findByTestId('settings-install-error')).textContent).toBe(refusal)
    expect(cast.getByTestId('settings-install-button').textContent).toBe('Try again')
    expect(cast.getByTestId('addon-panel-badge').textContent).toBe('Not installed')

    fakeServer().answer({
      'POST /api/settings/cast/install': () => {
        server.setState({ castInstalled: true })
        return { addon_id: 'cast', message: 'Cast addon installed successfully', status: 'installed' }
      },
    })
    fireEvent.click(cast.getByTestId('settings-install-button'))
    await waitFor(() => expect(cast.getByTestId('addon-panel-badge').textContent).toBe('Installed'))
    expect(cast.queryByTestId('settings-install')).toBeNull()
    await screen.findByText('Cast addon installed successfully')
  })

  it('marks the tagger models that are not downloaded yet', async () => {
    serveSections()
    const record = (name: string, display_name: string, on_disk: boolean) => ({
      name,
      display_name,
      description: '',
      status: on_disk ? 'downloaded' : 'not_downloaded',
      progress: on_disk ? 100 : 0,
      on_disk,
      model_dir: `/data/models/tagger/${name}`,
      files: ['model.onnx'],
      error: null,
    })
    fakeServer().answer({
      'GET /api/settings/models': () => ({
        models: [record('vit-v3', 'WD ViT v3', true), record('eva02-large-v3', 'WD EVA02 Large v3', false), record('swinv2-v3', 'WD SwinV2 v3', false)],
      }),
    })
    renderPage('/settings/addon-settings')
    const tagger = await panel('auto-tagger-panel')
    await waitFor(() =>
      expect([...(tagger.getByTestId('auto-tagger-model') as HTMLSelectElement).options].map((option) => option.textContent)).toEqual([
        'WD ViT v3',
        'WD EVA02 Large v3 (not downloaded)',
        'WD SwinV2 v3 (not downloaded)',
      ]),
    )
  })
})

describe('Settings › Video', () => {
  it('links the Whisper and SVP panels', async () => {
    serveSections()
    fakeServer().answer({
      'GET /api/settings/video-playback': () => ({
        auto_advance_delay: 5,
        auto_advance_enabled: false,
        desktop_player_mode: 'react',
        native_video_diagnostics: false,
        native_video_force_copy: false,
      }),
    })
    const { router } = renderPage('/settings/video')
    fireEvent.click(await screen.findByTestId('video-svp-link'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings/addon-settings'))
    expect(router.state.location.hash).toBe('#svp')
    await screen.findByTestId('svp-panel')
    fireEvent.click(screen.getByRole('link', { name: 'Video' }))
    fireEvent.click(await screen.findByTestId('video-whisper-link'))
    await waitFor(() => expect(router.state.location.hash).toBe('#whisper-subtitles'))
  })
})
