// Subtitles made while a video plays, in Chromium against the real HTTP server's copy of the page, with a watched
// folder holding one 6 s H.264/AAC clip made here by ffmpeg and the test sidecar installed as the Whisper add-on,
// stopped:
//   - with the add-on stopped, the lightbox's CC menu says so with the link to Settings › Add-ons, and nothing
//     reaches the sidecar;
//   - Start, then CC › Generate subtitles…: the progress figure shows beside CC, the first cue becomes active on the
//     picture, and "Subtitles ready" follows;
//   - Off hides the cues; choosing the track shows them again.
// Screenshots with a cue on screen and with the menu open go to the output folder.
//   node subtitles.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { waitFor } from './program.mjs'
import { testServerScenarios } from './testServer.mjs'

const CLIP = 'clip.mp4'
const CUES = [
  { start: 0.5, end: 2.5, text: 'First cue' },
  { start: 2.5, end: 4.5, text: 'Second cue' },
  { start: 4.5, end: 5.9, text: 'Third cue' },
]
// Generous: this may run side by side with every other test.
const SLOW = 60_000

function sidecarRequests(record) {
  if (!record || !existsSync(record)) return []
  return readFileSync(record, 'utf8')
    .split('\n')
    .flatMap((line) => {
      try {
        return [JSON.parse(line)]
      } catch {
        return []
      }
    })
}

const work = mkdtempSync(join(tmpdir(), 'quillmarsh-e2e-subtitles-'))
const folder = join(work, 'videos')
mkdirSync(folder, { recursive: true })
execFileSync('ffmpeg', [
  '-hide_banner', '-loglevel', 'error', '-y',
  '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10',
  '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
  '-t', '6',
  '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart',
  join(folder, CLIP),
])
const fixture = join(work, 'whisper.json')
// Far enough apart that each cue and its progress arrive on their own.
writeFileSync(fixture, JSON.stringify({ whisper: { cues: CUES, cue_interval_ms: 1200, language: 'ja' } }))

// The element's showing tracks and the texts of their active cues.
const shownCues = (video) =>
  video.evaluate((element) =>
    Array.from(element.textTracks)
      .filter((track) => track.mode === 'showing')
      .map((track) => ({ label: track.label, active: Array.from(track.activeCues ?? []).map((cue) => cue.text) })),
  )

async function subtitlesScenario(page, base, { check, outputDir, server }) {
  page.setDefaultTimeout(30_000)
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const record = server.WHISPER_RECORD
  check('the server says where the test sidecar records its requests', typeof record === 'string' && record !== '')
  const whisperRequests = () => sidecarRequests(record).filter((request) => request.path.startsWith('/whisper/'))

  await page.goto(`${base}/videos`)
  await page.locator(`[data-testid="gallery-tile"][data-filename="${CLIP}"]`).click()
  await page.getByTestId('media-lightbox').waitFor()
  const video = page.getByTestId('lightbox-video')
  await waitFor('the clip to load', () => video.evaluate((element) => element.readyState >= 1), SLOW)

  // Stopped: the menu says so, with the way to the add-ons, and asks the sidecar nothing.
  await page.getByTestId('subtitles-button').click()
  const menu = page.getByTestId('subtitles-menu')
  await menu.getByTestId('subtitles-note').waitFor({ timeout: SLOW })
  check('stopped: the menu says the add-on is not running',
    (await menu.getByTestId('subtitles-note').textContent()) === 'Whisper add-on is not running')
  check('stopped: the menu links to Settings › Add-ons',
    (await menu.getByTestId('subtitles-addons-link').getAttribute('href')) === '/settings/addons')
  check('stopped: nothing reached the sidecar', whisperRequests().length === 0, JSON.stringify(whisperRequests()))
  await page.screenshot({ path: join(outputDir, 'menu-stopped.png'), caret: 'hide' })

  await menu.getByTestId('subtitles-start').click()
  await menu.getByTestId('subtitles-generate').waitFor({ timeout: SLOW })
  check('Start runs the add-on: the menu offers Generate subtitles…',
    (await menu.getByTestId('subtitles-generate').textContent()) === 'Generate subtitles…')

  // Every figure the button shows, as it changes.
  await page.evaluate(() => {
    window.__subtitleFigures = []
    const seen = () => {
      const text = document.querySelector('[data-testid="subtitles-status"]')?.textContent ?? null
      if (text !== null && window.__subtitleFigures.at(-1) !== text) window.__subtitleFigures.push(text)
    }
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  // The picture stands still where the first cue is due.
  await video.evaluate((element) => {
    element.pause()
    element.currentTime = 1
  })
  await menu.getByTestId('subtitles-generate').click()
  check('Generate presets the language of the settings', (await page.getByTestId('subtitles-language').inputValue()) === 'ja')
  check('Generate presets the task of the settings', (await page.getByTestId('subtitles-task').inputValue()) === 'translate')
  await page.screenshot({ path: join(outputDir, 'menu-generate.png'), caret: 'hide' })
  await page.getByTestId('subtitles-submit').click()

  await waitFor('the first cue to be active on the picture', async () => {
    const shown = await shownCues(video)
    return shown.length === 1 && shown[0].active.includes('First cue')
  }, SLOW).catch(async (error) => {
    const tracks = await video.evaluate((element) =>
      Array.from(element.textTracks, (track) => ({ label: track.label, mode: track.mode, cues: track.cues?.length ?? null })))
    const seen = await page.evaluate(() => ({ figures: window.__subtitleFigures, toasts: document.querySelector('[data-testid="toast-area"]')?.textContent }))
    throw new Error(`${error.message}: tracks ${JSON.stringify(tracks)}, page ${JSON.stringify(seen)}, sidecar ${JSON.stringify(whisperRequests().map((request) => [request.method, request.path]))}`)
  })
  const shown = await shownCues(video)
  check('the first cue is active on the picture, on the track "Whisper · ja → English"',
    shown[0]?.label === 'Whisper · ja → English', JSON.stringify(shown))
  await page.screenshot({ path: join(outputDir, 'cue-on-screen.png'), caret: 'hide' })

  await page.getByText('Subtitles ready', { exact: true }).waitFor({ timeout: SLOW })
  const figures = await page.evaluate(() => window.__subtitleFigures)
  check('the progress figure showed before "Subtitles ready"',
    figures.some((text) => /^Subtitles \d+%$/.test(text)) && figures.at(-1) === 'Subtitles ready', JSON.stringify(figures))
  const generates = whisperRequests().filter((request) => request.path === '/whisper/generate')
  check('one generation reached the sidecar, for the clip', generates.length === 1 &&
    JSON.parse(generates[0].body).file_path.endsWith(`/${CLIP}`), JSON.stringify(generates.map((request) => request.body)))
  const track = await video.evaluate((element) =>
    Array.from(element.textTracks).map((each) => Array.from(each.cues ?? []).map((cue) => cue.text)))
  check('the track holds each cue once', JSON.stringify(track) === JSON.stringify([CUES.map((cue) => cue.text)]), JSON.stringify(track))

  // Off hides the cues; the track shows them again.
  await page.getByTestId('subtitles-button').click()
  await page.getByTestId('subtitles-off').click()
  await waitFor('the cues to be hidden', async () => (await shownCues(video)).length === 0, SLOW)
  check('Off hides the cues', true)
  await page.getByTestId('subtitles-button').click()
  await page.screenshot({ path: join(outputDir, 'menu-ready.png'), caret: 'hide' })
  await page.getByTestId('subtitles-track').click()
  await waitFor('the cues to show again', async () => {
    const again = await shownCues(video)
    return again.length === 1 && again[0].active.includes('First cue')
  }, SLOW)
  check('choosing the track shows the cues again', true)

  // A finished track is the add-on's to keep: closing sends no stop.
  await page.keyboard.press('Escape')
  await page.getByTestId('media-lightbox').waitFor({ state: 'detached' })
  check('closing after the track was ready sends no stop',
    whisperRequests().every((request) => request.path !== '/whisper/stop'), JSON.stringify(whisperRequests().map((r) => r.path)))
  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await testServerScenarios('subtitles', {
  scenarios: [
    {
      name: 'subtitles',
      serverArgs: ['--watch', folder, '--fixture-whisper-addon', fixture],
      run: subtitlesScenario,
    },
  ],
  limitMs: 240_000,
  cleanup: () => rmSync(work, { recursive: true, force: true, maxRetries: 5 }),
})
