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
// Screenshots of the list, the browse grid and an open post go to the output folder.
//   with-display node fediverse.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { startFakeBoard } from './fakeBoard.mjs'
import { waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('fediverse', 270_000)

const NAME = 'Local board'
const TOKEN = 'board-token-1'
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

async function prepare(work) {
  const files = join(work, 'board-files')
  mkdirSync(files, { recursive: true })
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
  board.script({ ...media, '/posts.json': { json: PAGE_ONE } })
  return { board }
}

async function scenario({ page, base, api, board }) {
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
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario })
