// Adjusting and deleting one picture from the lightbox, in Chromium against the real program (started on its own
// display, with a temporary data directory and a free port): moving the brightness slider shows the server's
// rendered preview in the stage; Apply rewrites the file, which the server's file hash and the tile's thumbnail
// show; Delete with "Also delete the file from disk" removes the tile, the record and the file. Screenshots of the
// panel and of the delete question go to the output folder.
//   with-display node adjust.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('adjust')
const run = promisify(execFile)
const NAMES = ['alpha.png', 'beta.png', 'gamma.png']

async function prepare(work) {
  const library = join(work, 'library')
  mkdirSync(library, { recursive: true })
  for (const [index, name] of NAMES.entries())
    await run('vips', ['gaussnoise', join(library, name), '320', '240', '--mean', String(60 + index * 40), '--sigma', '30'])
  return { library, folders: [library] }
}

async function runScenario({ page, base, api, library }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text })
  const records = async () => (await api('/images?per_page=100')).body.images
  const recordOf = async (name) => (await records()).find((image) => (image.original_filename || image.filename) === name)
  const target = await recordOf('alpha.png')
  const tile = page.locator(`[data-testid="gallery-tile"][data-id="${target.id}"]`)
  const tileImage = tile.locator('img')

  await page.goto(base)
  await waitFor('the tile’s thumbnail', () => tileImage.evaluate((img) => img.complete && img.naturalWidth > 0))
  const thumbnailBefore = await tileImage.getAttribute('src')
  await tile.click()
  await page.getByTestId('media-lightbox').waitFor()

  // 1. The slider: the stage shows the server's preview once rendered.
  await page.getByTestId('lightbox-adjust').click()
  await page.getByTestId('adjust-panel').waitFor()
  check('Apply waits for a change', await page.getByTestId('adjust-apply').isDisabled())
  check('the panel says Apply cannot be undone',
    (await page.getByTestId('adjust-panel').textContent()).includes('Apply rewrites the file on disk. It cannot be undone.'))
  await page.getByTestId('adjust-brightness').fill('60')
  const preview = page.getByTestId('adjust-preview-image')
  await preview.waitFor()
  await waitFor('the preview to be drawn', () => preview.evaluate((img) => img.complete && img.naturalWidth > 0))
  const previewSrc = await preview.getAttribute('src')
  check('the stage shows the server’s preview', previewSrc.includes('/preview?') && previewSrc.includes('preview_key='), previewSrc)
  check('marked "Preview"', (await page.getByTestId('adjust-status').textContent()) === 'Preview')
  check('the brightness field follows the slider', (await page.getByTestId('adjust-brightness-value').inputValue()) === '60')
  await page.screenshot({ path: join(outputDir, 'lightbox-adjust.png') })

  // 2. Apply: the file is rewritten; the server's hash and the tile's thumbnail change; the preview is removed.
  await page.getByTestId('adjust-apply').click()
  await toast('Adjustments applied').waitFor()
  await page.getByTestId('adjust-panel').waitFor({ state: 'detached' })
  const applied = await recordOf('alpha.png')
  check('the server’s file hash changed', applied && applied.file_hash !== target.file_hash, JSON.stringify(applied))
  await waitFor('the tile’s new thumbnail', async () => (await tileImage.getAttribute('src')) !== thumbnailBefore)
  await waitFor('the new thumbnail drawn', () => tileImage.evaluate((img) => img.complete && img.naturalWidth > 0))
  check('the tile shows the new thumbnail', (await tileImage.getAttribute('src')).includes(applied.file_hash.slice(0, 16)),
    await tileImage.getAttribute('src'))
  const stale = await fetch(new URL(previewSrc, base))
  check('the preview shown before Apply is gone', stale.status === 404, String(stale.status))

  // 3. Delete, with the file: the question, then the tile, the record and the file go.
  await page.getByTestId('media-lightbox').focus()
  await page.keyboard.press('Delete')
  const question = page.getByTestId('delete-image-dialog')
  await question.waitFor()
  check('the question names the item', (await page.getByTestId('delete-image-question').textContent()) === 'Delete alpha.png from the library?')
  check('the file stays on disk unless asked', !(await page.getByTestId('delete-image-file').isChecked()))
  await page.keyboard.press('Escape')
  await question.waitFor({ state: 'detached' })
  check('Escape keeps the item and the lightbox', (await page.getByTestId('media-lightbox').count()) === 1 && (await recordOf('alpha.png')) !== undefined)
  await page.getByTestId('lightbox-delete').click()
  await question.waitFor()
  await page.getByTestId('delete-image-file').check()
  await page.screenshot({ path: join(outputDir, 'lightbox-delete-confirm.png') })
  await question.getByTestId('dialog-confirm').click()
  await toast('Deleted').waitFor()
  await tile.waitFor({ state: 'detached' })
  check('the tile leaves the gallery', true)
  check('the record is gone on the server', (await recordOf('alpha.png')) === undefined)
  check('the file is gone from disk', !existsSync(join(library, 'alpha.png')))
  check('the lightbox shows another item', (await page.getByTestId('lightbox-title').textContent()) !== 'alpha.png')
  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({ prepare, imports: NAMES.length, scenario: runScenario, timeoutMs: 30_000 })
