// Every view of the page in Chromium against the real program (on its own display, with a temporary data
// directory and a free port), photographed: the loading screen, the galleries (full, filtered, empty, one
// folder), the lightbox, the folders, each settings section with a watched folder and its tasks, toasts, the other
// routes, and the desktop window's frame (the title bar and the direct-file viewer, with the window shell's bridge
// played by the test). Then the same views in a 760 px wide window, each checked for sideways overflow and for
// clipped controls, and photographed as narrow-*.
// The screenshots in the output folder are what a change of the page's styles is compared against: the same
// library and the same steps give the same pictures.
//   with-display node views.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { fakeShellScript, waitFor } from './program.mjs'

const run = promisify(execFile)
const IMAGES = 24
const ITEMS = IMAGES + 1

const { check, outputDir, run: runTest } = browserTest('views', 360_000)

// The same pictures every run (vips' noise is seeded): pic-00 (oldest) to pic-23, every sixth one
// tall, and one short video older than all of them.
async function makeMedia(folder) {
  mkdirSync(folder, { recursive: true })
  const now = Date.now() / 1000
  const stamps = []
  for (let i = 0; i < IMAGES; i++) {
    const name = `pic-${String(i).padStart(2, '0')}.jpg`
    const [width, height] = i % 6 === 5 ? [300, 800] : [400, 300]
    await run('vips', ['gaussnoise', join(folder, name), String(width), String(height), '--mean', String(40 + i * 8), '--sigma', '30',
      '--seed', String(i)])
    stamps.push([name, now - (100 - i) * 60])
  }
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25',
    '-t', '3', '-c:v', 'libvpx', '-b:v', '200k', join(folder, 'clip.webm')])
  stamps.push(['clip.webm', now - 200 * 60])
  for (const [name, time] of stamps) utimesSync(join(folder, name), time, time)
}

async function prepare(work) {
  const folder = join(work, 'media')
  await makeMedia(folder)
  return { folder, folders: [folder] }
}

const NARROW = { width: 760, height: 800 }

// What does not fit the window's width: the page or a scrolling box that scrolls sideways, a control cut by its
// own box or by the window's edge, a folder counter on more than one line, the tile size slider apart from the
// sort order.
function layoutFaults(target) {
  return target.evaluate(() => {
    const faults = []
    const name = (element) =>
      `${element.tagName.toLowerCase()}${element.dataset.testid ? `[${element.dataset.testid}]` : ''} "${element.textContent.trim().slice(0, 30)}"`
    const root = document.documentElement
    if (root.scrollWidth > root.clientWidth) faults.push(`the page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`)
    for (const element of document.querySelectorAll('body *')) {
      const style = getComputedStyle(element)
      if (style.display === 'none' || style.visibility === 'hidden') continue
      if (['auto', 'scroll'].includes(style.overflowX) && element.scrollWidth > element.clientWidth + 1)
        faults.push(`${name(element)} scrolls sideways (${element.scrollWidth} > ${element.clientWidth})`)
    }
    for (const control of document.querySelectorAll('button, select, input:not([type="checkbox"]), .nav-link, .settings-link')) {
      const box = control.getBoundingClientRect()
      if (box.width === 0) continue
      if (control.scrollWidth > control.clientWidth + 1)
        faults.push(`${name(control)} is clipped (${control.scrollWidth} > ${control.clientWidth})`)
      if (box.right > window.innerWidth + 0.5 || box.left < -0.5) faults.push(`${name(control)} leaves the window`)
    }
    for (const counter of document.querySelectorAll('[data-testid="directory-counters"] > span, .queue-count-label')) {
      const fontSize = parseFloat(getComputedStyle(counter).fontSize)
      if (counter.getBoundingClientRect().height > fontSize * 2) faults.push(`${name(counter)} takes more than one line`)
    }
    // The tile size slider wraps with the sort order, never onto a line of its own.
    const [sort, slider] = ['sort-select', 'tile-size'].map((id) => document.querySelector(`[data-testid="${id}"]`))
    if (sort && slider) {
      const middle = (element) => element.getBoundingClientRect().top + element.getBoundingClientRect().height / 2
      if (Math.abs(middle(sort) - middle(slider)) > 4) faults.push('the tile size slider is on a line of its own')
    }
    return faults
  })
}

async function photograph({ context, page, base, port, folder, api }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const heading = page.getByTestId('view-heading')
  const tiles = page.getByTestId('gallery-tile')
  const count = page.getByTestId('gallery-count')
  // Waits until every thumbnail in the DOM has loaded (or given up), so the picture shows them all.
  const settled = () =>
    waitFor('the thumbnails', () =>
      page.evaluate(() => [...document.querySelectorAll('[data-testid="gallery-tile"] img')].every((img) => img.complete)),
    )
  const shot = async (name, target = page) => {
    // No caret blinking or scroll bar fading between two runs, and the same folder name (a new temporary one
    // each run) wherever it shows.
    await target.evaluate((shown) => {
      if (document.activeElement instanceof HTMLElement) document.activeElement.blur()
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode())
        if (node.textContent.includes(shown)) node.textContent = node.textContent.replaceAll(shown, '/srv/media')
    }, folder)
    await target.screenshot({ path: join(outputDir, `${name}.png`), animations: 'disabled', caret: 'hide' })
  }
  const shows = async (path, title) => {
    await page.goto(`${base}${path}`)
    await waitFor(`${path}`, async () => (await heading.textContent()) === title)
    check(`${path} shows ${title}`, true)
  }

  // The loading screen while the server does not answer.
  await page.route('**/health', (route) => route.abort('connectionrefused'))
  await page.goto(`${base}/`)
  await page.waitForFunction(() => document.querySelector('[data-testid="startup-log"]')?.textContent.includes('attempt 2'))
  // The log's clock times differ from run to run.
  await page.evaluate(() => {
    const log = document.querySelector('[data-testid="startup-log"]')
    log.textContent = log.textContent.replace(/^\d\d:\d\d:\d\d/gm, '00:00:00')
  })
  await shot('loading-screen')
  await page.unroute('**/health')

  // The galleries.
  await shows('/', 'Images')
  await waitFor('the whole list', async () => (await count.textContent()) === `${ITEMS} items`)
  await settled()
  await shot('gallery')
  await page.getByTestId('filter-orientation').selectOption('portrait')
  await page.getByTestId('filter-favorites').selectOption('exclude')
  await waitFor('the tall pictures', async () => (await count.textContent()) === `${IMAGES / 6} items`)
  await settled()
  await shot('gallery-filtered')
  await page.getByTestId('filter-filename').fill('nothing-like-this')
  await page.getByTestId('gallery-empty').waitFor()
  await shot('gallery-empty')
  await shows('/videos', 'Videos')
  await waitFor('the video', async () => (await count.textContent()) === '1 item')
  await settled()
  await shot('videos')

  // The lightbox over the gallery, with a rating and a favourite set.
  await shows('/', 'Images')
  await waitFor('the tiles', async () => (await tiles.count()) > 0)
  await tiles.nth(2).click()
  const image = page.getByTestId('lightbox-image')
  await waitFor('the full image', () => image.evaluate((img) => img.complete && img.naturalWidth > 0))
  await page.getByTestId('lightbox-rating-pg13').click()
  await waitFor('the rating', async () => (await page.getByTestId('lightbox-rating-pg13').getAttribute('aria-pressed')) === 'true')
  await page.getByTestId('lightbox-favorite').click()
  await waitFor('the favourite', async () => (await page.getByTestId('lightbox-favorite').getAttribute('aria-pressed')) === 'true')
  await shot('lightbox')
  await page.keyboard.press('Escape')
  await image.waitFor({ state: 'detached' })
  await settled()
  await shot('gallery-favourite')

  // The folders: the media folder with its count and cover; opening it filters the gallery to it.
  await shows('/folders', 'Folders')
  const card = page.getByTestId('folder')
  await card.first().waitFor()
  check('the folders view lists the media folder with its count', (await card.count()) === 1 &&
    (await card.getAttribute('data-path')) === folder && (await page.getByTestId('folder-count').textContent()) === `${ITEMS} items`)
  await waitFor('the cover', () => page.getByTestId('folder-cover').evaluate((img) => img.complete && img.naturalWidth > 0))
  await shot('folders')
  await card.click()
  await waitFor('the folder in the gallery', async () => (await heading.textContent()) === 'Images')
  check('opening a folder puts it in the gallery address', new URL(page.url()).searchParams.get('import_source') === folder, page.url())
  await waitFor('the folder’s items', async () => (await count.textContent()) === `${ITEMS} items`)
  await settled()
  check('the filter bar names the folder', (await page.getByTestId('filter-folder').textContent()).includes('media'))
  await shot('gallery-folder')

  // The other routes (one collection is photographed by the collections test).
  for (const [path, title, name] of [
    ['/music', 'Music', 'music'],
    ['/collections', 'Collections', 'collections'],
  ]) {
    await shows(path, title)
    await shot(name)
  }
  // A share link stands alone, outside the app's frame; an unknown one says so.
  await page.goto(`${base}/watch/abc123`)
  await page.getByTestId('watch-gone').waitFor()
  check('an unknown share link says it has expired or was revoked',
    (await page.getByTestId('watch-gone').textContent()) === 'This link has expired or was revoked.')
  await shot('watch')

  // Every settings section; the directories with the folder, the tasks with the finished imports.
  for (const section of ['directories', 'general', 'video', 'network', 'servers', 'fediverse', 'mobile', 'data', 'addons',
    'addon-settings', 'tasks']) {
    await shows(`/settings/${section}`, 'Settings')
    if (section === 'directories') await page.getByTestId('directory-row').waitFor()
    if (section === 'tasks') await page.getByTestId('task-row').first().waitFor()
    if (section === 'addons') await page.getByTestId('addons-section').waitFor()
    // Times of scans and tasks depend on when the test ran.
    await page.evaluate(() => {
      for (const cell of document.querySelectorAll('.task-when')) cell.textContent = '1/1/2026, 12:00:00 AM'
      for (const span of document.querySelectorAll('[data-testid="directory-counters"] span'))
        if (span.textContent.startsWith('scanned ')) span.textContent = 'scanned 1/1/2026, 12:00:00 AM'
    })
    await shot(`settings-${section}`)
  }

  // Toasts: a refused folder and a queued scan.
  await shows('/settings', 'Settings')
  await page.getByTestId('directory-path-input').fill('/no/such/folder')
  await page.getByTestId('directory-add').click()
  await page.getByTestId('toast').filter({ hasText: 'Path does not exist' }).waitFor()
  await page.getByTestId('directory-scan').click()
  await page.getByTestId('toast').filter({ hasText: 'media:' }).waitFor()
  await page.evaluate(() => {
    for (const span of document.querySelectorAll('[data-testid="directory-counters"] span'))
      if (span.textContent.startsWith('scanned ')) span.textContent = 'scanned 1/1/2026, 12:00:00 AM'
  })
  await shot('toasts')

  // A second scan while the folder's scan waits (the queue is paused meanwhile) queues nothing, and says so.
  await api('/library/queue/pause', { method: 'POST' })
  await page.getByTestId('directory-scan').click()
  await page.getByTestId('directory-scan').click()
  await page.getByTestId('toast').filter({ hasText: 'media: A scan is already queued' }).waitFor()
  check('a second scan request says a scan is already queued', true)
  await page.evaluate(() => {
    for (const span of document.querySelectorAll('[data-testid="directory-counters"] span'))
      if (span.textContent.startsWith('scanned ')) span.textContent = 'scanned 1/1/2026, 12:00:00 AM'
  })
  await shot('toast-scan-already-queued')

  // Clearing the finished tasks leaves the open ones. The server clears what finished before the current second,
  // so a task that finished just now may stay for another click.
  await shows('/settings/tasks', 'Settings')
  await page.getByTestId('task-row').first().waitFor()
  const tries = await page.locator('[data-testid="task-row"][data-status="completed"] [data-testid="task-tries"]').allTextContents()
  check('finished tasks show how many tries they took', tries.length > 0 && tries.every((each) => Number(each) >= 1), tries.join())
  const clear = page.getByTestId('queue-clear-finished')
  await waitFor('the finished tasks to go', async () => {
    const statuses = await page.getByTestId('task-row').evaluateAll((rows) => rows.map((row) => row.dataset.status))
    if (statuses.every((status) => status === 'pending' || status === 'processing')) return true
    if (await clear.isEnabled()) await clear.click()
    return false
  })
  check('Clear finished removes every finished task', true)
  await page.evaluate(() => {
    for (const cell of document.querySelectorAll('.task-when')) cell.textContent = '1/1/2026, 12:00:00 AM'
  })
  await shot('settings-tasks-cleared')
  await api('/library/queue/resume', { method: 'POST' })

  // The desktop window's frame, with the shell's bridge played by the test.
  const desktop = await context.newPage()
  desktop.on('pageerror', (error) => pageErrors.push(error.message))
  await desktop.addInitScript(fakeShellScript(port))
  await desktop.goto(`${base}/`)
  await desktop.getByTestId('title-bar-version').waitFor()
  await waitFor('the desktop gallery', async () => (await desktop.getByTestId('gallery-count').textContent()) === `${ITEMS} items`)
  await waitFor('its thumbnails', () =>
    desktop.evaluate(() => [...document.querySelectorAll('[data-testid="gallery-tile"] img')].every((img) => img.complete)),
  )
  check('the desktop frame shows the title bar', (await desktop.getByTestId('title-bar').count()) === 1)
  await shot('desktop-gallery', desktop)
  const first = await desktop.getByTestId('gallery-tile').first().getAttribute('data-id')
  const detail = await (await fetch(`${base}/api/images?per_page=1`)).json()
  await desktop.evaluate(
    ([id, url]) =>
      window.__QUILLMARSH_SHELL__.dispatch('direct-file-open-requested', {
        id: Number(id),
        filename: 'opened.jpg',
        original_filename: 'opened.jpg',
        file_path: '/home/me/opened.jpg',
        url,
        direct_file_token: 'token-1',
        direct_file: true,
      }),
    [first, detail.images[0].url],
  )
  await desktop.getByTestId('direct-file-lightbox').waitFor()
  await waitFor('the opened picture', () =>
    desktop.evaluate(() => document.querySelector('[data-testid="direct-file-lightbox"] img')?.complete === true),
  )
  await shot('desktop-direct-file', desktop)

  // The same views in a 760 px window.
  const narrowly = async (name, target = page) => {
    const faults = await layoutFaults(target)
    check(`${name} fits a ${NARROW.width} px window`, faults.length === 0, faults.join('; '))
    await shot(`narrow-${name}`, target)
  }
  await page.setViewportSize(NARROW)
  await shows('/?min_height=250', 'Images')
  await waitFor('the pictures', async () => (await count.textContent()) === `${IMAGES} items`)
  await settled()
  await narrowly('gallery')
  await tiles.nth(1).click()
  await waitFor('the full image', () => image.evaluate((img) => img.complete && img.naturalWidth > 0))
  await narrowly('lightbox')
  await page.keyboard.press('Escape')
  // Closing goes back in the history; a navigation started before that
  // traversal ends is aborted by it.
  await image.waitFor({ state: 'detached' })
  await shows('/folders', 'Folders')
  await waitFor('the cover', () => page.getByTestId('folder-cover').evaluate((img) => img.complete && img.naturalWidth > 0))
  await narrowly('folders')
  for (const section of ['directories', 'tasks', 'general']) {
    await shows(`/settings/${section}`, 'Settings')
    if (section === 'directories') await page.getByTestId('directory-row').waitFor()
    // The scan queued above runs once the queue resumed.
    if (section === 'tasks') await page.getByTestId('task-row').first().waitFor()
    await page.evaluate(() => {
      for (const cell of document.querySelectorAll('.task-when')) cell.textContent = '1/1/2026, 12:00:00 AM'
      for (const span of document.querySelectorAll('[data-testid="directory-counters"] span'))
        if (span.textContent.startsWith('scanned ')) span.textContent = 'scanned 1/1/2026, 12:00:00 AM'
    })
    await narrowly(`settings-${section}`)
  }
  await desktop.setViewportSize(NARROW)
  await desktop.goto(`${base}/`)
  await desktop.getByTestId('title-bar-version').waitFor()
  await waitFor('the desktop gallery', async () => (await desktop.getByTestId('gallery-count').textContent()) === `${ITEMS} items`)
  await waitFor('its thumbnails', () =>
    desktop.evaluate(() => [...document.querySelectorAll('[data-testid="gallery-tile"] img')].every((img) => img.complete)),
  )
  await narrowly('desktop-gallery', desktop)

  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({
  prepare,
  imports: ITEMS,
  importMs: 90_000,
  scenario: photograph,
})
