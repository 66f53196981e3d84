// The library in Chromium against the real program (started on its own display, with a temporary data
// directory and a free port): a generated folder of 60 images and 3 videos is added through the page, the
// scan shows in the task view, the gallery fills newest first, follows filters and sort orders, takes a
// new file live and lets deleted and renamed ones go or follow at once; the lightbox shows images at full size,
// steps with the arrow keys, sets a favourite and a rating, plays and seeks a video and says when a file went
// from disk; the directories view shows the library's counts and changes a media flag, and the task view
// pauses the queue. What the page changed is checked on the server.
// Screenshots go to the output folder.
//   with-display node library.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, renameSync, unlinkSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const run = promisify(execFile)
const SMALL = 45
const LARGE = 15
const VIDEOS = 3
const ITEMS = SMALL + LARGE + VIDEOS

const { check, outputDir, run: runTest } = browserTest('library', 240_000)


// The folder: images img-00 (oldest) to img-59 (newest), every fourth one large, then three older videos.
async function makeMedia(folder) {
  mkdirSync(folder, { recursive: true })
  const files = []
  const jobs = []
  let large = 0
  for (let i = 0; i < SMALL + LARGE; i++) {
    const big = i % 4 === 3 && large < LARGE
    if (big) large++
    const name = `img-${String(i).padStart(2, '0')}.${big ? 'jpeg' : 'jpg'}`
    const [width, height] = big ? [1100, 1000] : [320, 240]
    jobs.push(() =>
      run('vips', ['gaussnoise', join(folder, name), String(width), String(height), '--mean', String(70 + i * 2), '--sigma', '45']),
    )
    files.push({ name, width, height, minutesAgo: 100 - i })
  }
  for (let i = 0; i < VIDEOS; i++) {
    const name = `clip-${i}.webm`
    jobs.push(() =>
      run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25`,
        '-t', String(4 + i), '-c:v', 'libvpx', '-b:v', '300k', '-g', '25', join(folder, name)]),
    )
    files.push({ name, width: 320, height: 240, minutesAgo: 200 - i })
  }
  const workers = Array.from({ length: 4 }, async () => {
    while (jobs.length > 0) await jobs.shift()()
  })
  await Promise.all(workers)
  const now = Date.now() / 1000
  for (const file of files) utimesSync(join(folder, file.name), now - file.minutesAgo * 60, now - file.minutesAgo * 60)
  return files
}

async function prepare(work) {
  const folder = join(work, 'media')
  const files = await makeMedia(folder)
  const newest = files.reduce((a, b) => (a.minutesAgo < b.minutesAgo ? a : b))
  return { folder, files, newest }
}

async function runScenario({ context, page, base, api, folder, files, newest }) {
  const pageErrors = []
  const listRequests = []
  const mediaAnswers = []
  const refusedMedia = []
  const watch = (each) => {
    each.on('pageerror', (error) => pageErrors.push(error.message))
    each.on('request', (request) => {
      const url = new URL(request.url())
      if (url.pathname === '/api/images') listRequests.push(url.searchParams)
    })
    each.on('response', (response) => {
      if (!/\/api\/images\/\d+\/file/.test(response.url())) return
      mediaAnswers.push({ url: response.url(), status: response.status() })
      if (response.status() >= 400) response.json().then((body) => refusedMedia.push(body.detail), () => {})
    })
  }
  watch(page)
  const tiles = page.getByTestId('gallery-tile')
  const count = page.getByTestId('gallery-count')
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text })
  const lastList = () => listRequests.at(-1)
  const firstTile = async () => tiles.first().getAttribute('data-filename')

  // 1. The task view, open in a second tab, pauses the queue before the folder is added.
  const tasksTab = await context.newPage()
  watch(tasksTab)
  await tasksTab.goto(`${base}/settings/tasks`)
  await tasksTab.getByTestId('queue-pause').click()
  await tasksTab.getByTestId('queue-resume').waitFor()
  check('pausing the queue in the task view pauses it on the server', (await api('/library/queue/paused')).body?.paused === true)
  await tasksTab.evaluate(() => {
    window.seenStatuses = {}
    const record = () => {
      for (const row of document.querySelectorAll('[data-testid="task-row"]')) {
        const seen = (window.seenStatuses[row.dataset.taskType] ??= [])
        if (seen.at(-1) !== row.dataset.status) seen.push(row.dataset.status)
      }
    }
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, attributes: true })
  })

  // 2. Settings › Directories: bad paths are refused with the server's words, then the folder is added.
  await page.goto(`${base}/settings`)
  const pathInput = page.getByTestId('directory-path-input')
  for (const [path, detail] of [
    [join(folder, 'missing'), `Path does not exist: ${join(folder, 'missing')}`],
    [join(folder, files[0].name), `Path is not a directory: ${join(folder, files[0].name)}`],
  ]) {
    await pathInput.fill(path)
    await page.getByTestId('directory-add').click()
    await toast(detail).waitFor()
    check(`a refused path shows "${detail.split(':')[0]}" in a toast`, true)
  }
  check('nothing was added for them', (await api('/directories')).body?.directories?.length === 0)
  await pathInput.fill(folder)
  await page.getByTestId('directory-add').click()
  await toast('Directory added, initial scan queued').waitFor()
  await page.getByTestId('directory-row').waitFor()
  const directories = (await api('/directories')).body.directories
  check('the folder is added on the server', directories.length === 1 && directories[0].path === folder, JSON.stringify(directories))
  const directory = directories[0]

  // 3. The scan waits in the paused queue, then runs and completes once resumed.
  await tasksTab.bringToFront()
  const scanRow = tasksTab.locator('[data-testid="task-row"][data-task-type="scan_directory"]')
  await scanRow.first().waitFor()
  check('the task view shows the scan waiting while paused', (await scanRow.first().getAttribute('data-status')) === 'pending')
  await tasksTab.getByTestId('queue-resume').click()
  await tasksTab.getByTestId('queue-pause').waitFor()
  check('resuming in the task view resumes the queue on the server', (await api('/library/queue/paused')).body?.paused === false)
  await waitFor('the scan to complete in the task view', async () => (await scanRow.first().getAttribute('data-status')) === 'completed')
  // The imports finish in tasks of their own (video durations, thumbnails); the sort orders need them.
  await waitFor(
    'the queue to finish',
    async () => {
      const counts = (await api('/library/queue')).body?.by_status ?? {}
      return !counts.pending && !counts.processing
    },
    60_000,
  )
  await waitFor('the task view to show it', async () => (await tasksTab.getByTestId('queue-count-processing').textContent()).startsWith('0'))
  const seen = await tasksTab.evaluate(() => window.seenStatuses)
  check('the task view showed the scan waiting and completed', seen.scan_directory?.[0] === 'pending' && seen.scan_directory.includes('completed'), JSON.stringify(seen))
  check('the task view showed work running', Object.values(seen).some((statuses) => statuses.includes('processing')), JSON.stringify(seen))
  await tasksTab.screenshot({ path: join(outputDir, 'settings-tasks.png') })

  // 4. The gallery fills, newest first, with thumbnails.
  await page.bringToFront()
  await page.getByRole('link', { name: 'Images' }).click()
  await waitFor(`${ITEMS} items in the gallery`, async () => (await count.textContent()) === `${ITEMS} items`)
  check('the gallery shows the newest item first', (await firstTile()) === newest.name, await firstTile())
  await waitFor('thumbnails', () => tiles.first().locator('img').evaluate((img) => img.complete && img.naturalWidth > 0))
  const request = lastList()
  check(
    'the list request sends sort, page and a per_page of 50..400 only',
    [...request.keys()].join() === 'sort,page,per_page' && request.get('sort') === 'newest' && Number(request.get('per_page')) >= 50 && Number(request.get('per_page')) <= 400,
    request.toString(),
  )
  const domTiles = await tiles.count()
  check('only the tiles near the viewport are in the DOM', domTiles > 0 && domTiles < ITEMS, `${domTiles} tiles`)
  await page.screenshot({ path: join(outputDir, 'gallery.png') })

  // 5. Filters and sort orders change the grid and the request.
  await page.getByTestId('filter-media-type').selectOption('video')
  await waitFor('the videos', async () => (await count.textContent()) === `${VIDEOS} items`)
  check('the media type filter shows the videos only', (await tiles.count()) === VIDEOS && (await page.getByTestId('tile-video').count()) === VIDEOS)
  check('it sends media_type and nothing else that is unset', [...lastList().keys()].join() === 'media_type,sort,page,per_page', lastList().toString())
  await page.getByTestId('filter-media-type').selectOption('')
  await page.getByTestId('filter-min-height').fill('1000')
  await waitFor('the large images', async () => (await count.textContent()) === `${LARGE} items`)
  check('the minimum height filter keeps the large images', (await tiles.first().getAttribute('data-filename')).endsWith('.jpeg'))
  check('it sends min_height', lastList().get('min_height') === '1000' && !lastList().has('media_type'), lastList().toString())
  await page.getByTestId('filter-clear').click()
  await waitFor('the whole list', async () => (await count.textContent()) === `${ITEMS} items`)

  const sorted = (compare) => [...files].sort(compare)[0].name
  const expectations = {
    newest: newest.name,
    oldest: sorted((a, b) => b.minutesAgo - a.minutesAgo),
    filename_asc: sorted((a, b) => a.name.localeCompare(b.name)),
    filename_desc: sorted((a, b) => b.name.localeCompare(a.name)),
    resolution_high: null,
    resolution_low: null,
    duration_longest: 'clip-2.webm',
  }
  for (const option of await page.getByTestId('sort-select').locator('option').all()) {
    const sort = await option.getAttribute('value')
    const before = listRequests.length
    const changes = (await page.getByTestId('sort-select').inputValue()) !== sort
    await page.getByTestId('sort-select').selectOption(sort)
    if (changes) await waitFor(`the ${sort} list`, async () => listRequests.slice(before).some((params) => params.get('sort') === sort))
    await waitFor(`tiles in ${sort} order`, async () => (await tiles.count()) > 0 && (await count.textContent()) === `${ITEMS} items`)
    const first = await firstTile()
    if (expectations[sort]) check(`sort ${sort} puts ${expectations[sort]} first`, first === expectations[sort], first)
    else if (sort === 'resolution_high') check('sort resolution_high puts a large image first', first.endsWith('.jpeg'), first)
    else if (sort === 'resolution_low') check('sort resolution_low puts a small item first', !first.endsWith('.jpeg'), first)
    else if (sort === 'filesize_largest') check('sort filesize_largest puts a large image first', first.endsWith('.jpeg'), first)
    else if (sort === 'filesize_smallest') check('sort filesize_smallest puts a small item first', !first.endsWith('.jpeg'), first)
    else check(`sort ${sort} shows the list`, Boolean(first))
  }
  await page.getByTestId('sort-select').selectOption('newest')
  await waitFor('newest first again', async () => (await firstTile()) === newest.name)

  // 6. The lightbox: full size, arrow keys, favourite, rating.
  await tiles.first().click()
  const image = page.getByTestId('lightbox-image')
  await waitFor('the full image', () => image.evaluate((img) => img.complete && img.naturalWidth > 0))
  check('the lightbox shows the image at its full size', (await image.evaluate((img) => img.naturalWidth)) === newest.width)
  await page.keyboard.press('ArrowRight')
  const second = [...files].sort((a, b) => a.minutesAgo - b.minutesAgo)[1].name
  await waitFor('the next item', async () => (await page.getByTestId('lightbox-title').textContent()) === second)
  check('ArrowRight steps to the next item', true)
  await page.keyboard.press('ArrowLeft')
  await waitFor('the first item again', async () => (await page.getByTestId('lightbox-title').textContent()) === newest.name)
  check('ArrowLeft steps back', true)
  await page.getByTestId('lightbox-favorite').click()
  await waitFor('the favourite', async () => (await page.getByTestId('lightbox-favorite').getAttribute('aria-pressed')) === 'true')
  await page.getByTestId('lightbox-rating-r').click()
  await waitFor('the rating', async () => (await page.getByTestId('lightbox-rating-r').getAttribute('aria-pressed')) === 'true')
  const id = Number(await tiles.first().getAttribute('data-id'))
  const detail = (await api(`/images/${id}?directory_id=${directory.id}&library_id=${directory.library_id}`)).body
  check('the favourite and the rating are stored on the server', detail?.is_favorite === true && detail?.rating === 'r', JSON.stringify(detail))
  await page.screenshot({ path: join(outputDir, 'lightbox.png') })
  await page.keyboard.press('Escape')
  await page.getByTestId('media-lightbox').waitFor({ state: 'detached' })
  check('Escape closes the lightbox', true)
  check('the tile shows the favourite', (await tiles.first().getAttribute('data-favorite')) === 'true')
  await page.getByTestId('filter-favorites').selectOption('only')
  await waitFor('the favourites', async () => (await count.textContent()) === '1 item')
  check('the favourites filter keeps the favourite', (await firstTile()) === newest.name && lastList().get('favorites_only') === 'true')
  await page.getByTestId('filter-clear').click()

  // 7. A video plays and seeks; the browser asks for byte ranges.
  await page.getByTestId('filter-media-type').selectOption('video')
  await waitFor('the videos', async () => (await count.textContent()) === `${VIDEOS} items`)
  await tiles.first().click()
  const video = page.getByTestId('lightbox-video')
  await waitFor('the video to load', () => video.evaluate((element) => element.readyState >= 1))
  const seeked = await video.evaluate(
    (element) =>
      new Promise((resolve) => {
        element.addEventListener('seeked', () => resolve(element.currentTime), { once: true })
        element.currentTime = 2.5
      }),
  )
  check('the video seeks', Math.abs(seeked - 2.5) < 0.1, String(seeked))
  await waitFor('the video to play', () => video.evaluate((element) => !element.paused && element.currentTime > 2.5))
  check('the video plays', true)
  check('the video arrives in byte ranges', mediaAnswers.some((answer) => answer.status === 206), JSON.stringify(mediaAnswers))
  await page.keyboard.press('Escape')
  await page.getByTestId('filter-clear').click()
  await waitFor('the whole list', async () => (await count.textContent()) === `${ITEMS} items`)

  // 8. The gallery follows the folder live: a new file shows, a deleted one goes, a renamed one takes its new
  // name, all without a reload.
  await run('vips', ['gaussnoise', join(folder, 'img-new.jpg'), '320', '240', '--mean', '30', '--sigma', '20'])
  await waitFor('the new file in the gallery', async () => (await count.textContent()) === `${ITEMS + 1} items`, 60_000)
  check('a file added to the folder appears without a reload', (await firstTile()) === 'img-new.jpg', await firstTile())
  const tileOf = (id) => page.locator(`[data-testid="gallery-tile"][data-id="${id}"]`)
  const removedName = await tiles.nth(3).getAttribute('data-filename')
  const removedId = await tiles.nth(3).getAttribute('data-id')
  const removedAt = Date.now()
  unlinkSync(join(folder, removedName))
  await waitFor(
    'the deleted file to leave the gallery',
    async () => (await tileOf(removedId).count()) === 0 && (await count.textContent()) === `${ITEMS} items`,
    20_000,
  )
  const tookMs = Date.now() - removedAt
  // How quickly is bench/watch-burst's to time (deletions among its burst); here, that it goes without a reload.
  check('With the gallery open, rm of a watched picture removes its tile', true, `${tookMs} ms`)

  await run('vips', ['gaussnoise', join(folder, 'a.jpg'), '320', '240', '--mean', '200', '--sigma', '20'])
  await waitFor('a.jpg in the gallery', async () => (await firstTile()) === 'a.jpg', 60_000)
  const renamedId = await tiles.first().getAttribute('data-id')
  renameSync(join(folder, 'a.jpg'), join(folder, 'b.jpg'))
  await waitFor('the new name on the tile', async () => (await tileOf(renamedId).getAttribute('data-filename')) === 'b.jpg', 20_000)
  check('mv a.jpg b.jpg shows "b.jpg" on the tile', true)
  await page.getByTestId('filter-filename').fill('b')
  await waitFor('the search for "b"', async () => lastList()?.get('filename') === 'b' && (await firstTile()) === 'b.jpg')
  check('a search for "b" finds the renamed file', true)
  const byName = async (name) => (await api(`/images?filename=${encodeURIComponent(name)}`)).body?.total
  check('the server finds it by its new name only', (await byName('b.jpg')) === 1 && (await byName('a.jpg')) === 0)
  await page.getByTestId('filter-clear').click()
  await waitFor('the whole list', async () => (await count.textContent()) === `${ITEMS + 1} items`)

  // A file that went while its folder was not watched is still listed: the lightbox says why it cannot be shown,
  // and clean-deleted forgets it, taking its tile.
  const patchDirectory = (body) =>
    api(`/directories/${directory.id}`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  check('the folder is no longer watched', (await patchDirectory({ enabled: false })).status === 200)
  // Items the browser has not loaded yet, so no copy of them is in its cache.
  await tiles.nth(4).click()
  const goneName = await tiles.nth(5).getAttribute('data-filename')
  const goneId = await tiles.nth(5).getAttribute('data-id')
  unlinkSync(join(folder, goneName))
  await page.keyboard.press('ArrowRight')
  const failure = page.getByTestId('lightbox-error')
  await failure.waitFor()
  // The page asked the server why (its last refused answer for that file).
  const said = await waitFor('the refusal', async () => refusedMedia.at(-1))
  const reason = page.getByTestId('lightbox-error-reason')
  check(
    "a file deleted on disk shows the server's text in the lightbox",
    (await reason.textContent()) === said && (await page.getByTestId('lightbox-image').count()) === 0,
    `${await reason.textContent()} / ${said}`,
  )
  check('with the download of the original as a way out', (await failure.getByTestId('lightbox-download').count()) === 1)
  await page.screenshot({ path: join(outputDir, 'lightbox-missing-file.png') })
  check('the lightbox asked about the deleted file', mediaAnswers.some((answer) => answer.url.includes(`/images/${goneId}/file`) && answer.status === 404))
  await page.keyboard.press('Escape')
  check('the folder is watched again', (await patchDirectory({ enabled: true })).status === 200)
  const cleaned = await api(`/directories/${directory.id}/clean-deleted`, { method: 'POST' })
  check('clean-deleted forgets the file', cleaned.body?.removed === 1, JSON.stringify(cleaned.body))
  await waitFor('its tile to go', async () => (await tileOf(goneId).count()) === 0 && (await count.textContent()) === `${ITEMS} items`)
  check('the tile of a file clean-deleted goes without a reload', true)

  // 9. Settings › Directories: counters, a media flag and the rescan it queues; the task view pauses.
  await page.getByRole('link', { name: 'Settings' }).click()
  const row = page.getByTestId('directory-row')
  await row.waitFor()
  const stats = (await api('/library/stats')).body
  const imageCount = row.getByTestId('directory-image-count')
  await waitFor('the counters', async () => (await imageCount.textContent()) === `${stats?.total_images} items`, 10_000).catch(() => {})
  const counted = await imageCount.textContent()
  check(
    'the directory counts what the library counts',
    counted === `${stats?.total_images} items` && stats?.total_images === ITEMS,
    `${counted} / ${JSON.stringify(stats)}`,
  )
  const scansBefore = (await api('/library/queue/tasks?task_type=scan_directory')).body.total
  // A click rather than uncheck(): live import progress may redraw the row
  // between the click and Playwright's immediate look at the box; what
  // counts is the stored flag and the box that follows it.
  const videos = row.getByTestId('directory-show_videos')
  await videos.click()
  await waitFor('the flag off on the server', async () => (await api('/directories')).body.directories[0].show_videos === false)
  await waitFor('the box shows the flag off', async () => !(await videos.isChecked()))
  check('switching videos off is stored', true)
  await videos.click()
  await waitFor('the flag on again', async () => (await api('/directories')).body.directories[0].show_videos === true)
  await waitFor('the box shows the flag on', async () => videos.isChecked())
  const scansAfter = (await api('/library/queue/tasks?task_type=scan_directory')).body.total
  check('switching a media type on queues a rescan', scansAfter === scansBefore + 1, `${scansBefore} -> ${scansAfter}`)
  await page.screenshot({ path: join(outputDir, 'settings-directories.png') })
  await page.getByRole('link', { name: 'Tasks' }).click()
  await waitFor('the rescan in the task view', async () => (await page.locator('[data-testid="task-row"][data-task-type="scan_directory"]').count()) >= 2)
  check('the rescan appears in the task view', true)
  await page.getByTestId('queue-pause').click()
  await page.getByTestId('queue-resume').waitFor()
  check('pausing the queue in the task view is reflected on the server', (await api('/library/queue/paused')).body?.paused === true)

  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({ prepare, scenario: runScenario })
