// The desktop player choice in a browser, in Chromium against the real program (its own display, a temporary data
// directory and a free port), with a watched folder holding a 10 s H.264 clip made here by ffmpeg. Settings › Video
// says the choice applies in the desktop window only, before and after "Native player" is stored; the lightbox
// plays the clip in the page as before; and the page never reaches for the desktop window's bridge after it found
// none at load. A screenshot of the section goes to the output folder.
//   with-display node native_player.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('native_player', 240_000)

const CLIP = 'clip.mp4'
const BROWSER_NOTE = 'The desktop player applies in the desktop window only.'

// Counts every look at the desktop window's bridge object; a browser has none.
const WATCH_BRIDGE = `Object.defineProperty(window, 'webkit', {
  configurable: true,
  get() {
    window.__bridgeLooks = (window.__bridgeLooks || 0) + 1
    return undefined
  },
})`

async function prepare(work) {
  const folder = join(work, 'videos')
  mkdirSync(folder, { recursive: true })
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30',
    '-t', '10', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
    join(folder, CLIP),
  ])
  return { folders: [folder] }
}

async function scenario({ page, base, api }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  await page.addInitScript(WATCH_BRIDGE)
  const looks = () => page.evaluate(() => window.__bridgeLooks ?? 0)
  const note = page.getByTestId('video-player-note')

  await page.goto(`${base}/settings/video`)
  await page.getByTestId('video-section').waitFor()
  check('the section shows the browser note', (await note.textContent()) === BROWSER_NOTE, await note.textContent())
  const atLoad = await looks()
  check('the page looked for the bridge once, at load', atLoad === 1, String(atLoad))

  await page.getByTestId('video-player-mode').selectOption('native')
  await waitFor('the choice stored', async () => (await api('/settings/video-playback')).body?.desktop_player_mode === 'native')
  check('the note stays the browser note with "Native player" stored', (await note.textContent()) === BROWSER_NOTE)
  check('the old note is gone', (await page.getByText('The choice is stored', { exact: false }).count()) === 0)
  await page.screenshot({ path: join(outputDir, 'settings-video.png') })

  // The lightbox plays the clip as before: the file itself, in the page.
  await page.locator('a[href="/videos"]').first().click()
  await page.locator(`[data-testid="gallery-tile"][data-filename="${CLIP}"]`).click()
  const video = page.locator('[data-testid="lightbox-video"][data-playback="direct"]')
  await video.waitFor()
  await video.evaluate((element) => {
    element.muted = true
    return element.play().catch(() => {})
  })
  await waitFor('the clip to play in the page', () => video.evaluate((element) => element.currentTime > 0.5), 30_000)
  check('the clip plays in the page', true)
  check('the page never reached for the bridge after load', (await looks()) === atLoad, String(await looks()))
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario, imports: 1, importMs: 120_000 })
