// Settings › Fediverse in Chromium against the real program (its own display, a temporary data directory and a
// free port), with the stand-in image board (tests/support/fake_board.py) on loopback as a Danbooru server whose
// pictures and clip are made here by ffmpeg:
// 1. Add source: a local-network Danbooru source on the board, then an account with a bearer token; Probe marks it
//    Verified, and the board saw the token.
// 2. Browse: page 1's pictures load through the program's asset route, Next shows page 2, a tag search page 1 of
//    its posts; each reached the board with its query.
// 3. A post: its sample picture, tags, rating and size, then Original, a clip that plays and seeks with byte ranges.
// 4. The board stopped: the same search again shows the saved copy with its banner; one never fetched shows why.
// 5. Delete… asks, then the source is gone.
// 6. The board back as a TarvoBooru server that takes uploads: a post imported from a tile's menu into a watched
//    folder shows in the open gallery; Import… again from the open post says it is already there and fetches
//    nothing. From the lightbox that picture is published to the board and delivered: the board received the
//    upload, and the publications panel shows "pending_moderation" with the post's link.
// Screenshots of the list, the browse grid, an open post, the import picker, the publish dialog and the
// publications panel (also in a narrow window) go to the output folder.
//   with-display node fediverse.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { startFakeBoard } from './fakeBoard.mjs'
import { waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('fediverse', 270_000)

const NAME = 'Local board'
const TOKEN = 'board-token-1'
const UPLOAD_NAME = 'Upload board'
const UPLOAD_TOKEN = 'upload-token-2'
const FOLDER = 'board-imports'
const testid = (id) => `[data-testid="${id}"]`

// A picture of one colour, or the clip.
async function picture(path, colour, size = '240x180') {
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${colour}:s=${size}`, '-frames:v', '1', path])
}

async function clip(path) {
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30',
    '-t', '10', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
    path,
  ])
}

// A Danbooru post whose files are on the board.
function post(id, tags, { rating = 'g', original = `/media/${id}.png` } = {}) {
  return {
    id,
    tag_string: tags,
    rating,
    source: '',
    image_width: 240,
    image_height: 180,
    file_url: original,
    large_file_url: `/media/${id}-sample.png`,
    preview_file_url: `/media/${id}-thumb.png`,
  }
}

const PAGE_ONE = [post(1, 'cat solo'), post(2, 'dog'), post(3, 'bird sky')]
const PAGE_TWO = [post(4, 'tree'), post(5, 'cat tree')]
const CAT_POSTS = [post(1, 'cat solo'), post(9, 'cat video', { rating: 's', original: '/media/9.mp4' })]
const COLOURS = { 1: 'red', 2: 'green', 3: 'blue', 4: 'yellow', 5: 'magenta', 9: 'cyan' }

// A TarvoBooru post whose files are on the board.
function tarvoPost(id, tags) {
  return {
    id,
    tags,
    rating: 'g',
    width: 480,
    height: 360,
    url: `/media/${id}.jpg`,
    sample_url: `/media/${id}-sample.jpg`,
    thumbnail_url: `/media/${id}-thumb.jpg`,
  }
}

async function prepare(work) {
  const files = join(work, 'board-files')
  mkdirSync(files, { recursive: true })
  const folder = join(work, FOLDER)
  mkdirSync(folder, { recursive: true })
  await picture(join(files, '10.jpg'), 'orange', '480x360')
  await picture(join(files, '10-sample.jpg'), 'orange', '360x270')
  await picture(join(files, '10-thumb.jpg'), 'orange', '150x112')
  for (const [id, colour] of Object.entries(COLOURS)) {
    await picture(join(files, `${id}.png`), colour, '480x360')
    await picture(join(files, `${id}-sample.png`), colour, '360x270')
    await picture(join(files, `${id}-thumb.png`), colour, '150x112')
  }
  await clip(join(files, '9.mp4'))
  const board = await startFakeBoard(join(work, 'board'), files)
  const media = {}
  for (const id of Object.keys(COLOURS))
    for (const suffix of ['', '-sample', '-thumb']) media[`/media/${id}${suffix}.png`] = { file: `${id}${suffix}.png`, content_type: 'image/png' }
  media['/media/9.mp4'] = { file: '9.mp4', content_type: 'video/mp4' }
  for (const suffix of ['', '-sample', '-thumb']) media[`/media/10${suffix}.jpg`] = { file: `10${suffix}.jpg`, content_type: 'image/jpeg' }
  board.script({ ...media, '/posts.json': { json: PAGE_ONE } })
  return { board, folders: [folder], folder, files }
}

async function scenario({ page, context, base, api, board, folder, files }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const entry = page.locator(testid('online-source')).filter({ hasText: NAME })

  // 1. The source and its account, then a probe.
  await page.goto(`${base}/settings/fediverse`)
  await page.locator(testid('online-sources-empty')).waitFor()
  await page.locator(testid('online-add-source')).click()
  await page.locator(testid('online-source-form-family')).selectOption('danbooru')
  await page.locator(testid('online-source-form-name')).fill(NAME)
  await page.locator(testid('online-source-form-url')).fill(board.baseUrl)
  await page.locator(testid('online-source-form-local')).check()
  await page.locator(testid('online-source-form-save')).click()
  await entry.waitFor()
  check('the source lists with its address', (await entry.locator(testid('online-source-url')).textContent()) === board.baseUrl)
  check('it says Local network', (await entry.locator(testid('online-source-local')).textContent()) === 'Local network')
  check('it was never probed', (await entry.locator(testid('online-source-probed')).textContent()) === 'Never probed')
  const sources = (await api('/online/sources')).body?.sources ?? []
  check('the program stored one local-network source', sources.length === 1 && sources[0].allow_local_network === true, JSON.stringify(sources))
  const sourceId = sources[0]?.source_id

  await entry.locator(testid('online-add-account')).click()
  await entry.locator(testid('online-account-form-name')).fill('me')
  await entry.locator(testid('online-account-form-secret')).fill(TOKEN)
  await entry.locator(testid('online-account-form-save')).click()
  const account = entry.locator(testid('online-account'))
  await account.waitFor()
  check('the account reads Not verified', (await account.locator(testid('online-account-trust')).textContent()) === 'Not verified')
  check('the secret shows nowhere', !(await page.content()).includes(TOKEN))

  await entry.locator(testid('online-source-probe')).click()
  const probeError = entry.locator(testid('online-source-error'))
  await waitFor('the probe to end', async () =>
    (await probeError.count()) > 0 || (await entry.locator(testid('online-source-probed')).textContent())?.startsWith('Probed '))
  if ((await probeError.count()) > 0) throw new Error(`the probe failed: ${await probeError.textContent()}`)
  await waitFor('the account verified', async () => (await account.locator(testid('online-account-trust')).textContent()) === 'Verified')
  check('Probe marked the account Verified', true)
  const probeRequest = board.requests().find((request) => request.path === '/posts.json')
  check('the probe asked the board for one post with the token',
    probeRequest?.query === 'page=1&limit=1&tags=' && probeRequest?.headers.authorization === `Bearer ${TOKEN}`,
    JSON.stringify(probeRequest))
  await page.screenshot({ path: join(outputDir, 'fediverse-sources.png'), fullPage: true })

  // 2. Browse: the first page's pictures, the second page, a tag search.
  const searches = () => board.requests().filter((request) => request.path === '/posts.json').map((request) => request.query)
  const tilesOf = async () => page.locator(testid('online-tile')).evaluateAll((tiles) => tiles.map((tile) => tile.getAttribute('data-post-id')))
  const picturesShown = () =>
    page.locator(`${testid('online-tile')} img`).evaluateAll((images) => images.length > 0 && images.every((image) => image.complete && image.naturalWidth > 0))
  await entry.locator(testid('online-source-browse')).click()
  await waitFor('page 1', async () => JSON.stringify(await tilesOf()) === '["1","2","3"]')
  await waitFor('the pictures of page 1', picturesShown)
  check('page 1 shows its three pictures', true)
  check('the tiles load through the program', (await page.locator(`${testid('online-tile')} img`).first().getAttribute('src')).startsWith(`/api/online/sources/${sourceId}/items/1/asset/thumbnail`))
  check('the board was asked for page 1 of 40', searches().includes('page=1&limit=40&tags='), JSON.stringify(searches()))
  check('no banner while the board answers', (await page.locator(testid('online-stale')).count()) === 0)
  await page.screenshot({ path: join(outputDir, 'fediverse-browse.png'), fullPage: true })

  board.script({ '/posts.json': { json: PAGE_TWO } })
  await page.locator(testid('online-next')).click()
  await waitFor('page 2', async () => JSON.stringify(await tilesOf()) === '["4","5"]')
  check('Next shows page 2', (await page.locator(testid('online-page')).textContent()) === 'Page 2')
  check('the board was asked for page 2', searches().includes('page=2&limit=40&tags='), JSON.stringify(searches()))
  await waitFor('the pictures of page 2', picturesShown)

  board.script({ '/posts.json': { json: CAT_POSTS } })
  await page.locator(testid('online-search-input')).fill('cat')
  await page.locator(testid('online-search-submit')).click()
  await waitFor('the tag search', async () => JSON.stringify(await tilesOf()) === '["1","9"]')
  check('a tag search starts at page 1', (await page.locator(testid('online-page')).textContent()) === 'Page 1')
  check('the board was asked for the tag', searches().includes('page=1&limit=40&tags=cat'), JSON.stringify(searches()))

  // 3. The clip's post, then its original.
  const originalAnswers = []
  page.on('response', (response) => {
    if (response.url().endsWith(`/items/9/asset/original`)) originalAnswers.push(response.status())
  })
  await page.locator(`${testid('online-tile')}[data-post-id="9"]`).click()
  const shown = page.locator(testid('online-post'))
  await shown.waitFor()
  await waitFor('the sample picture', () =>
    shown.locator(testid('online-post-image')).evaluate((image) => image.complete && image.naturalWidth === 360))
  check('the post shows its sample', true)
  check('the post shows its tags', JSON.stringify(await shown.locator(`${testid('online-post-tags')} li`).allTextContents()) === '["cat","video"]')
  check('the post shows its rating', (await shown.locator(testid('online-post-rating')).textContent()) === 's')
  check('the post shows its size', (await shown.locator(testid('online-post-size')).textContent()) === '240 × 180')
  check('the post links its page on the board', (await shown.locator(testid('online-post-link')).getAttribute('href')) === `${board.baseUrl}/posts/9`)
  await shown.locator(testid('online-post-original')).click()
  const video = shown.locator(testid('online-post-video'))
  await video.waitFor()
  await video.evaluate((element) => {
    element.muted = true
    return element.play().catch(() => {})
  })
  await waitFor('the clip to play', () => video.evaluate((element) => element.currentTime > 0.5), 30_000)
  check('the original clip plays', true)
  await video.evaluate((element) => {
    element.currentTime = 7
  })
  await waitFor('the clip to play on from 7 s', () => video.evaluate((element) => !element.seeking && element.currentTime >= 7), 30_000)
  check('the clip seeks', true)
  const ranged = board.requests().filter((request) => request.path === '/media/9.mp4')
  check('the clip came from the board in byte ranges', ranged.length > 0 && ranged.every((request) => /^bytes=\d+-\d*$/.test(request.headers.range ?? '')), JSON.stringify(ranged.map((request) => request.headers.range)))
  check('the program relayed 206 answers', originalAnswers.includes(206), JSON.stringify(originalAnswers))
  await page.screenshot({ path: join(outputDir, 'fediverse-post.png'), fullPage: true })

  // 4. The board stopped: the saved copy, and a search never fetched.
  await board.stop()
  await page.locator(testid('online-post-back')).click()
  await page.reload()
  await page.locator(testid('online-stale')).waitFor()
  const banner = await page.locator(testid('online-stale')).textContent()
  check('the saved copy says so', banner === `Showing a saved copy: ${NAME} could not be reached.`, banner)
  check('the saved copy holds the search', JSON.stringify(await tilesOf()) === '["1","9"]', JSON.stringify(await tilesOf()))
  await page.screenshot({ path: join(outputDir, 'fediverse-saved-copy.png'), fullPage: true })
  await page.locator(testid('online-search-input')).fill('bird')
  await page.locator(testid('online-search-submit')).click()
  await page.locator(testid('online-browse-error')).waitFor()
  const failure = await page.locator(testid('online-browse-error')).textContent()
  check('a search never fetched shows why', failure.startsWith('Remote source request failed: '), failure)

  // 5. Delete the source.
  await page.locator(testid('online-browse-back')).click()
  await entry.locator(testid('online-source-delete')).click()
  const dialog = page.locator(testid('online-delete-dialog'))
  const question = await dialog.locator('p').textContent()
  check('Delete asks first', question === `Delete ${NAME}? Its accounts and saved keys are removed; images imported from it stay in your library.`, question)
  await dialog.locator(testid('dialog-confirm')).click()
  await page.locator(testid('online-sources-empty')).waitFor()
  check('the source is gone', ((await api('/online/sources')).body?.sources ?? [null]).length === 0)

  await importAndPublish({ page, context, base, api, board, folder, files })
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

// 6. Import a post, then publish it and deliver it.
async function importAndPublish({ page, context, base, api, board, folder, files }) {
  const toast = (text) => page.locator(testid('toast')).filter({ hasText: text })
  await board.start()
  board.script({
    '/images': { json: { images: [tarvoPost(10, 'orange square')], total: 1 } },
    '/api/client/v1/capabilities': { json: { capabilities: { publish: true } } },
    '/api/client/v1/publications': {
      intake: true,
      status: 201,
      json: { state: 'pending_moderation', remote_post_id: '77', receipt: { canonical_url: `${board.baseUrl}/images/77` } },
    },
  })
  const entry = page.locator(testid('online-source')).filter({ hasText: UPLOAD_NAME })
  await page.locator(testid('online-add-source')).click()
  await page.locator(testid('online-source-form-family')).selectOption('tarvobooru')
  await page.locator(testid('online-source-form-name')).fill(UPLOAD_NAME)
  await page.locator(testid('online-source-form-url')).fill(board.baseUrl)
  await page.locator(testid('online-source-form-local')).check()
  await page.locator(testid('online-source-form-save')).click()
  await entry.waitFor()
  await entry.locator(testid('online-add-account')).click()
  await entry.locator(testid('online-account-form-name')).fill('uploader')
  await entry.locator(testid('online-account-form-secret')).fill(UPLOAD_TOKEN)
  await entry.locator(testid('online-account-form-save')).click()
  await entry.locator(testid('online-account')).waitFor()
  await entry.locator(testid('online-source-probe')).click()
  await waitFor('the board to say it takes uploads', async () => (await entry.locator('[data-capability="upload"]').count()) === 1)
  check('the TarvoBooru board takes uploads once probed', true)
  const sourceId = (await api('/online/sources')).body?.sources?.find((source) => source.display_name === UPLOAD_NAME)?.source_id
  const directory = (await api('/directories')).body?.directories?.find((each) => each.path.endsWith(FOLDER))
  check('the watched folder is listed', directory !== undefined, JSON.stringify(directory))

  // The gallery, open beside: the import's own event brings the picture in.
  const gallery = await context.newPage()
  await gallery.goto(`${base}/`)
  await gallery.locator(testid('gallery-empty')).or(gallery.locator(testid('gallery-count'))).first().waitFor()
  const galleryTiles = gallery.locator(testid('gallery-tile'))

  await entry.locator(testid('online-source-browse')).click()
  const tile = page.locator(`${testid('online-tile')}[data-post-id="10"]`)
  await tile.waitFor()
  const cell = page.locator('.online-tile-cell').filter({ has: tile })
  await cell.locator(testid('online-tile-menu')).click()
  await cell.locator(testid('online-tile-import')).click()
  const picker = page.locator(testid('online-import-dialog'))
  const choice = picker.locator(`${testid('online-import-folder')}[data-directory-id="${directory?.id}"]`)
  await choice.locator('input').check()
  check('the picker offers the original and the sample, the original first',
    (await picker.locator(testid('online-import-original')).isChecked()) && (await picker.locator(testid('online-import-sample')).count()) === 1)
  await page.screenshot({ path: join(outputDir, 'fediverse-import.png') })
  await page.setViewportSize({ width: 420, height: 800 })
  check('the import picker fits a narrow window', await fitsItsBox(picker))
  await page.screenshot({ path: join(outputDir, 'fediverse-import-narrow.png') })
  await page.setViewportSize({ width: 1280, height: 800 })
  const mediaFetches = () => board.requests().filter((request) => request.path === '/media/10.jpg').length
  await picker.locator(testid('online-import-confirm')).click()
  await toast(`Imported into ${directory?.name}`).waitFor()
  check('the import says where the post went', true)
  const fileName = `remote-${sourceId}-10.jpg`
  check('the file is in the folder under the board and post', existsSync(join(folder, fileName)), readdirSync(folder).join(', '))
  check('the file holds the board\'s bytes', existsSync(join(folder, fileName)) && readFileSync(join(folder, fileName)).equals(readFileSync(join(files, '10.jpg'))))
  await waitFor('the picture in the open gallery', async () => (await galleryTiles.count()) === 1)
  check('the gallery shows the imported picture without a reload', (await galleryTiles.first().getAttribute('data-filename')) === fileName,
    await galleryTiles.first().getAttribute('data-filename'))
  const fetchedOnce = mediaFetches()

  await tile.click()
  await page.locator(testid('online-post-import')).click()
  await picker.locator(`${testid('online-import-folder')}[data-directory-id="${directory?.id}"] input`).check()
  await picker.locator(testid('online-import-confirm')).click()
  await toast(`Already in ${directory?.name}`).waitFor()
  check('Import… again says it is already there', true)
  check('and fetched nothing from the board', mediaFetches() === fetchedOnce && fetchedOnce === 1, `${fetchedOnce} then ${mediaFetches()}`)
  check('the folder holds the one file', JSON.stringify(readdirSync(folder)) === JSON.stringify([fileName]), readdirSync(folder).join(', '))

  // Publish it from the lightbox, then deliver.
  await galleryTiles.first().click()
  await gallery.locator(testid('lightbox-publish')).click()
  const dialog = gallery.locator(testid('publish-dialog'))
  const target = dialog.locator(`${testid('publish-target')}[data-source-id="${sourceId}"]`)
  await target.waitFor()
  check('the board is ready for the upload', (await target.getAttribute('data-reason')) === 'ready')
  await target.locator(testid('publish-target-tick')).check()
  await dialog.locator(testid('publish-caption')).fill('An orange square')
  await dialog.locator(testid('publish-tags')).fill('orange, square')
  await gallery.screenshot({ path: join(outputDir, 'fediverse-publish.png') })
  await gallery.setViewportSize({ width: 420, height: 800 })
  check('the publish dialog fits a narrow window', await fitsItsBox(dialog))
  await gallery.screenshot({ path: join(outputDir, 'fediverse-publish-narrow.png') })
  await gallery.setViewportSize({ width: 1280, height: 800 })
  await dialog.locator(testid('publish-confirm')).click()
  const result = dialog.locator(testid('publish-result'))
  await result.waitFor()
  check('the publication queues the board', (await result.locator(testid('publish-result-state')).textContent()) === 'queued')
  await dialog.locator(testid('publish-deliver')).click()
  await waitFor('the delivery', async () => (await result.locator(testid('publish-result-state')).textContent()) === 'pending_moderation')
  check('Deliver now shows the board\'s answer', true)
  await gallery.screenshot({ path: join(outputDir, 'fediverse-delivered.png') })
  const publication = (await api('/online/publications')).body?.publications?.[0]
  const uploads = board.uploads()
  const upload = uploads[0]
  const picked = join(folder, fileName)
  const digest = createHash('sha256').update(readFileSync(picked)).digest('hex')
  const fileParts = upload?.parts?.filter((part) => part.name === 'file') ?? []
  check('the board received one whole upload', uploads.length === 1 && upload.complete === true, JSON.stringify(uploads))
  check('with the snapshot first, then the file', JSON.stringify(upload?.parts?.map((part) => part.name)) === '["snapshot_json","file"]',
    JSON.stringify(upload?.parts))
  check('the file part holds the picture\'s bytes under its name',
    fileParts.length === 1 && fileParts[0].sha256 === digest && fileParts[0].filename === fileName, JSON.stringify(fileParts))
  const snapshot = JSON.parse(upload?.snapshot_json ?? 'null')
  check('the snapshot carries the caption, the tags and the digest',
    snapshot?.caption === 'An orange square' && JSON.stringify(snapshot?.tags) === '["orange","square"]' && snapshot?.content_sha256 === digest,
    upload?.snapshot_json)
  check('with the publication\'s key and the account\'s token',
    upload?.idempotency_key === `${publication?.publication_id}:${sourceId}:publish:1` && upload?.authorization === `Bearer ${UPLOAD_TOKEN}`,
    JSON.stringify({ key: upload?.idempotency_key, authorization: upload?.authorization }))
  await gallery.locator(testid('publish-close')).click()
  await gallery.close()

  // The publications panel.
  await page.locator(testid('online-browse-back')).click()
  const card = page.locator(testid('online-publication'))
  await card.waitFor()
  const row = card.locator(testid('online-publication-target'))
  check('the panel shows the board, its state and attempt',
    (await row.locator(testid('online-publication-source')).textContent()) === UPLOAD_NAME &&
      (await row.locator(testid('online-publication-state')).textContent()) === 'pending_moderation' &&
      (await row.locator(testid('online-publication-attempts')).textContent()) === '1 attempt')
  check('the panel links the post on the board', (await row.locator(testid('online-publication-link')).getAttribute('href')) === `${board.baseUrl}/images/77`)
  check('the panel shows the caption', (await card.locator(testid('online-publication-caption')).textContent()) === 'An orange square')
  await waitFor('the thumbnail', () => card.locator(testid('online-publication-thumb')).evaluate((image) => image.complete && image.naturalWidth > 0))
  check('the panel shows the picture\'s thumbnail', true)
  check('nothing more to deliver', (await card.locator(testid('online-publication-deliver')).count()) === 0)
  await card.scrollIntoViewIfNeeded()
  await page.screenshot({ path: join(outputDir, 'fediverse-publications.png'), fullPage: true })
  await page.setViewportSize({ width: 420, height: 800 })
  check('nothing overflows the card in a narrow window', await fitsItsBox(card))
  // The settings scroll inside the page: the card is brought into the window for the picture.
  await card.scrollIntoViewIfNeeded()
  await page.screenshot({ path: join(outputDir, 'fediverse-publications-narrow.png') })
  await page.setViewportSize({ width: 1280, height: 800 })
}

// Whether everything inside the element stays within its right edge, and the element within the window.
function fitsItsBox(locator) {
  return locator.evaluate((element) => {
    const right = element.getBoundingClientRect().right + 0.5
    return right <= window.innerWidth + 0.5 && [...element.querySelectorAll('*')].every((child) => child.getBoundingClientRect().right <= right)
  })
}

await runTest({ prepare, scenario })
