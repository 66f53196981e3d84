// Where videos were left, in Chromium against the real program (its own display, a temporary data directory and a
// free port), with a watched folder holding a 10 s H.264 clip made here by ffmpeg. The clip is played, paused and
// sought to 4 s, and closed: the program keeps about 4 s of 10, and /videos shows it in the "Continue watching" row
// at about 40 %, after a reload and after the program restarts. A click on the tile resumes it at 3.5 s or later
// with the "Resumed at" note. Played to its end it leaves the row and the gallery's "Watched" filter finds it. The
// row's × and the History panel's "Clear watch history" each empty the row, and the program agrees. Screenshots of
// the row, the resumed player, the Watched filter and the History panel go to the output folder.
//   with-display node watch_history.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { holds, waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('watch_history', 290_000)

const CLIP = 'clip.mp4'

async function prepare(work) {
  const folder = join(work, 'videos')
  mkdirSync(folder, { recursive: true })
  await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-y',
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=320x240:rate=30',
    '-f',
    'lavfi',
    '-i',
    'sine=frequency=440:sample_rate=44100',
    '-t',
    '10',
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    '-movflags',
    '+faststart',
    join(folder, CLIP),
  ])
  return { folder, folders: [folder] }
}

async function scenario({ page, base: firstBase, api: firstApi, restart }) {
  let base = firstBase
  let api = firstApi
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const lightbox = page.getByTestId('media-lightbox')
  const video = page.locator('[data-testid="lightbox-video"][data-playback="direct"]')
  const row = page.getByTestId('continue-watching')
  const tile = page.getByTestId('watch-tile')
  const shot = (name) => page.screenshot({ path: join(outputDir, `${name}.png`), caret: 'hide' })

  const listed = (await api('/images?per_page=10')).body.images.find((image) => image.original_filename === CLIP)
  check('the clip is in the library', listed !== undefined)
  const locator = `directory_id=${listed.directory_id}&library_id=${encodeURIComponent(listed.library_id)}`
  const saved = async () => (await api(`/watch-history/${listed.id}?${locator}`)).body
  const unfinished = async () => (await api('/watch-history/continue-watching')).body?.items ?? []

  const openFromGallery = async () => {
    await page.locator(`[data-testid="gallery-tile"][data-filename="${CLIP}"]`).click()
    await lightbox.waitFor()
    await video.waitFor()
  }
  const closeLightbox = async () => {
    await page.getByTestId('lightbox-close').click()
    await lightbox.waitFor({ state: 'detached' })
  }
  const rowShare = async () => Number(await tile.first().getAttribute('data-progress'))
  const showsRowAt40 = async (when) => {
    await row.waitFor({ timeout: 20_000 })
    const share = await rowShare()
    check(`the row shows the clip at about 40 % ${when}`, (await tile.count()) === 1 && share > 0.37 && share < 0.43, String(share))
  }

  await page.goto(`${base}/videos`)
  await page.locator(`[data-testid="gallery-tile"][data-filename="${CLIP}"]`).waitFor()
  check('no row while nothing was watched', (await row.count()) === 0)

  // 1. Play, pause, seek to 4 s and close: the program keeps about 4 s of 10.
  await openFromGallery()
  await waitFor('the clip to play', () => video.evaluate((element) => element.currentTime > 0.5 && !element.paused), 30_000)
  await video.evaluate(async (element) => {
    element.pause()
    const seeked = new Promise((resolve) => element.addEventListener('seeked', resolve, { once: true }))
    element.currentTime = 4
    await seeked
  })
  await closeLightbox()
  await waitFor('the position to be saved', async () => Math.abs((await saved())?.playback_position - 4) < 0.25, 15_000).catch(() => {})
  const first = await saved()
  check(
    'the program keeps about 4 s of 10',
    Math.abs(first?.playback_position - 4) < 0.25 && Math.abs(first?.duration - 10) < 0.2 && first?.completed === false,
    JSON.stringify(first),
  )

  // 2. The row, after the lightbox closed, after a reload and after a restart.
  await showsRowAt40('once the lightbox closed')
  check('the tile says the time left', /^0:0[56] left$/.test(await page.getByTestId('watch-tile-left').textContent()))
  await shot('row')
  await page.reload()
  await showsRowAt40('after a reload')
  ;({ base, api } = await restart())
  await page.goto(`${base}/videos`)
  await showsRowAt40('after the program restarts')
  await shot('row-after-restart')

  // 3. A click on the tile resumes the clip where it was left.
  await page.getByTestId('watch-tile-open').click()
  await lightbox.waitFor()
  await video.waitFor()
  await waitFor('the clip to start', () => video.evaluate((element) => element.readyState >= 1 && element.currentTime > 0), 30_000)
  const resumedAt = await video.evaluate((element) => element.currentTime)
  check('the click resumes at 3.5 s or later', resumedAt >= 3.5, String(resumedAt))
  check('the note says where it resumed', /^Resumed at 0:0[34]$/.test(await page.getByTestId('resume-chip-text').textContent()))
  check('the note offers Start over', await page.getByTestId('resume-start-over').isVisible())
  await shot('resumed')

  // 4. Played to the end, the clip counts as watched: out of the row, in the Watched filter.
  await video.evaluate(async (element) => {
    const ended = new Promise((resolve) => element.addEventListener('ended', resolve, { once: true }))
    element.currentTime = Math.max(0, element.duration - 0.5)
    await element.play()
    await ended
  })
  await closeLightbox()
  await waitFor('the clip to count as watched', async () => (await saved())?.completed === true, 15_000).catch(() => {})
  check('the program counts the clip as watched', (await saved())?.completed === true, JSON.stringify(await saved()))
  check('the watched clip leaves the row', await holds(async () => (await row.count()) === 0))
  await page.getByTestId('filter-watched').selectOption('watched')
  check(
    'the Watched filter shows the clip',
    await holds(async () => {
      const tiles = page.getByTestId('gallery-tile')
      return (await tiles.count()) === 1 && (await tiles.first().getAttribute('data-filename')) === CLIP
    }),
  )
  await shot('watched-filter')
  await page.getByTestId('filter-watched').selectOption('unwatched')
  check('the Unwatched filter leaves it out', await holds(async () => (await page.getByTestId('gallery-empty').count()) === 1))
  await page.getByTestId('filter-watched').selectOption('')

  // 5. × forgets the position.
  const leaveAt = async (seconds) => {
    await openFromGallery()
    await waitFor('the clip to play', () => video.evaluate((element) => element.readyState >= 1), 30_000)
    await video.evaluate(async (element, at) => {
      element.pause()
      const seeked = new Promise((resolve) => element.addEventListener('seeked', resolve, { once: true }))
      element.currentTime = at
      await seeked
    }, seconds)
    await closeLightbox()
    await row.waitFor({ timeout: 20_000 })
  }
  await leaveAt(5)
  await page.getByTestId('watch-tile-forget').click()
  check('× empties the row', await holds(async () => (await row.count()) === 0))
  check('the program forgot the position', (await unfinished()).length === 0 && (await saved())?.playback_position === 0)

  // 6. The History panel, and "Clear watch history" once confirmed.
  await leaveAt(6)
  await page.getByTestId('watch-history-open').click()
  const panel = page.getByTestId('watch-history-panel')
  await panel.getByTestId('history-entry').first().waitFor()
  check('the History panel lists the clip', (await panel.getByTestId('history-entry').count()) === 1)
  await shot('history-panel')
  await panel.getByTestId('watch-history-clear').click()
  await page.getByTestId('watch-history-clear-confirm').getByTestId('dialog-confirm').click()
  check('a toast tells how many were cleared', await holds(async () => (await page.getByTestId('toast').filter({ hasText: /Cleared \d+ positions?/ }).count()) === 1))
  await page.getByTestId('dialog-close').click()
  check('"Clear watch history" empties the row', await holds(async () => (await row.count()) === 0))
  check('the program has no position left', (await unfinished()).length === 0)
  await shot('cleared')

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario, imports: 1, importMs: 120_000 })
