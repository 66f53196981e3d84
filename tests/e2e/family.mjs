// Family mode, saved searches and the video settings in Chromium against the real program (started on its own
// display, with a temporary data directory and a free port), with two generated folders: a PIN is set and one
// folder marked not family safe; locking shrinks the gallery, unlocking with the PIN brings it back (after a wrong
// PIN is refused); a lightbox open on an item of that folder closes when another client locks; a search is saved,
// applied and deleted; the video settings are changed and kept over a reload.
// Screenshots of the General section, the PIN prompt, the locked gallery, Video and the saved-search menu go to
// the output folder.
//   with-display node family.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { basename, join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('family')
const run = promisify(execFile)

const FOLDERS = { safe: 2, grown: 1 }
const PIN = '2468'

async function makePictures(folder, count) {
  mkdirSync(folder, { recursive: true })
  for (let i = 0; i < count; i++)
    await run('vips', ['gaussnoise', join(folder, `${basename(folder)}-${i}.png`), '48', '32', '--mean', String(60 + i * 40), '--sigma', '30'])
}

async function prepare(work) {
  const library = join(work, 'library')
  await Promise.all(Object.entries(FOLDERS).map(([name, count]) => makePictures(join(library, name), count)))
  // Added from the page later, while family mode is locked.
  const later = join(work, 'later')
  await makePictures(later, 1)
  return { library, later, folders: Object.keys(FOLDERS).map((name) => join(library, name)) }
}

async function runScenario({ page, base, api, library, later }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const count = () => page.getByTestId('gallery-count')
  const counted = (text) => waitFor(`the gallery to count ${text}`, async () => (await count().textContent()) === text)
  const listed = async () => (await api('/directories')).body.directories

  // 1. Family mode on, with a PIN of two matching masked fields.
  await page.goto(`${base}/settings/general`)
  await page.getByTestId('family-enabled').click()
  await waitFor('family mode on', async () => (await api('/settings/family-mode')).body?.enabled === true)
  await page.getByTestId('family-pin-new').fill(PIN)
  await page.getByTestId('family-pin-again').fill(PIN)
  await page.getByTestId('family-pin-save').click()
  await page.getByTestId('family-pin-state').filter({ hasText: /^PIN set$/ }).waitFor()
  check('the PIN fields are masked', (await page.getByTestId('family-pin-new').getAttribute('type')) === 'password')
  check('the server holds a PIN', (await api('/settings/family-mode')).body?.has_pin === true)
  await page.getByTestId('family-lock').waitFor()
  await page.screenshot({ path: join(outputDir, 'general.png') })

  // 2. One folder is not family safe.
  await page.goto(`${base}/settings/directories`)
  const grown = page.locator(`[data-testid="directory-row"][data-path="${join(library, 'grown')}"]`)
  await grown.getByTestId('directory-family_safe').click()
  await waitFor('the folder marked', async () => (await listed()).some((each) => each.name === 'grown' && !each.family_safe))

  // 3. Locking hides it in the gallery.
  await page.goto(`${base}/`)
  await counted('3 items')
  await page.getByTestId('family-lock').click()
  await page.getByTestId('family-locked').waitFor()
  await counted('2 items')
  check('locking shrinks the gallery', true)
  await page.screenshot({ path: join(outputDir, 'locked-gallery.png') })

  // 4. A wrong PIN is refused in the prompt; the right one unlocks and the gallery is whole again.
  await page.getByTestId('family-locked').click()
  const pin = page.getByTestId('family-pin-input')
  check('the PIN prompt is masked', (await pin.getAttribute('type')) === 'password')
  await pin.fill('0000')
  await pin.press('Enter')
  await page.getByTestId('family-pin-refusal').filter({ hasText: 'Invalid PIN' }).waitFor()
  await page.screenshot({ path: join(outputDir, 'pin-prompt.png') })
  await pin.fill(PIN)
  await pin.press('Enter')
  await page.getByTestId('family-lock').waitFor()
  await counted('3 items')
  check('unlocking with the PIN brings the folder back', (await api('/settings/family-mode')).body?.is_locked === false)

  // 4b. A lock made elsewhere (another tab, another device) closes a lightbox open on an item it hides.
  await page.locator('[data-testid="gallery-tile"][data-filename="grown-0.png"]').click()
  await page.getByTestId('media-lightbox').waitFor()
  const locked = await api('/settings/family-mode/lock', { method: 'POST' })
  check('another client locks', locked.status === 200, JSON.stringify(locked.body))
  await page.getByTestId('media-lightbox').waitFor({ state: 'detached' })
  await counted('2 items')
  check('the lightbox on a hidden item closes and the gallery shrinks', true)
  await page.getByTestId('family-locked').click()
  await page.getByTestId('family-pin-input').fill(PIN)
  await page.getByTestId('family-pin-input').press('Enter')
  await page.getByTestId('family-lock').waitFor()
  await counted('3 items')

  // 4c. A folder added from the page while family mode is locked is stored as not family-safe, the page says so,
  // and none of its pictures shows until unlocking.
  await page.getByTestId('family-lock').click()
  await page.getByTestId('family-locked').waitFor()
  await page.goto(`${base}/settings/directories`)
  await page.getByTestId('directory-path-input').fill(later)
  await page.getByTestId('directory-add').click()
  await page.getByTestId('toast').filter({ hasText: 'added as not family-safe' }).waitFor()
  check('the page says a folder added under the lock stays hidden', true)
  await page.screenshot({ path: join(outputDir, 'added-under-lock.png') })
  check('the folder is not listed while locked', !(await listed()).some((directory) => directory.path === later))
  await waitFor('the new folder to be scanned', async () => {
    const queue = (await api('/library/queue')).body?.by_status ?? {}
    return !queue.pending && !queue.processing
  })
  await page.goto(`${base}/`)
  await counted('2 items')
  check('its pictures stay hidden while locked', (await api('/images?per_page=1')).body?.total === 2)
  await page.getByTestId('family-locked').click()
  await page.getByTestId('family-pin-input').fill(PIN)
  await page.getByTestId('family-pin-input').press('Enter')
  await page.getByTestId('family-lock').waitFor()
  await counted('4 items')
  const added = (await listed()).find((directory) => directory.path === later)
  check('once unlocked it is listed as not family-safe', added?.family_safe === false, JSON.stringify(added))
  check('unlocking shows its pictures', true)

  // 5. A search is saved, applied from the menu and deleted.
  await page.goto(`${base}/?sort=oldest`)
  await page.getByTestId('saved-search-open-save').click()
  await page.getByTestId('saved-search-name').fill('Oldest first')
  await page.getByTestId('saved-search-save').click()
  await waitFor('the saved search', async () => (await api('/settings/saved-searches')).body?.searches?.length === 1)
  const saved = (await api('/settings/saved-searches')).body.searches[0]
  check('the search holds its sort and gallery', saved.filters?.sort === 'oldest' && saved.filters?.view === 'images', JSON.stringify(saved))
  await page.goto(`${base}/`)
  await page.getByTestId('saved-search-menu').click()
  await page.getByTestId('saved-search-entry').waitFor()
  await page.screenshot({ path: join(outputDir, 'saved-search-menu.png') })
  await page.getByTestId('saved-search-entry').getByText('Oldest first').click()
  await page.waitForURL((url) => url.searchParams.get('sort') === 'oldest')
  check('choosing the search sets the address', true)
  await page.getByTestId('saved-search-menu').click()
  await page.getByTestId('saved-search-entry-delete').click()
  await page.getByTestId('saved-search-entry').waitFor({ state: 'detached' })
  check('deleting forgets it on the server', (await api('/settings/saved-searches')).body?.searches?.length === 0)

  // 6. The video settings are kept over a reload.
  await page.goto(`${base}/settings/video`)
  const delay = page.getByTestId('video-auto-advance-delay')
  await delay.fill('12')
  await delay.press('Enter')
  await waitFor('the delay stored', async () => (await api('/settings/video-playback')).body?.auto_advance_delay === 12)
  await page.getByTestId('video-auto-advance').click()
  await waitFor('auto-advance stored', async () => (await api('/settings/video-playback')).body?.auto_advance_enabled === true)
  await page.getByTestId('video-player-mode').selectOption('native')
  await waitFor('the player stored', async () => (await api('/settings/video-playback')).body?.desktop_player_mode === 'native')
  await page.reload()
  await page.getByTestId('video-section').waitFor()
  check(
    'the video settings are kept',
    (await delay.inputValue()) === '12' &&
      (await page.getByTestId('video-auto-advance').isChecked()) &&
      (await page.getByTestId('video-player-mode').inputValue()) === 'native',
  )
  await page.screenshot({ path: join(outputDir, 'video.png') })

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, imports: 3, scenario: runScenario })
