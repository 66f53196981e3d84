// An open gallery follows the disk through a burst of changes, in Chromium against the real program (on its own
// display, with a temporary data directory and a free port): with a folder of 200 pictures listed, 600 pictures are
// copied into a new subfolder while 150 are deleted, far more changes than the program's event stream holds at once.
// Once the server lists what the disk holds, the page's count equals the server's within seconds and no tile shows
// a deleted file. Screenshots go to the output folder.
//   with-display node burst.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { cpSync, mkdirSync, readdirSync, unlinkSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { holds, waitFor } from './program.mjs'

const run = promisify(execFile)
const LISTED = 200
const DELETED = 150
const ARRIVING = 600
const EXPECTED = LISTED - DELETED + ARRIVING

const { check, outputDir, run: runTest } = browserTest('burst', 280_000)

// Distinct small pictures from one ffmpeg run: the test pattern under noise that changes with every frame.
async function frames(folder, prefix, first, count) {
  mkdirSync(folder, { recursive: true })
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=25',
    '-vf', `noise=alls=40:allf=t+u:all_seed=${first + 1}`, '-frames:v', String(count), '-start_number', '0', join(folder, `${prefix}%04d.png`)])
}

async function prepare(work) {
  const folder = join(work, 'media')
  const staging = join(work, 'staging')
  await frames(folder, 'pic', 0, LISTED)
  await frames(staging, 'new', LISTED, ARRIVING)
  return { folder, staging, folders: [folder] }
}

async function scenario({ page, base, api, folder, staging }) {
  const count = page.getByTestId('gallery-count')
  const tiles = page.getByTestId('gallery-tile')
  await page.goto(`${base}/`)
  await waitFor('the gallery', async () => (await count.textContent()) === `${LISTED} items`)
  await waitFor('the tiles', async () => (await tiles.count()) > 0)

  // The burst: a whole folder copied in while most of the listed pictures go.
  const deleted = readdirSync(folder).filter((name) => name.endsWith('.png')).sort().slice(0, DELETED)
  cpSync(staging, join(folder, 'arrived'), { recursive: true })
  for (const name of deleted) unlinkSync(join(folder, name))

  const total = async () => (await api('/images?per_page=1')).body?.total
  await waitFor(`the server to list ${EXPECTED} items`, async () => (await total()) === EXPECTED, 120_000)
  const followed = await holds(async () => (await count.textContent()) === `${EXPECTED} items`, 15_000)
  check('the page counts what the server lists after the burst', followed, `page says "${await count.textContent()}"`)

  // No tile shows a file that went: every tile's item is one the server lists.
  const listed = new Set()
  for (let at = 1; ; at++) {
    const answer = await api(`/images?per_page=400&page=${at}`)
    for (const item of answer.body?.images ?? []) listed.add(item.id)
    if (at >= (answer.body?.total_pages ?? 0)) break
  }
  const stale = async () => {
    const shown = await tiles.evaluateAll((all) => all.map((tile) => Number(tile.dataset.id)))
    return shown.length > 0 && shown.every((id) => listed.has(id)) ? [] : shown.filter((id) => !listed.has(id))
  }
  const clean = await holds(async () => (await stale()).length === 0 && (await tiles.count()) > 0, 15_000)
  check('no tile shows a deleted file', clean, `not listed: ${(await stale()).slice(0, 5).join(', ')}`)
  await page.screenshot({ path: join(outputDir, 'after-burst.png') })
}

await runTest({ prepare, scenario, imports: LISTED, importMs: 120_000 })
