// Collections in Chromium against the real program (its own display, a temporary data directory and a free
// port), with one generated folder of three pictures: three tiles selected in the gallery go into a new
// collection "Walk"; /collections shows its card with a cover and "3 items"; on its page a tile dragged to the
// first place keeps its place after a reload; the lightbox adds its item to another collection; a removed item
// leaves "2 items"; a rename and a delete reach the server, and the pictures stay in the gallery. The server's
// state is checked after each step. Screenshots of /collections, of a collection page and of the picker go to
// the output folder.
//   with-display node collections.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('collections')

const PICTURES = 3

async function prepare(work) {
  const folder = join(work, 'library', 'walk')
  mkdirSync(folder, { recursive: true })
  for (let i = 0; i < PICTURES; i++)
    await run('vips', ['gaussnoise', join(folder, `walk-${i}.png`), '64', '48', '--mean', String(60 + i * 50), '--sigma', '30'])
  return { folders: [folder] }
}

async function runScenario({ page, base, api }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const collectionNamed = async (name) =>
    (await api('/collections')).body.collections.find((collection) => collection.name === name)
  const memberNames = async (id) =>
    (await api(`/collections/${id}?media_type=image`)).body.images.map((image) => image.original_filename)
  const toast = (text) => page.getByText(text, { exact: true }).waitFor()

  // 1. Three tiles selected in the gallery go into a new collection made in the picker.
  await page.goto(`${base}/`)
  await waitFor('the gallery', async () => (await page.getByTestId('gallery-count').textContent()) === '3 items')
  const tiles = page.getByTestId('gallery-tile')
  await tiles.nth(0).click({ modifiers: ['Control'] })
  await tiles.nth(2).click({ modifiers: ['Shift'] })
  await waitFor('three selected', async () => (await page.getByTestId('selection-count').textContent()) === '3 selected')
  await page.getByTestId('selection-add-to-collection').click()
  await page.getByTestId('add-to-collection').waitFor()
  await page.screenshot({ path: join(outputDir, 'picker.png') })
  await page.getByTestId('picker-new').click()
  await page.getByTestId('collection-name').fill('Walk')
  await page.getByTestId('collection-dialog-submit').click()
  await toast('Added 3 to Walk')
  const walk = await collectionNamed('Walk')
  check('the server holds "Walk", an image collection of three', walk?.media_type === 'image' && walk?.item_count === 3, JSON.stringify(walk))

  // 2. Its card shows a cover and "3 items".
  await page.goto(`${base}/collections`)
  const card = page.getByTestId('collection-card').filter({ hasText: 'Walk' })
  await card.waitFor()
  check('the card counts three items', (await card.getByTestId('collection-count').textContent()) === '3 items')
  const cover = card.getByTestId('collection-cover')
  await waitFor('the cover', async () => (await cover.count()) === 1 && (await cover.evaluate((image) => image.complete && image.naturalWidth > 0)))
  await page.screenshot({ path: join(outputDir, 'collections.png') })
  await page.setViewportSize({ width: 760, height: 700 })
  const cardBox = await card.boundingBox()
  check('the card fits a 760 px window', cardBox !== null && cardBox.x >= 0 && cardBox.x + cardBox.width <= 760, JSON.stringify(cardBox))
  await page.setViewportSize({ width: 1280, height: 800 })

  // 3. The third tile dragged to the first place keeps it after a reload.
  await card.getByText('Walk', { exact: true }).click()
  await page.waitForURL((url) => url.pathname === `/collections/${walk.id}`)
  const members = page.getByTestId('collection-tile')
  await waitFor('three tiles', async () => (await members.count()) === 3)
  const before = await memberNames(walk.id)
  const reordered = page.waitForResponse((response) => response.url().endsWith('/items/reorder') && response.request().method() === 'PATCH')
  await members.nth(2).dragTo(members.nth(0))
  check('the reorder is accepted', (await reordered).status() === 200)
  const expected = [before[2], before[0], before[1]]
  check('the server holds the new order', JSON.stringify(await memberNames(walk.id)) === JSON.stringify(expected), JSON.stringify(await memberNames(walk.id)))
  await page.reload()
  await waitFor('three tiles again', async () => (await members.count()) === 3)
  const shown = await page.locator('.member-name').allTextContents()
  check('the order is kept after a reload', JSON.stringify(shown) === JSON.stringify(expected), JSON.stringify(shown))
  await page.screenshot({ path: join(outputDir, 'collection.png') })

  // 4. The lightbox adds its item to another collection.
  await page.goto(`${base}/collections`)
  await page.getByTestId('collection-new').click()
  await page.getByTestId('collection-name').fill('Solo')
  await page.getByTestId('collection-dialog-submit').click()
  await page.getByTestId('collection-card').filter({ hasText: 'Solo' }).waitFor()
  await page.goto(`${base}/`)
  await tiles.first().click()
  await page.getByTestId('lightbox-add-to-collection').click()
  await page.getByTestId('add-to-collection').getByText('Solo', { exact: true }).click()
  await toast('Added 1 to Solo')
  check('the lightbox added its item', (await collectionNamed('Solo'))?.item_count === 1)
  await page.keyboard.press('Escape')

  // 5. A removed item leaves "2 items".
  await page.goto(`${base}/collections/${walk.id}`)
  await waitFor('three tiles', async () => (await members.count()) === 3)
  await members.nth(1).click({ modifiers: ['Control'] })
  await page.getByTestId('collection-remove').click()
  await waitFor('two items', async () => (await page.getByTestId('collection-item-count').textContent()) === '2 items')
  check('the server counts two members', (await collectionNamed('Walk'))?.item_count === 2)

  // 6. Rename, then delete: the card goes and the pictures stay.
  await page.goto(`${base}/collections`)
  const walkCard = page.getByTestId('collection-card').filter({ hasText: 'Walk' })
  await walkCard.getByTestId('collection-menu').click()
  await walkCard.getByTestId('collection-rename').click()
  await page.getByTestId('collection-name').fill('River walk')
  await page.getByTestId('collection-dialog-submit').click()
  await waitFor('the new name', async () => (await collectionNamed('River walk'))?.id === walk.id)
  const renamed = page.getByTestId('collection-card').filter({ hasText: 'River walk' })
  await renamed.getByTestId('collection-menu').click()
  await renamed.getByTestId('collection-delete').click()
  await page.getByTestId('collection-delete-dialog').getByTestId('dialog-confirm').click()
  await renamed.waitFor({ state: 'detached' })
  check('the server no longer holds the collection', (await collectionNamed('River walk')) === undefined)
  check('the pictures stay in the library', (await api('/images?per_page=50')).body.total === PICTURES)
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, imports: PICTURES, scenario: runScenario })
