// Settings › Directories in Chromium against the real program (started on its own display, with a temporary data
// directory and a free port): a folder is removed through its dialog, a moved folder is followed to its new place
// (a typed path, as in a browser), two selected folders are removed together, a parent folder is added (its
// subfolders show, and one made later shows live) and then no longer watched. Each change is checked on the
// server. Screenshots of the remove dialog, the selection bar and the parent panel go to the output folder.
//   with-display node directories.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, renameSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('directories')
const run = promisify(execFile)

// The watched folders, each with `count` small pictures; the parent's subfolders hold one each.
const FOLDERS = { one: 2, two: 1, three: 1, moving: 3 }
const SUBFOLDERS = ['a', 'b']

async function makePictures(folder, count) {
  mkdirSync(folder, { recursive: true })
  for (let i = 0; i < count; i++)
    await run('vips', ['gaussnoise', join(folder, `pic-${i}.png`), '48', '32', '--mean', String(60 + i * 40), '--sigma', '30'])
}

async function prepare(work) {
  const library = join(work, 'library')
  const parent = join(work, 'parent')
  await Promise.all(Object.entries(FOLDERS).map(([name, count]) => makePictures(join(library, name), count)))
  await Promise.all(SUBFOLDERS.map((name) => makePictures(join(parent, name), 1)))
  return { library, parent, folders: Object.keys(FOLDERS).map((name) => join(library, name)) }
}

async function runScenario({ page, base, api, library, parent }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text })
  const row = (path) => page.locator(`[data-testid="directory-row"][data-path="${path}"]`)
  const listed = async () => (await api('/directories')).body.directories
  const listedPaths = async () => (await listed()).map((directory) => directory.path).sort()
  const shownPaths = async () =>
    (await page.getByTestId('directory-row').evaluateAll((rows) => rows.map((each) => each.dataset.path))).sort()
  const dialog = page.getByRole('dialog')

  // The first scans finish first, so that the counts the page reports are the folders' own.
  await waitFor(
    'the first scans',
    async () => {
      const directories = await listed()
      const counts = (await api('/library/queue')).body?.by_status ?? {}
      return directories.every((each) => each.image_count === FOLDERS[each.name]) && !counts.pending && !counts.processing
    },
    60_000,
  )
  await page.goto(`${base}/settings/directories`)
  await waitFor('the four folders', async () => (await page.getByTestId('directory-row').count()) === 4)

  // 1. One folder goes through its dialog, which names it and says the files stay.
  const one = join(library, 'one')
  await row(one).getByTestId('directory-remove').click()
  await dialog.waitFor()
  const named = await page.getByRole('dialog', { name: 'Remove “one”?' }).count()
  const said = await dialog.textContent()
  check('the remove dialog names the folder and says the files on disk stay', named === 1 && said.includes(one) && said.includes('The files on disk stay'), said)
  check('the keyboard is in the dialog', await dialog.evaluate((element) => element.contains(document.activeElement)))
  await page.screenshot({ path: join(outputDir, 'remove-dialog.png') })
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached' })
  check('Escape closes the dialog and removes nothing', (await listedPaths()).includes(one))
  await row(one).getByTestId('directory-remove').click()
  await dialog.getByTestId('dialog-confirm').click()
  await toast('Removed one (2 items)').waitFor()
  await row(one).waitFor({ state: 'detached' })
  check('the removed folder leaves the list with a toast of its items', true)
  check('the server no longer lists it', !(await listedPaths()).includes(one), JSON.stringify(await listedPaths()))
  check('its files stay on disk', (await run('ls', [one])).stdout.includes('pic-0.png'))

  // 2. A moved folder is followed to its new place, typed as in a browser.
  const moving = join(library, 'moving')
  const moved = join(library, 'moved')
  renameSync(moving, moved)
  await page.reload()
  await row(moving).getByTestId('directory-missing').waitFor()
  check('the moved folder shows as not on disk', true)
  await row(moving).getByTestId('directory-change-path').click()
  const input = dialog.getByTestId('change-path-input')
  check('the path dialog starts with the current path', (await input.inputValue()) === moving)
  await input.fill(moved)
  await dialog.getByTestId('change-path-submit').click()
  await toast('moving: Path updated, 3 file references updated').waitFor()
  await row(moved).waitFor()
  check('the row shows the new path', (await row(moved).getByTestId('directory-path').textContent()) === moved)
  await waitFor('the warning to go', async () => (await row(moved).getByTestId('directory-missing').count()) === 0)
  check('and its "not on disk" warning goes', true)
  const followed = (await listed()).find((each) => each.name === 'moving')
  check('the server holds the new path, on disk, with its items', followed?.path === moved && followed.path_exists && followed.image_count === 3, JSON.stringify(followed))

  // 3. Two selected folders go together.
  const two = join(library, 'two')
  const three = join(library, 'three')
  await row(two).getByTestId('directory-select').check()
  await row(three).getByTestId('directory-select').check()
  const bar = page.getByTestId('selection-bar')
  check('the bar counts the selection', (await bar.getByTestId('selection-count').textContent()) === '2 selected')
  await page.screenshot({ path: join(outputDir, 'selection-bar.png') })
  await bar.getByTestId('selection-remove').click()
  await page.getByRole('dialog', { name: 'Remove 2 folders?' }).waitFor()
  await dialog.getByTestId('dialog-confirm').click()
  await toast('Removed 2 folders (2 items)').waitFor()
  await waitFor('the two rows to go', async () => JSON.stringify(await shownPaths()) === JSON.stringify([moved]))
  check('the selected folders leave the list', true)
  check('the server lists neither', JSON.stringify(await listedPaths()) === JSON.stringify([moved]), JSON.stringify(await listedPaths()))

  // 4. A parent folder: its subfolders join the list and the panel shows it.
  await page.getByTestId('parent-path-input').fill(parent)
  await page.getByTestId('parent-add').click()
  await toast('Added 2 directories, skipped 0 existing').waitFor()
  const children = SUBFOLDERS.map((name) => join(parent, name))
  await waitFor('the subfolders in the list', async () => (await shownPaths()).length === 3)
  check('the subfolders show in the folder list', JSON.stringify(await shownPaths()) === JSON.stringify([...children, moved].sort()))
  const parentRow = page.locator(`[data-testid="parent-row"][data-path="${parent}"]`)
  await parentRow.waitFor()
  check(
    'the panel shows the parent with its library and subfolders',
    (await parentRow.getByTestId('parent-library').textContent()) === 'Local Library' &&
      (await parentRow.getByTestId('parent-child-count').textContent()) === '2 subfolders',
  )
  const parents = (await api('/directories/parents')).body?.parents
  check('the server lists the parent', parents?.length === 1 && parents[0].path === parent && parents[0].child_count === 2, JSON.stringify(parents))
  // The toasts so far are sent away (a click does that) so that none covers the panel in its picture.
  const toasts = page.getByTestId('toast')
  while ((await toasts.count()) > 0) await toasts.first().click().catch(() => {})
  await page.getByTestId('parent-folders').screenshot({ path: join(outputDir, 'parent-panel.png') })

  // A subfolder made now is found by the program's next pass over the parent, and shows without a reload.
  const later = join(parent, 'c')
  await makePictures(later, 1)
  await row(later).waitFor({ timeout: 90_000 })
  await waitFor('the parent to count it', async () => (await parentRow.getByTestId('parent-child-count').textContent()) === '3 subfolders')
  check('a new subfolder shows live in the list and the panel', true)

  // In a window 760 px wide every control stays inside its folder's or parent's card.
  await page.setViewportSize({ width: 760, height: 800 })
  const outside = await page.evaluate(() => {
    const faults = []
    for (const card of document.querySelectorAll('[data-testid="directory-row"], [data-testid="parent-row"]')) {
      const box = card.getBoundingClientRect()
      for (const control of card.querySelectorAll('button, input, label')) {
        const inner = control.getBoundingClientRect()
        if (inner.left < box.left || inner.right > box.right)
          faults.push(`${control.textContent.trim() || control.dataset.testid} in ${card.dataset.path}`)
      }
    }
    return faults
  })
  check('in a narrow window the controls stay inside their cards', outside.length === 0, outside.join('; '))
  await page.screenshot({ path: join(outputDir, 'narrow.png') })
  await page.setViewportSize({ width: 1280, height: 800 })

  // 5. Stop watching: the parent goes, its subfolders stay.
  await parentRow.getByTestId('parent-stop').click()
  await toast('Stopped watching parent directory (3 directories kept)').waitFor()
  await parentRow.waitFor({ state: 'detached' })
  await page.getByTestId('parents-empty').waitFor()
  check('the parent leaves the panel', true)
  check('the server lists no parent', (await api('/directories/parents')).body?.parents?.length === 0)
  const kept = await listedPaths()
  check('its subfolders stay watched', [...children, later].every((path) => kept.includes(path)), JSON.stringify(kept))
  check('and stay in the list', (await shownPaths()).length === 4)

  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({ prepare, scenario: runScenario })
