// Tags in Chromium against the real program (started on its own display, with a temporary data directory and a
// free port), with one generated folder whose pictures are tagged by SQL once the first scan is done (nothing in
// the program tags a picture yet): the tag field suggests names prefix-first and a picked one filters the
// gallery; the Tags panel shows the counts, filters by category, sorts, changes a category and adds a tag to the
// filter, also in a 760 px window; the lightbox shows an item's tags as chips and a chip filters the gallery.
// Screenshots of the suggestion list, the open Tags panel (wide and narrow) and the lightbox with its chips go to
// the output folder.
//   with-display node tags.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { libraryRoot, waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('tags')

const PICTURES = 5
// The tags and the pictures (by number) that carry them; each tag's stored count is its number of pictures.
const TAGS = [
  { name: 'blue_eyes_closed', category: 'general', pictures: [0, 1, 2] },
  { name: 'blue_eyes', category: 'general', pictures: [1, 2] },
  { name: 'blue-eyes', category: 'general', pictures: [3] },
  { name: 'light_blue_eyes', category: 'general', pictures: [0, 1, 2, 3] },
  { name: 'hatsune_miku', category: 'character', pictures: [0] },
  { name: 'artist_x', category: 'artist', pictures: [0] },
  { name: 'highres', category: 'meta', pictures: [0] },
]


const sql = (database, statements) => run('sqlite3', ['-cmd', '.timeout 20000', database, statements])
const quoted = (text) => `'${text.replaceAll("'", "''")}'`

async function prepare(work) {
  const folder = join(work, 'library', 'pics')
  mkdirSync(folder, { recursive: true })
  for (let i = 0; i < PICTURES; i++)
    await run('vips', ['gaussnoise', join(folder, `pics-${i}.png`), '48', '32', '--mean', String(40 + i * 40), '--sigma', '30'])
  return { folders: [folder] }
}


// The tags in the library's database, their links in the folder's own.
async function seedTags(api, root) {
  const { images } = (await api('/images?per_page=50')).body
  const idOf = (number) => images.find((image) => image.original_filename === `pics-${number}.png`).id
  const directoryId = images[0].directory_id
  await sql(
    join(root, 'library.db'),
    TAGS.map(
      (tag, index) =>
        `INSERT INTO tags (id, name, category, post_count) VALUES (${index + 1}, ${quoted(tag.name)}, ${quoted(tag.category)}, ${tag.pictures.length});`,
    ).join('\n'),
  )
  await sql(
    join(root, 'directories', `${directoryId}.db`),
    TAGS.flatMap((tag, index) =>
      tag.pictures.map((number) => `INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (${idOf(number)}, ${index + 1}, 1);`),
    ).join('\n'),
  )
}

async function runScenario({ page, base, api }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const asked = []
  page.on('request', (request) => {
    const url = new URL(request.url())
    if (url.pathname === '/api/tags/autocomplete') asked.push(url.searchParams.get('q'))
  })
  const counted = (text) =>
    waitFor(`the gallery to count ${text}`, async () => (await page.getByTestId('gallery-count').textContent()) === text)
  const tagsOfAddress = () => new URL(page.url()).searchParams.get('tags')

  // 1. The tag field suggests names that begin with the text first, the most used first; Enter takes the first.
  await page.goto(`${base}/`)
  await counted('5 items')
  const field = page.getByTestId('filter-tags')
  await field.click()
  await field.pressSequentially('blu', { delay: 60 })
  const suggestions = page.getByTestId('filter-tags-suggestions').getByTestId('tag-suggestion')
  await waitFor('four suggestions', async () => (await suggestions.count()) === 4)
  const names = await suggestions.locator('.tag-suggestion-name').allTextContents()
  check(
    'the suggestions come prefix-first, the most used first',
    JSON.stringify(names) === JSON.stringify(['blue_eyes_closed', 'blue_eyes', 'blue-eyes', 'light_blue_eyes']),
    JSON.stringify(names),
  )
  check('the first suggestion is highlighted', (await suggestions.first().getAttribute('aria-selected')) === 'true')
  check('each suggestion shows its count', (await suggestions.last().locator('.tag-suggestion-count').textContent()) === '4')
  await page.screenshot({ path: join(outputDir, 'suggestions.png') })
  await field.press('Enter')
  await page.waitForURL((url) => url.searchParams.get('tags') === 'blue_eyes_closed')
  await counted('3 items')
  check('a picked suggestion filters the address and the grid', true)

  // 2. The Tags panel: the overview and the counts, the category filter, the order, a category change.
  await page.getByTestId('tags-panel-toggle').click()
  const panel = page.getByTestId('tags-panel')
  const rows = panel.getByTestId('tags-row')
  const rowNames = () => rows.getByTestId('tags-row-name').allTextContents()
  await waitFor('the tag list', async () => (await rows.count()) === TAGS.length)
  await waitFor('the overview', async () => (await panel.getByTestId('tags-total').textContent()) === `${TAGS.length} tags`)
  check('the overview counts per category', (await panel.getByTestId('tags-count-general').textContent()).endsWith('4'))
  check('the most used tag leads the list', (await rowNames())[0] === 'light_blue_eyes', JSON.stringify(await rowNames()))
  await page.screenshot({ path: join(outputDir, 'tags-panel.png') })

  await panel.getByTestId('tags-category').selectOption('artist')
  await waitFor('the artist tags', async () => JSON.stringify(await rowNames()) === '["artist_x"]')
  await panel.getByTestId('tags-category').selectOption('')
  await panel.getByTestId('tags-sort').selectOption('name')
  await waitFor('the tags by name', async () => (await rowNames()).length === TAGS.length && (await rowNames())[0] === 'artist_x')
  check('the category filter and the order work', true)

  const highres = rows.filter({ has: page.locator('[data-testid="tags-row-name"]', { hasText: /^highres$/ }) })
  await highres.getByTestId('tags-row-category').selectOption('copyright')
  await waitFor('the category stored', async () => (await api('/tags/highres')).body?.category === 'copyright')
  await waitFor('the overview counts it', async () => (await panel.getByTestId('tags-count-copyright').textContent()).endsWith('1'))
  check('the row shows the new category', (await highres.getByTestId('tags-row-category').inputValue()) === 'copyright')

  await rows.getByTestId('tags-row-name').filter({ hasText: /^hatsune_miku$/ }).click()
  await page.waitForURL(() => tagsOfAddress() === 'blue_eyes_closed, hatsune_miku')
  await counted('1 item')
  check('a click on a tag adds it to the filter', true)

  // The panel in a 760 px window lies inside it.
  await page.setViewportSize({ width: 760, height: 700 })
  const box = await panel.boundingBox()
  check('the panel fits a 760 px window', box !== null && box.x >= 0 && box.x + box.width <= 760, JSON.stringify(box))
  await page.screenshot({ path: join(outputDir, 'tags-panel-760.png') })
  await page.setViewportSize({ width: 1280, height: 800 })
  await panel.getByTestId('tags-panel-close').click()

  // 3. The lightbox's chips, in category order; a chip filters the gallery by its tag.
  await page.goto(`${base}/?tags=blue_eyes_closed`)
  await counted('3 items')
  await page.locator('[data-testid="gallery-tile"][data-filename="pics-0.png"]').click()
  const lightbox = page.getByTestId('media-lightbox')
  const chips = lightbox.getByTestId('tag-chip')
  await waitFor('the chips', async () => (await chips.count()) === 5)
  // The names alone: each chip also marks where its tag came from.
  const chipNames = await lightbox.getByTestId('tag-chip-name').allTextContents()
  check(
    'the chips are in category order, then by name',
    JSON.stringify(chipNames) === JSON.stringify(['blue_eyes_closed', 'light_blue_eyes', 'hatsune_miku', 'highres', 'artist_x']),
    JSON.stringify(chipNames),
  )
  await page.screenshot({ path: join(outputDir, 'lightbox-chips.png') })
  await lightbox.getByTestId('tag-chip-name').filter({ hasText: /^light_blue_eyes$/ }).click()
  await lightbox.waitFor({ state: 'detached' })
  await page.waitForURL(() => tagsOfAddress() === 'light_blue_eyes')
  await counted('4 items')
  check('a chip closes the lightbox and filters the gallery by its tag', true)

  // Only typing asks: not a tag set in the field by the panel, a chip or the address.
  check('suggestions are asked only for typed words', asked.length > 0 && asked.every((q) => 'blu'.startsWith(q)), JSON.stringify(asked))
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

// Tags are seeded once the first scan has recorded every picture.
await runTest({
  prepare,
  imports: PICTURES,
  scenario: async (test) => {
    await seedTags(test.api, libraryRoot(test.dataDir))
    await runScenario(test)
  },
})
