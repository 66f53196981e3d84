// Curation and batch actions in Chromium against the real program (its own display, a temporary data directory
// and a free port), with a watched folder of twenty generated pictures and an empty second folder: a selection by
// check mark and Shift+click says "5 selected"; Discard moves the five into the folder's dumpster and Undo brings
// them back; the keyboard selects with Space and Shift+arrow; Favourite and Unfavourite reach the server; a
// discarded picture comes back from the "Recently discarded" list; Move to folder puts three files into the
// second folder; Retag queues a task that Settings › Tasks shows without a reload; and Select all, then Delete
// without the files, empties the gallery and leaves every file on disk. The server's state is checked after each
// action. Screenshots of the grid with its selection bar, the move dialog, the delete confirmation and the list
// of recently discarded items go to the output folder.
//   with-display node curation.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('curation')

const PICTURES = 20

async function prepare(work) {
  const shots = join(work, 'library', 'shots')
  const sorted = join(work, 'library', 'sorted')
  mkdirSync(shots, { recursive: true })
  mkdirSync(sorted, { recursive: true })
  for (let i = 0; i < PICTURES; i++) {
    const name = `shot-${String(i).padStart(2, '0')}.png`
    await run('vips', ['gaussnoise', join(shots, name), '48', '36', '--mean', String(20 + i * 10), '--sigma', '25'])
  }
  return { folders: [shots, sorted], shots, sorted }
}

async function runScenario({ page, context, base, api, shots, sorted }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const tiles = page.getByTestId('gallery-tile')
  const selected = page.getByTestId('selection-count')
  const bar = page.getByTestId('selection-bar')
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text })
  const galleryCount = page.getByTestId('gallery-count')
  const shows = (text) => waitFor(`the gallery to show ${text}`, async () => (await galleryCount.textContent()) === text)
  const listed = async (query = '') => (await api(`/images?per_page=100${query}`)).body
  const names = async (count) => Promise.all(Array.from({ length: count }, (_, i) => tiles.nth(i).getAttribute('data-filename')))
  const dismissToasts = async () => {
    for (const each of await page.getByTestId('toast').all()) await each.click().catch(() => {})
    await page.getByTestId('toast').first().waitFor({ state: 'detached' }).catch(() => {})
  }
  const { directories } = (await api('/directories')).body
  const shotsFolder = directories.find((directory) => directory.path === shots)
  const sortedFolder = directories.find((directory) => directory.path === sorted)

  // 1. The first tile's check mark, then Shift+click on the fifth: "5 selected", and nothing opened.
  await page.goto(`${base}/`)
  await shows('20 items')
  await tiles.nth(0).hover()
  await tiles.nth(0).getByTestId('tile-check').click()
  await tiles.nth(4).click({ modifiers: ['Shift'] })
  await waitFor('five selected', async () => (await selected.textContent()) === '5 selected')
  check('the bar says "5 selected"', true)
  check('no lightbox opened', (await page.getByTestId('media-lightbox').count()) === 0)
  check('the five tiles are marked', (await page.locator('[data-testid="gallery-tile"][data-selected="true"]').count()) === 5)
  const barBox = await bar.boundingBox()
  const viewport = page.viewportSize()
  check('the bar sits at the foot of the window', barBox !== null && Math.abs(barBox.y + barBox.height - viewport.height) <= 1, JSON.stringify(barBox))
  await page.mouse.move(0, 0)
  await page.screenshot({ path: join(outputDir, 'selection.png') })

  // 2. Discard: the five leave the grid and their files lie in the folder's dumpster; Undo brings them back.
  const five = await names(5)
  await page.getByTestId('selection-discard').click()
  await toast('Discarded 5').waitFor()
  await shows('15 items')
  check('the server lists 15 items', (await listed()).total === 15)
  check(
    'the five files are in the dumpster and gone from their place',
    five.every((name) => existsSync(join(shots, 'dumpster', name)) && !existsSync(join(shots, name))),
    JSON.stringify(readdirSync(join(shots, 'dumpster'))),
  )
  check('no discarded tile is shown', !(await names(15)).some((name) => five.includes(name)))
  await toast('Discarded 5').getByTestId('toast-action').click()
  await shows('20 items')
  await toast('Restored 5').waitFor()
  check('the server lists 20 items again', (await listed()).total === 20)
  check('the five files are back', five.every((name) => existsSync(join(shots, name)) && !existsSync(join(shots, 'dumpster', name))))
  check('nothing is left to restore', (await page.getByTestId('open-recently-discarded').count()) === 0)
  await dismissToasts()

  // 3. The keyboard: Space takes the focused tile, Shift+arrow extends, Escape clears.
  await tiles.nth(0).focus()
  await page.keyboard.press('Space')
  await waitFor('one selected by Space', async () => (await selected.textContent()) === '1 selected')
  await page.keyboard.press('Shift+ArrowRight')
  await waitFor('two selected by Shift+arrow', async () => (await selected.textContent()) === '2 selected')
  check('Space and Shift+arrow select', true)
  check('the keyboard did not open the lightbox', (await page.getByTestId('media-lightbox').count()) === 0)

  // 4. Favourite, then Unfavourite, the two selected items.
  const two = await names(2)
  await page.getByTestId('selection-favourite').click()
  await waitFor('the hearts', async () => (await page.locator('[data-testid="gallery-tile"][data-favorite="true"]').count()) === 2)
  const favourites = await listed('&favorites_only=true')
  check(
    'the server holds the two favourites',
    favourites.total === 2 && favourites.images.every((image) => two.includes(image.original_filename)),
    JSON.stringify(favourites.images?.map((image) => image.original_filename)),
  )
  await page.getByTestId('selection-unfavourite').click()
  await waitFor('no hearts', async () => (await page.locator('[data-testid="gallery-tile"][data-favorite="true"]').count()) === 0)
  check('the server holds no favourite', (await listed('&favorites_only=true')).total === 0)
  await page.keyboard.press('Escape')
  await bar.waitFor({ state: 'detached' })
  check('Escape clears the selection', true)

  // 5. Discard one, and restore it from the recently discarded list.
  const [single] = await names(1)
  await tiles.nth(0).hover()
  await tiles.nth(0).getByTestId('tile-check').click()
  await page.getByTestId('selection-discard').click()
  await toast('Discarded 1').waitFor()
  await shows('19 items')
  check('the discarded file is in the dumpster', existsSync(join(shots, 'dumpster', single)) && !existsSync(join(shots, single)))
  await dismissToasts()
  await page.getByTestId('open-recently-discarded').click()
  const recent = page.getByTestId('recently-discarded')
  await recent.waitFor()
  const entries = recent.getByTestId('discarded-entry')
  check('the list holds the discarded file by name', (await entries.count()) === 1 && (await entries.first().textContent()).includes(single))
  await page.screenshot({ path: join(outputDir, 'recently-discarded.png') })
  await entries.first().getByTestId('discarded-restore').click()
  await recent.getByTestId('discarded-empty').waitFor()
  await shows('20 items')
  check('the restored file is back in its place', existsSync(join(shots, single)) && !existsSync(join(shots, 'dumpster', single)))
  check('the server lists it again', (await listed()).images.some((image) => image.original_filename === single))
  await recent.getByTestId('dialog-cancel').click()
  await dismissToasts()

  // 6. Move three to the second folder.
  const three = await names(3)
  await tiles.nth(0).hover()
  await tiles.nth(0).getByTestId('tile-check').click()
  await tiles.nth(1).click()
  await tiles.nth(2).click()
  await waitFor('three selected', async () => (await selected.textContent()) === '3 selected')
  await page.getByTestId('selection-move').click()
  const moveDialog = page.getByTestId('move-dialog')
  await moveDialog.waitFor()
  const target = moveDialog.locator(`[data-testid="move-folder"][data-directory-id="${sortedFolder.id}"]`)
  await target.waitFor()
  await target.click()
  await page.screenshot({ path: join(outputDir, 'move-dialog.png') })
  await moveDialog.getByTestId('move-confirm').click()
  await toast('Moved 3 of 3').waitFor()
  check('the three files are in the second folder', three.every((name) => existsSync(join(sorted, name)) && !existsSync(join(shots, name))))
  const afterMove = await listed()
  const movedRecords = afterMove.images.filter((image) => three.includes(image.original_filename))
  check(
    'their records keep their folder and point into the second one',
    movedRecords.length === 3 &&
      movedRecords.every((image) => image.directory_id === shotsFolder.id && image.file_path === join(sorted, image.original_filename)),
    JSON.stringify(movedRecords.map((image) => [image.directory_id, image.file_path])),
  )
  check('the library still lists each picture once', afterMove.total === 20, String(afterMove.total))
  await shows('20 items')
  await dismissToasts()

  // 7. Retag one: the task shows in Settings › Tasks, open in another tab, without a reload.
  const tasksTab = await context.newPage()
  await tasksTab.goto(`${base}/settings/tasks`)
  await tasksTab.getByTestId('tasks-section').waitFor()
  await page.bringToFront()
  await tiles.nth(3).hover()
  await tiles.nth(3).getByTestId('tile-check').click()
  const retagged = Number(await tiles.nth(3).getAttribute('data-id'))
  await page.getByTestId('selection-retag').click()
  await toast('Queued 1').waitFor()
  const tagTasks = (await api('/library/queue/tasks')).body.tasks.filter(
    (task) => task.task_type === 'tag' && task.payload?.image_id === retagged,
  )
  check(
    'the server queued one tag task for the picture',
    tagTasks.length === 1 && tagTasks[0].payload.directory_id === shotsFolder.id,
    JSON.stringify(tagTasks),
  )
  await tasksTab.locator('[data-testid="task-row"][data-task-type="tag"]').waitFor()
  check('Settings › Tasks shows the tag task', true)
  await tasksTab.close()
  await page.keyboard.press('Escape')
  await bar.waitFor({ state: 'detached' })
  await dismissToasts()

  // 8. Select all, Delete…, confirm without the files: the gallery is empty and every file is still on disk.
  await tiles.nth(0).focus()
  await page.keyboard.press('Control+a')
  await waitFor('all selected', async () => (await selected.textContent()) === '20 selected')
  await page.getByTestId('selection-delete').click()
  const confirm = page.getByTestId('delete-dialog')
  await confirm.waitFor()
  check('the confirmation asks "Delete 20 items from the library?"', (await confirm.getByRole('heading').textContent()) === 'Delete 20 items from the library?')
  check('"Also delete the files from disk" is off', !(await confirm.getByTestId('delete-files').isChecked()))
  await page.screenshot({ path: join(outputDir, 'delete-confirmation.png') })
  await confirm.getByTestId('dialog-confirm').click()
  await toast('Deleted 20 of 20').waitFor()
  await page.getByTestId('gallery-empty').waitFor()
  check('the server lists nothing', (await listed()).total === 0)
  const onDisk = [...readdirSync(shots).filter((name) => name.endsWith('.png')), ...readdirSync(sorted)]
  check('every file is still on disk', onDisk.length === PICTURES, JSON.stringify(onDisk))
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, imports: PICTURES, scenario: runScenario })
