// Tag files and models in Chromium against the real program (started on its own display, with a temporary data
// directory and a free port). The data directory holds the two files of the vit-v3 tagger model, copied in by hand
// before the start; one folder holds two generated pictures, one with a tag file beside it (pics-0.txt). The
// Models panel reads vit-v3 as downloaded and on disk, and a download of another model fails in this build, which
// has no pinned downloads, with its text and the hint to copy the files in. Once the built-in WD14 Text Sidecars
// add-on is installed, the folder's row in Settings › Directories opens the Tag files panel with the folder
// ticked; Import tags shows the report. In the lightbox a tag from the file carries the "manual" mark and one
// from the tagger (written by SQL) its confidence. Screenshots of both panels and the lightbox go to the output
// folder.
//   with-display node tag_files.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { libraryRoot, waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('tag_files')

const PICTURES = 2
const UNPINNED = 'No pinned download for model.onnx in this build'
const COPY_HINT = 'This build downloads no models; copy the files into the folder shown.'


const sql = (database, statements) => run('sqlite3', ['-cmd', '.timeout 20000', database, statements])

async function prepare(work) {
  const folder = join(work, 'library', 'pics')
  mkdirSync(folder, { recursive: true })
  for (let i = 0; i < PICTURES; i++)
    await run('vips', ['gaussnoise', join(folder, `pics-${i}.png`), '48', '32', '--mean', String(60 + i * 60), '--sigma', '30'])
  writeFileSync(join(folder, 'pics-0.txt'), '1girl, Solo ,Long Hair,,\r\n')
  // A model copied in by hand: its files in its folder of the data directory, there before the program starts.
  const model = join(work, 'data', 'models', 'tagger', 'vit-v3')
  mkdirSync(model, { recursive: true })
  writeFileSync(join(model, 'model.onnx'), Buffer.alloc(4096, 7))
  writeFileSync(join(model, 'selected_tags.csv'), 'tag_id,name,category,count\n0,1girl,0,1\n')
  return { folders: [folder], folder }
}

async function runScenario({ page, base, api, folder, dataDir }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))

  // 1. Models: the hand-placed model, and a download this build cannot make.
  await page.goto(`${base}/settings/addon-settings`)
  const modelRow = (name) => page.locator(`[data-testid="model-row"][data-model="${name}"]`)
  const badge = (name) => modelRow(name).getByTestId('model-badge')
  await waitFor('the vit-v3 row', async () => (await badge('vit-v3').count()) === 1)
  check('a model copied in by hand reads Downloaded', (await badge('vit-v3').textContent()) === 'Downloaded', await badge('vit-v3').textContent())
  check('and On disk', (await modelRow('vit-v3').getByTestId('model-disk').textContent()) === 'On disk')
  const folderShown = await modelRow('vit-v3').getByTestId('model-dir').textContent()
  check('its folder is shown', folderShown === join(dataDir, 'models', 'tagger', 'vit-v3'), folderShown)
  check('it offers no download', (await modelRow('vit-v3').getByTestId('model-download').count()) === 0)
  check('another model reads Not downloaded', (await badge('eva02-large-v3').textContent()) === 'Not downloaded')
  await page.screenshot({ path: join(outputDir, 'models.png'), fullPage: true })

  await modelRow('eva02-large-v3').getByTestId('model-download').click()
  await waitFor('the download to fail', async () => (await badge('eva02-large-v3').textContent()) === 'Failed')
  const failure = modelRow('eva02-large-v3').getByTestId('model-error')
  const failureText = await failure.innerText()
  check('the failure says no download is pinned', failureText.includes(UNPINNED), failureText)
  check('and how to put the files in', failureText.includes(COPY_HINT), failureText)
  check('the row offers Try again', (await modelRow('eva02-large-v3').getByTestId('model-download').textContent()) === 'Try again')
  await page.screenshot({ path: join(outputDir, 'models-failed.png'), fullPage: true })

  // 2. Tag files: without the add-on the panel points to Settings › Add-ons; installed, it imports the folder.
  await waitFor('the not-installed notice', async () => (await page.getByTestId('tag-files-not-installed').count()) === 1)
  check('without the add-on the panel says to install it', (await page.getByTestId('tag-files-not-installed').innerText()).includes('Install WD14 Text Sidecars to use tag files'))
  const installed = await api('/addons/wd14-sidecar/install', { method: 'POST' })
  check('the built-in add-on installs', installed.status === 200, JSON.stringify(installed))

  await page.goto(`${base}/settings/directories`)
  const row = page.locator(`[data-testid="directory-row"][data-path="${folder}"]`)
  await row.getByTestId('directory-tag-files').click()
  await page.waitForURL((url) => url.pathname === '/settings/addon-settings')
  const box = page.locator(`[data-testid="tag-files-folder"][data-path="${folder}"]`)
  await box.waitFor()
  check("the folder's row opens the panel with the folder ticked", await box.isChecked())
  await page.getByTestId('tag-files-import').click()
  const report = page.getByTestId('tag-file-report')
  await report.waitFor({ timeout: 60_000 })
  const summary = await report.getByTestId('tag-file-summary').textContent()
  check('the report counts the file and its tags', /^1 file imported, \d+ skipped, 0 failed; 3 tags added$/.test(summary), summary)
  const imported = report.locator('[data-testid="tag-file-result"][data-status="imported"]')
  check('one row says Imported', (await imported.count()) === 1 && (await imported.getByTestId('tag-file-status').textContent()) === 'Imported')
  check('with its tag file', (await imported.getByTestId('tag-file-path').textContent()) === join(folder, 'pics-0.txt'))
  check('and its picture', (await imported.getByTestId('tag-file-pictures').textContent()) === join(folder, 'pics-0.png'))
  await page.getByTestId('tag-files-panel').scrollIntoViewIfNeeded()
  await page.screenshot({ path: join(outputDir, 'tag-files.png'), fullPage: true })

  // 3. The lightbox: the file's tags are hand-made; a link the tagger made (written here by SQL) has a confidence.
  const root = libraryRoot(dataDir)
  const { images } = (await api('/images?per_page=50')).body
  const picture = images.find((image) => image.original_filename === 'pics-0.png')
  await sql(join(root, 'library.db'), "INSERT INTO tags (name, category, post_count) VALUES ('blue_sky', 'general', 1);")
  const { stdout: tagId } = await sql(join(root, 'library.db'), "SELECT id FROM tags WHERE name = 'blue_sky';")
  await sql(
    join(root, 'directories', `${picture.directory_id}.db`),
    `INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (${picture.id}, ${Number(tagId)}, 0.87, 0);`,
  )
  await page.goto(`${base}/`)
  await page.locator('[data-testid="gallery-tile"][data-filename="pics-0.png"]').click()
  const lightbox = page.getByTestId('media-lightbox')
  const chips = lightbox.getByTestId('tag-chip')
  // The chips first come from the gallery's list, which carries no sources; the item's own record follows with
  // each tag's source, and every chip then has its data-source.
  await waitFor('four chips with their sources', async () => (await lightbox.locator('[data-testid="tag-chip"][data-source]').count()) === 4)
  const chip = (name) => chips.filter({ has: page.locator('[data-testid="tag-chip-name"]', { hasText: new RegExp(`^${name}$`) }) })
  const tagger = chip('blue_sky')
  check("the tagger's chip shows its confidence", (await tagger.textContent()) === 'blue_sky 87%', await tagger.textContent())
  check('and says so in its title', (await tagger.getAttribute('title')).startsWith('From the Auto Tagger, 87% confident'))
  const manual = chip('long_hair')
  check("the tag file's chip has the manual mark", (await manual.textContent()) === 'long_hair manual', await manual.textContent())
  check('and says so in its title', (await manual.getAttribute('title')).startsWith('Added from a tag file or by hand'))
  await page.screenshot({ path: join(outputDir, 'lightbox-chips.png') })

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, imports: PICTURES, scenario: runScenario })
