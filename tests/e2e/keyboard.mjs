// The gallery and the lightbox by keyboard alone, in Chromium against the real program (on its own display, with a
// temporary data directory and a free port): the first Tab stop is a skip link into the grid, Tab reaches the grid,
// the arrows move between tiles, Enter opens the lightbox, the arrows step through it (but seek while the player
// has the keyboard), Escape closes it and the keyboard is back on the tile that was open. Also what a user sees of
// the lightbox: its own address (Back closes it, a reload shows the same item), an opaque stage that scales a small
// video up, a TIFF shown as its preview with the folder it is in (the desktop window only), and a change of the
// tile size that keeps the place. Screenshots of each go to the output folder.
//   with-display node keyboard.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { fakeShellScript, holds, waitFor } from './program.mjs'

const run = promisify(execFile)
const IMAGES = 80
// The pictures, a TIFF scan and a small video.
const ITEMS = IMAGES + 2

const { check, outputDir, run: runTest } = browserTest('keyboard')

// pic-00 (oldest) to pic-79, then the scan and the clip older than all of them (so the newest-first list starts
// with the pictures).
async function makeMedia(folder) {
  mkdirSync(folder, { recursive: true })
  const now = Date.now() / 1000
  const stamps = []
  for (let i = 0; i < IMAGES; i++) {
    const name = `pic-${String(i).padStart(2, '0')}.png`
    await run('vips', ['gaussnoise', join(folder, name), '64', '48', '--mean', String(40 + i * 2), '--sigma', '30', '--seed', String(i)])
    stamps.push([name, now - (1000 - i) * 60])
  }
  await run('vips', ['gaussnoise', join(folder, 'scan.tif'), '400', '300', '--mean', '120', '--sigma', '40', '--seed', '7'])
  stamps.push(['scan.tif', now - 2000 * 60])
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=25',
    '-t', '20', '-c:v', 'libvpx', '-b:v', '100k', join(folder, 'tiny.webm')])
  stamps.push(['tiny.webm', now - 2001 * 60])
  for (const [name, time] of stamps) utimesSync(join(folder, name), time, time)
}

async function prepare(work) {
  const folder = join(work, 'media')
  await makeMedia(folder)
  return { folder, folders: [folder] }
}

async function walk({ context, page, base, port, folder }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const lightbox = page.getByTestId('media-lightbox')
  const position = page.getByTestId('lightbox-position')
  const title = page.getByTestId('lightbox-title')
  // The place in the list of the tile that has the keyboard, or null.
  const focusedIndex = (target = page) =>
    target.evaluate(() => {
      const cell = document.activeElement?.closest('[data-index]')
      return cell && document.activeElement.dataset.testid === 'gallery-tile' ? Number(cell.dataset.index) : null
    })
  const columns = () =>
    page.evaluate(() => Number(document.querySelector('[role="grid"]').getAttribute('aria-colcount')))
  const shot = async (name, target = page) => {
    await target.evaluate((shown) => {
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode())
        if (node.textContent.includes(shown)) node.textContent = node.textContent.replaceAll(shown, '/srv/media')
    }, folder)
    await target.screenshot({ path: join(outputDir, `${name}.png`), animations: 'disabled', caret: 'hide' })
  }
  const gallery = async (target, path) => {
    await target.goto(`${base}${path}`)
    await waitFor('the gallery', async () => /\d+ items?/.test(await target.getByTestId('gallery-count').textContent()))
    await waitFor('the tiles', async () => (await target.getByTestId('gallery-tile').count()) > 0)
  }

  // The first Tab stop is the skip link, shown while it has the keyboard; Enter on it enters the grid.
  await gallery(page, '/')
  await page.keyboard.press('Tab')
  const skip = page.getByTestId('skip-to-grid')
  const skipFocused = await skip.evaluate((link) => link === document.activeElement).catch(() => false)
  const skipBox = skipFocused ? await skip.boundingBox() : null
  const viewport = page.viewportSize()
  check(
    'one Tab gives the keyboard to the skip link, on screen',
    skipFocused && skipBox !== null && skipBox.y >= 0 && skipBox.x >= 0 && skipBox.y + skipBox.height <= viewport.height && skipBox.width > 0,
    JSON.stringify(skipBox),
  )
  await shot('skip-link')
  await page.keyboard.press('Enter')
  await waitFor('the grid to have the keyboard', async () => (await focusedIndex()) !== null, 5_000).catch(() => {})
  check('Enter on the skip link gives the keyboard to the first tile', (await focusedIndex()) === 0)

  // Tab reaches the grid: one stop, its first tile.
  await gallery(page, '/')
  let tabs = 0
  while ((await focusedIndex()) === null && tabs < 40) {
    await page.keyboard.press('Tab')
    tabs++
  }
  check('Tab reaches the grid at its first tile', (await focusedIndex()) === 0, `after ${tabs} presses`)
  await page.keyboard.press('Tab')
  check('the grid is one stop of the Tab order', (await focusedIndex()) === null)
  await page.keyboard.press('Shift+Tab')
  check('Shift+Tab comes back to the same tile', (await focusedIndex()) === 0)

  // The arrows move between tiles.
  const across = await columns()
  await page.keyboard.press('ArrowRight')
  check('ArrowRight moves to the next tile', (await focusedIndex()) === 1)
  await page.keyboard.press('ArrowDown')
  check('ArrowDown moves a row down', (await focusedIndex()) === 1 + across, `${await focusedIndex()} in ${across} columns`)
  for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowDown')
  const far = 1 + 7 * across
  check('the grid follows the keyboard down the list', (await focusedIndex()) === far, String(await focusedIndex()))
  const inView = await page.evaluate(() => {
    const tile = document.activeElement.getBoundingClientRect()
    const grid = document.querySelector('[data-testid="virtual-grid"]').getBoundingClientRect()
    return tile.top >= grid.top && tile.bottom <= grid.bottom
  })
  check('the tile moved to is scrolled into view', inView)
  await page.keyboard.press('Control+Home')
  check('Ctrl+Home goes to the first tile', (await focusedIndex()) === 0)
  await page.keyboard.press('ArrowRight')
  await page.keyboard.press('ArrowRight')

  // Enter opens the lightbox on that tile; it is a labelled modal dialog that has the keyboard.
  const opened = await focusedIndex()
  const openedName = await page.evaluate(() => document.activeElement.dataset.filename)
  await page.keyboard.press('Enter')
  await lightbox.waitFor()
  check('Enter opens the tile in the lightbox', (await title.textContent()) === openedName)
  check(
    'the lightbox is a labelled modal dialog',
    (await lightbox.getAttribute('role')) === 'dialog' &&
      (await lightbox.getAttribute('aria-modal')) === 'true' &&
      (await page.evaluate(() => {
        const dialog = document.querySelector('[data-testid="media-lightbox"]')
        return document.getElementById(dialog.getAttribute('aria-labelledby'))?.textContent
      })) === openedName,
  )
  check('the keyboard is in the lightbox', await lightbox.evaluate((dialog) => dialog.contains(document.activeElement)))
  check('the address names the open item', new URL(page.url()).searchParams.get('at') === String(opened), page.url())
  for (let i = 0; i < 12; i++) await page.keyboard.press('Tab')
  check('Tab stays inside the lightbox', await lightbox.evaluate((dialog) => dialog.contains(document.activeElement)))
  check(
    'the gallery under it is out of reach and shows no tooltips',
    await page.evaluate(
      () =>
        document.querySelector('.gallery-main').inert &&
        [...document.querySelectorAll('[data-testid="gallery-tile"]')].every((tile) => !tile.title),
    ),
  )
  check(
    'the lightbox hides the gallery under it',
    (await lightbox.evaluate((dialog) => getComputedStyle(dialog).backgroundColor)) === 'rgb(0, 0, 0)',
  )
  // A step goes through the address, so the position shows a moment after the key.
  const positionOnceAt = async (expected) => {
    await waitFor('the step', async () => (await position.textContent()) === expected, 5_000).catch(() => {})
    return position.textContent()
  }
  await page.keyboard.press('ArrowRight')
  check('ArrowRight steps to the next item', (await positionOnceAt(`${opened + 2} / ${ITEMS}`)) === `${opened + 2} / ${ITEMS}`)
  await page.keyboard.press('ArrowRight')
  check('and again', (await positionOnceAt(`${opened + 3} / ${ITEMS}`)) === `${opened + 3} / ${ITEMS}`)
  const stepped = opened + 2
  await waitFor('the picture', () => page.getByTestId('lightbox-image').evaluate((img) => img.complete && img.naturalWidth > 0))
  await shot('lightbox-keyboard')
  await page.keyboard.press('Escape')
  await lightbox.waitFor({ state: 'detached' })
  await waitFor('the keyboard back on the grid', async () => (await focusedIndex()) === stepped, 5_000).catch(() => {})
  check('Escape closes it with the keyboard on the tile that was open', (await focusedIndex()) === stepped, String(await focusedIndex()))
  check('the address closes with it', !new URL(page.url()).searchParams.has('at'), page.url())
  await shot('grid-keyboard-focus')

  // Back closes the lightbox; a reload of its address shows the same item.
  await page.keyboard.press('Enter')
  await lightbox.waitFor()
  const shown = await title.textContent()
  await page.goBack()
  await lightbox.waitFor({ state: 'detached' })
  check('Back closes the lightbox', !new URL(page.url()).searchParams.has('at'))
  await page.goForward()
  await lightbox.waitFor()
  await page.reload()
  await lightbox.waitFor()
  await waitFor('the same item', async () => (await title.textContent()) === shown, 10_000).catch(() => {})
  check('a reload shows the same item', (await title.textContent()) === shown, `${await title.textContent()} for ${shown}`)
  await page.keyboard.press('Escape')
  await lightbox.waitFor({ state: 'detached' })

  // A small video is scaled up to the stage; while the player has the keyboard the arrows seek, not step.
  await gallery(page, '/?filename=tiny')
  await page.getByTestId('gallery-tile').first().click()
  const video = page.getByTestId('lightbox-video')
  await waitFor('the video', () => video.evaluate((element) => element.readyState >= 1 && element.videoWidth === 160))
  const box = await video.boundingBox()
  check('a 160 × 90 video is scaled up to fit the stage', box.width > 640 || box.height > 360, JSON.stringify(box))
  await video.evaluate((element) => {
    element.pause()
    element.currentTime = 5
  })
  await video.focus()
  await page.keyboard.press('ArrowRight')
  check('the arrows do not step while the player has the keyboard', (await position.textContent()) === '1 / 1')
  await waitFor('the seek', () => video.evaluate((element) => !element.seeking && element.currentTime > 5.5), 5_000).catch(() => {})
  check('they seek in the video', await video.evaluate((element) => element.currentTime > 5.5), String(await video.evaluate((e) => e.currentTime)))
  await page.keyboard.press('Space')
  await waitFor('playback', () => video.evaluate((element) => !element.paused), 5_000).catch(() => {})
  check('Space plays the video', await video.evaluate((element) => !element.paused))
  await video.evaluate((element) => {
    element.pause()
    element.currentTime = 1
  })
  await shot('lightbox-small-video')
  await page.keyboard.press('Escape')
  await lightbox.waitFor({ state: 'detached' })

  // A TIFF shows as its preview, saying why; the browser offers the download, the desktop window the folder.
  await gallery(page, '/?filename=scan')
  await page.getByTestId('gallery-tile').first().click()
  await page.getByTestId('lightbox-preview').waitFor()
  await waitFor('the preview', () => page.getByTestId('lightbox-preview-image').evaluate((img) => img.complete && img.naturalWidth > 0))
  check('a TIFF shows its preview with a note', (await page.getByTestId('lightbox-preview-note').textContent()).includes('TIFF'))
  check('with the original to download', (await page.getByTestId('lightbox-download').count()) === 1)
  check('and no folder to show outside the window', (await page.getByTestId('lightbox-show-in-folder').count()) === 0)
  await shot('lightbox-tiff')
  await page.keyboard.press('Escape')

  // A change of the tile size keeps the first visible item in view.
  await gallery(page, '/')
  const firstVisible = () =>
    page.evaluate(() => {
      const grid = document.querySelector('[data-testid="virtual-grid"]').getBoundingClientRect()
      const cells = [...document.querySelectorAll('.virtual-grid-cell')]
        .filter((cell) => cell.getBoundingClientRect().bottom > grid.top + 12)
        .map((cell) => Number(cell.dataset.index))
      return Math.min(...cells)
    })
  await page.getByTestId('virtual-grid').evaluate((grid) => {
    grid.scrollTop = grid.scrollHeight / 2
  })
  // The first visible item once the scrolled-to rows are drawn (no cells yet: Infinity).
  let before = Infinity
  await waitFor('the scrolled tiles', async () => {
    before = await firstVisible()
    return Number.isFinite(before) && before > 0
  })
  const shows = (index) =>
    page.evaluate((wanted) => {
      const grid = document.querySelector('[data-testid="virtual-grid"]').getBoundingClientRect()
      const cell = document.querySelector(`.virtual-grid-cell[data-index="${wanted}"]`)?.getBoundingClientRect()
      return Boolean(cell) && cell.top >= grid.top && cell.bottom <= grid.bottom
    }, index)
  await page.getByTestId('tile-size').fill('300')
  await waitFor('the larger tiles', async () => (await columns()) < across)
  check('a larger tile size keeps the first visible item in view', await holds(() => shows(before)), `item ${before}`)
  let after = Infinity
  await waitFor('the larger tiles drawn', async () => {
    after = await firstVisible()
    return Number.isFinite(after)
  })
  const wider = await columns()
  await page.getByTestId('tile-size').fill('120')
  await waitFor('the smaller tiles', async () => (await columns()) > wider)
  check('and so does a smaller one', await holds(() => shows(after)), `item ${after}`)
  await shot('tile-size-kept')

  // In the desktop window the TIFF's folder opens through the shell, with the path the program gave.
  const desktop = await context.newPage()
  desktop.on('pageerror', (error) => pageErrors.push(error.message))
  await desktop.addInitScript(fakeShellScript(port))
  await gallery(desktop, '/?filename=scan')
  await desktop.getByTestId('gallery-tile').first().click()
  await desktop.getByTestId('lightbox-show-in-folder').click()
  const calls = await desktop.evaluate(() => window.__shellCalls.filter((call) => call.cmd === 'show_in_folder'))
  check('Show in folder asks the shell for the file of the library', calls.length === 1 && calls[0].args.path === join(folder, 'scan.tif'),
    JSON.stringify(calls))
  await waitFor('the preview', () => desktop.getByTestId('lightbox-preview-image').evaluate((img) => img.complete && img.naturalWidth > 0))
  await shot('desktop-lightbox-tiff', desktop)

  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({
  prepare,
  imports: ITEMS,
  importMs: 120_000,
  scenario: walk,
})
