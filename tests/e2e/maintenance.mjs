// Keeping the library true to disk, in Chromium against the real program (started on its own display, with a
// temporary data directory and a free port): a folder holding one favourite is pruned into a dumpster folder typed
// in the dialog; a folder is verified and repaired from its row after files were deleted and moved behind the
// program's back; a selection is verified and repaired as a whole; an item whose drive is gone shows "Offline" in
// the gallery and the lightbox offers nothing destructive for it; an item whose file is gone leaves the gallery
// through the lightbox's Remove from library; the three library maintenance buttons report what they did. Each
// change is checked on the server (and on disk). Screenshots of the row results, the prune dialog, the selection
// results, the offline tile and the two lightboxes go to the output folder.
//   with-display node maintenance.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, unlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { randomBytes } from 'node:crypto'
import { browserTest } from './browserTest.mjs'
import { libraryRoot, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('maintenance')
const run = promisify(execFile)

// The watched folders and their pictures (each a different picture, so each is an image of its own).
const FOLDERS = {
  tidy: ['keep-me.png', 'two.png', 'sub/three.png'],
  checks: ['a.png', 'b.png', 'c.png', 'f.png', 'stay.png'],
  drive: ['d.png', 'e.png'],
}

async function makePictures(folder, names, offset) {
  for (const [index, name] of names.entries()) {
    const path = join(folder, name)
    mkdirSync(join(path, '..'), { recursive: true })
    await run('vips', ['gaussnoise', path, '48', '32', '--mean', String(30 + (offset + index) * 18), '--sigma', '25'])
  }
}

async function prepare(work) {
  const library = join(work, 'library')
  await Promise.all(Object.entries(FOLDERS).map(([name, files], index) => makePictures(join(library, name), files, index * 6)))
  return { library, folders: Object.keys(FOLDERS).map((name) => join(library, name)) }
}


async function runScenario({ page, base, api, work, library, dataDir }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const json = (method, body) => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text })
  const row = (path) => page.locator(`[data-testid="directory-row"][data-path="${path}"]`)
  const dialog = page.getByRole('dialog')
  const listed = async () => (await api('/directories')).body.directories
  const expected = Object.fromEntries(Object.entries(FOLDERS).map(([name, files]) => [name, files.length]))

  await waitFor(
    'the first scans',
    async () => {
      const directories = await listed()
      const counts = (await api('/library/queue')).body?.by_status ?? {}
      return directories.every((each) => each.image_count === expected[each.name]) && !counts.pending && !counts.processing
    },
    60_000,
  )
  const directories = Object.fromEntries((await listed()).map((each) => [each.name, each]))
  const itemsOf = async (name) =>
    (await api('/images?per_page=400')).body.images.filter(
      (image) => image.directory_id === directories[name].id,
    )
  const recordOf = async (name, file) => (await itemsOf(name)).find((image) => image.original_filename === file || image.filename === file)
  const switchWatching = async (name, enabled) =>
    check(`${name} is ${enabled ? '' : 'no longer '}watched`, (await api(`/directories/${directories[name].id}`, json('PATCH', { enabled }))).status === 200)
  const root = libraryRoot(dataDir)
  const uuid = directories.tidy.library_id

  // 1. Prune: the favourite stays, the others move to the dumpster typed in the dialog.
  const tidy = join(library, 'tidy')
  const favourite = await recordOf('tidy', 'keep-me.png')
  const starred = await api(`/images/${favourite.id}/favorite?directory_id=${favourite.directory_id}&library_id=${uuid}`, { method: 'POST' })
  check('the favourite is set', starred.body?.is_favorite === true, JSON.stringify(starred.body))
  const before = Object.fromEntries(['two.png', 'sub/three.png'].map((name) => [name, readFileSync(join(tidy, name))]))
  await page.goto(`${base}/settings/directories`)
  await row(tidy).waitFor()
  await row(tidy).getByTestId('directory-prune').click()
  await page.getByRole('dialog', { name: 'Prune “tidy”?' }).waitFor()
  const said = await dialog.textContent()
  check('the prune dialog says the non-favourites move to the folder’s dumpster and favourites stay',
    said.includes(`${tidy}/dumpster`) && said.includes('Favourites stay where they are'), said)
  const trash = join(work, 'trash')
  await dialog.getByTestId('prune-dumpster-input').fill(trash)
  await page.screenshot({ path: join(outputDir, 'prune-dialog.png') })
  await dialog.getByTestId('dialog-confirm').click()
  const dumpster = join(trash, uuid, String(directories.tidy.id))
  await toast(`tidy: 2 files moved to ${dumpster}, 0 failed`).waitFor()
  await dialog.waitFor({ state: 'detached' })
  check('the toast names what moved, what failed and the dumpster folder', true)
  const remaining = await itemsOf('tidy')
  check('only the favourite stays in the library', remaining.length === 1 && remaining[0].id === favourite.id, JSON.stringify(remaining.map((each) => each.filename)))
  check('the favourite stays on disk', existsSync(join(tidy, 'keep-me.png')))
  check(
    'the others lie byte-identical in the dumpster and no longer in the folder',
    Object.entries(before).every(([name, bytes]) => !existsSync(join(tidy, name)) && readFileSync(join(dumpster, name)).equals(bytes)),
  )

  // 2. Verify and repair from the row, after files were deleted and moved while the folder was not watched.
  const checks = join(library, 'checks')
  const checksRow = row(checks)
  const result = checksRow.getByTestId('directory-check')
  await switchWatching('checks', false)
  unlinkSync(join(checks, 'b.png'))
  // A row's check ends in its result line or its refusal, in place of whatever the row said before.
  const checkRow = async (button) => {
    const previous = await result.textContent()
    await checksRow.getByTestId(button).click()
    await waitFor(`the ${button} result`, async () =>
      (await result.getAttribute('data-state')) !== 'working' && (await result.textContent()) !== previous)
  }
  await checkRow('directory-verify')
  check('the row shows the verify counts', (await result.textContent()) === '4 verified, 1 removed, 0 offline', await result.textContent())
  check('the deleted file’s record is gone on the server', !(await recordOf('checks', 'b.png')))
  await checksRow.screenshot({ path: join(outputDir, 'row-verified.png') })
  mkdirSync(join(checks, 'moved'))
  renameSync(join(checks, 'a.png'), join(checks, 'moved', 'a.png'))
  await checkRow('directory-repair')
  check('the row shows the repair counts', (await result.textContent()) === '3 confirmed, 1 relinked, 0 removed', await result.textContent())
  const relinked = await recordOf('checks', 'a.png')
  check('the moved file’s record follows it', relinked?.file_path === join(checks, 'moved', 'a.png') && relinked.file_status === 'available', JSON.stringify(relinked))
  await checksRow.screenshot({ path: join(outputDir, 'row-repaired.png') })

  // 3. A file deleted while its folder was not watched: the lightbox removes it from the library.
  await page.getByRole('link', { name: 'Images' }).click()
  const vanished = await recordOf('checks', 'c.png')
  unlinkSync(join(checks, 'c.png'))
  const vanishedTile = page.locator(`[data-testid="gallery-tile"][data-id="${vanished.id}"][data-filename="c.png"]`)
  await vanishedTile.click()
  await page.getByTestId('lightbox-remove-missing').waitFor()
  check('the lightbox says the file is not on disk', (await page.getByTestId('lightbox-error-reason').textContent()) === 'File not found on disk')
  await page.screenshot({ path: join(outputDir, 'lightbox-missing.png') })
  await page.getByTestId('lightbox-remove-missing').click()
  await toast('Removed c.png from the library').waitFor()
  await page.getByTestId('media-lightbox').waitFor({ state: 'detached' })
  await vanishedTile.waitFor({ state: 'detached' })
  check('the item leaves the gallery', true)
  check('its record is gone on the server', !(await recordOf('checks', 'c.png')))

  // 4. Two of the library maintenance buttons: cleaning and remaking thumbnails.
  await page.getByRole('link', { name: 'Settings' }).click()
  const panel = page.getByTestId('library-maintenance')
  await panel.waitFor()
  unlinkSync(join(checks, 'moved', 'a.png'))
  await panel.getByTestId('maintenance-clean').click()
  const cleaned = panel.getByTestId('maintenance-clean-result')
  await waitFor('the clean result', async () => (await cleaned.textContent()).startsWith('Removed'))
  check('Clean missing files reports its count', (await cleaned.textContent()) === 'Removed 1 missing file references', await cleaned.textContent())
  check('the deleted file’s record is gone on the server', !(await recordOf('checks', 'a.png')))

  const kept = await recordOf('drive', 'd.png')
  const thumbnail = join(root, 'thumbnails', `${kept.file_hash.slice(0, 16)}.webp`)
  check('the thumbnail to remake is there first', existsSync(thumbnail))
  unlinkSync(thumbnail)
  await panel.getByTestId('maintenance-thumbnails').click()
  const remade = panel.getByTestId('maintenance-thumbnails-result')
  await waitFor('the remake result', async () => (await remade.textContent()).endsWith('failed'))
  check('Remake missing thumbnails reports its counts', (await remade.textContent()) === '1 of 1 missing thumbnails remade, 0 failed', await remade.textContent())
  check('the thumbnail is back on disk', existsSync(thumbnail))
  // The toasts are sent away (a click does that) so that none covers the panel in its picture.
  const toasts = page.getByTestId('toast')
  while ((await toasts.count()) > 0) await toasts.first().click().catch(() => {})
  await panel.screenshot({ path: join(outputDir, 'maintenance.png') })

  // 5. The drive: one record names a file on a drive that is not there (written as the program would have left
  // it); its file is gone with the drive.
  const drive = join(library, 'drive')
  const unplugged = `/qm-offline-${randomBytes(6).toString('hex')}/pics/e.png`
  await run('sqlite3', ['-cmd', '.timeout 20000', join(root, 'directories', `${directories.drive.id}.db`),
    `UPDATE image_files SET original_path = '${unplugged}' WHERE original_path = '${join(drive, 'e.png')}'`])
  unlinkSync(join(drive, 'e.png'))
  check('the record names the unplugged drive', (await recordOf('drive', 'e.png'))?.file_path === unplugged)

  // 6. The selection: verified as a whole, then repaired, with a stray thumbnail in the library's folder.
  await row(drive).getByTestId('directory-select').check()
  await checksRow.getByTestId('directory-select').check()
  await page.getByTestId('selection-verify').click()
  const results = page.getByTestId('selection-results')
  await page.locator('[data-testid="selection-results"][data-check="verify"]').waitFor()
  const messages = async () => (await page.getByTestId('selection-results-message').allTextContents()).join(' | ')
  check('the selection shows the verification’s message', (await messages()) === 'Verified 2 directories: 3 OK, 0 deleted, 1 offline', await messages())
  const lines = async () => (await page.getByTestId('selection-result').allTextContents()).sort()
  check('and each folder’s result', JSON.stringify(await lines()) === JSON.stringify(['checks2 verified, 0 removed, 0 offline', 'drive1 verified, 0 removed, 1 offline']), JSON.stringify(await lines()))
  check('the server marks the record offline', (await recordOf('drive', 'e.png'))?.file_status === 'drive_offline')
  await results.screenshot({ path: join(outputDir, 'selection-verified.png') })
  const stray = join(root, 'thumbnails', '0000000000000000.webp')
  writeFileSync(stray, readFileSync(join(library, 'drive', 'd.png')))
  await page.getByTestId('selection-repair').click()
  await page.locator('[data-testid="selection-results"][data-check="repair"]').waitFor()
  const repairMessage = await messages()
  check('the selection shows the repair’s message', /^Repaired 2 directories: .* 1 orphan thumbnails cleaned$/.test(repairMessage), repairMessage)
  check('and the orphan thumbnails cleaned', (await page.getByTestId('selection-results-orphans').textContent()) === '1 orphan thumbnail cleaned')
  check('and each folder’s result', JSON.stringify(await lines()) === JSON.stringify(['checks2 confirmed, 0 relinked, 0 removed', 'drive1 confirmed, 0 relinked, 0 removed']), JSON.stringify(await lines()))
  check('the stray thumbnail is gone', !existsSync(stray))
  check('the offline record stays', (await recordOf('drive', 'e.png'))?.file_status === 'drive_offline')
  await results.screenshot({ path: join(outputDir, 'selection-repaired.png') })

  // 7. The gallery shows the offline item; the lightbox says its drive is offline and offers no removal.
  await page.getByRole('link', { name: 'Images' }).click()
  const offlineTile = page.locator('[data-testid="gallery-tile"][data-filename="e.png"]')
  await offlineTile.waitFor()
  await waitFor('the offline badge', async () => (await offlineTile.getAttribute('data-offline')) === 'true')
  check('the offline item shows the "Offline" badge', (await offlineTile.getByTestId('tile-offline').textContent()) === 'Offline')
  const others = await page.locator('[data-testid="gallery-tile"][data-offline="true"]').count()
  check('and no other tile does', others === 1, String(others))
  await waitFor('its thumbnail', () => offlineTile.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0))
  await page.screenshot({ path: join(outputDir, 'gallery-offline.png') })
  await offlineTile.screenshot({ path: join(outputDir, 'offline-tile.png') })
  await offlineTile.click()
  await page.getByTestId('lightbox-offline').waitFor()
  check('the lightbox says the drive is offline', (await page.getByTestId('lightbox-offline-note').textContent()).includes('drive that holds this file is offline'))
  check('and offers no removal', (await page.getByTestId('lightbox-remove-missing').count()) === 0)
  await page.screenshot({ path: join(outputDir, 'lightbox-offline.png') })
  await page.keyboard.press('Escape')
  await page.getByTestId('media-lightbox').waitFor({ state: 'detached' })

  // 8. The third maintenance button: every file verified in a queued task, which Settings › Tasks shows.
  await page.getByRole('link', { name: 'Settings' }).click()
  await panel.waitFor()
  unlinkSync(join(checks, 'f.png'))
  await panel.getByTestId('maintenance-verify').click()
  await toast('File verification queued').waitFor()
  check('Verify all files says it is queued', true)
  await page.getByTestId('settings-nav').getByRole('link', { name: 'Tasks' }).click()
  const task = page.locator('[data-testid="task-row"][data-task-type="verify_files"]')
  await task.first().waitFor()
  await waitFor('the verification to complete in the task view', async () => (await task.first().getAttribute('data-status')) === 'completed', 60_000)
  check('the verification shows and completes in Settings › Tasks', true)
  check('it forgot the deleted file on the server', !(await recordOf('checks', 'f.png')))
  check('and kept the offline item', (await recordOf('drive', 'e.png'))?.file_status === 'drive_offline')

  await switchWatching('checks', true)
  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({ prepare, scenario: runScenario })
