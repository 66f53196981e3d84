// Generation metadata in Chromium against the real program (started on its own display, with a temporary data
// directory and a free port): a folder holds an A1111 PNG, a ComfyUI PNG and a JPEG with a generation sidecar,
// all written here. The lightbox's info panel shows the A1111 image's seven values and copies its prompt; in
// Settings › Directories the node picker saves the ComfyUI prompt node and "Re-extract metadata" fills that
// image's prompt into an info panel open in another tab, without a reload. Screenshots of the panel and the
// folder's metadata section go to the output folder.
//   with-display node metadata.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { crc32 } from 'node:zlib'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('metadata')
const run = promisify(execFile)

const A1111_PARAMETERS =
  'a cat, masterpiece\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Size: 512x512, Model: dreamshaper'
const COMFY_PROMPT = 'a red fox in the snow'
const COMFY_GRAPH = {
  3: { class_type: 'KSampler', inputs: { seed: 77, steps: 30, cfg: 6, model: ['4', 0], positive: ['6', 0], negative: ['7', 0] } },
  4: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'sdxl.safetensors' } },
  6: { class_type: 'CLIPTextEncode', inputs: { text: COMFY_PROMPT, clip: ['4', 1] } },
  7: { class_type: 'CLIPTextEncode', inputs: { text: 'lowres', clip: ['4', 1] } },
}

// A tEXt chunk (keyword, NUL, Latin-1 text) put right after the PNG's IHDR.
function withTextChunk(png, keyword, text) {
  const data = Buffer.concat([Buffer.from(keyword, 'latin1'), Buffer.from([0]), Buffer.from(text, 'latin1')])
  const type = Buffer.from('tEXt', 'latin1')
  const length = Buffer.alloc(4)
  length.writeUInt32BE(data.length)
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([type, data])))
  const afterHeader = 8 + 4 + 4 + 13 + 4
  return Buffer.concat([png.subarray(0, afterHeader), length, type, data, crc, png.subarray(afterHeader)])
}

async function picture(path, mean) {
  await run('vips', ['gaussnoise', path, '64', '48', '--mean', String(mean), '--sigma', '25'])
  return readFileSync(path)
}

// The sidecar as the image-generation addon writes it: two-space JSON, every key present, the real SHA-256.
function writeSidecar(folder, name, generation) {
  const keys = ['prompt', 'negative_prompt', 'model_name', 'sampler', 'seed', 'steps', 'cfg_scale', 'source_format']
  const document = {
    schema: 'tarvo-create-output-v1',
    image_sha256: createHash('sha256').update(readFileSync(join(folder, name))).digest('hex'),
    generation: Object.fromEntries(keys.map((key) => [key, generation[key] ?? null])),
    workflow: null,
    execution_prompt: null,
    execution: null,
    png_text: {},
  }
  mkdirSync(join(folder, '.tarvo-create'), { recursive: true })
  writeFileSync(join(folder, '.tarvo-create', `${name}.json`), JSON.stringify(document, null, 2))
}

async function makeFolder(folder) {
  mkdirSync(folder, { recursive: true })
  const a1111 = join(folder, 'a1111.png')
  writeFileSync(a1111, withTextChunk(await picture(a1111, 60), 'parameters', A1111_PARAMETERS))
  const comfy = join(folder, 'comfy.png')
  writeFileSync(comfy, withTextChunk(await picture(comfy, 120), 'prompt', JSON.stringify(COMFY_GRAPH)))
  await picture(join(folder, 'photo.jpg'), 180)
  writeSidecar(folder, 'photo.jpg', { prompt: 'a lake at dawn', seed: '42', steps: 12 })
}

async function prepare(work) {
  const folder = join(work, 'generated')
  await makeFolder(folder)
  return { folder, folders: [folder] }
}

async function runScenario({ context, page, base, api, folder }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const idle = async () => {
    const counts = (await api('/library/queue')).body?.by_status ?? {}
    return !counts.pending && !counts.processing
  }
  const records = async () => (await api('/images?per_page=100')).body?.images ?? []
  const recordOf = async (name) => (await records()).find((image) => image.filename === name || image.original_filename === name)
  await waitFor('the first scan', async () => (await records()).length === 3 && (await idle()), 60_000)
  const directory = (await api('/directories')).body.directories[0]

  // Values are read by a re-extraction (the import reads none).
  const first = await api(`/directories/${directory.id}/reextract-metadata`, { method: 'POST' })
  check('the first re-extraction queues the three images', first.body?.queued === 3, JSON.stringify(first.body))
  await waitFor('the A1111 and sidecar values', async () => (await recordOf('a1111.png'))?.prompt && (await recordOf('photo.jpg'))?.prompt && (await idle()), 60_000)
  check('the ComfyUI image has no values while no node is chosen', !(await recordOf('comfy.png')).prompt)

  // 1. The info panel of the A1111 image: its seven values, and a copy button.
  const tile = (target, name) => target.locator(`[data-testid="gallery-tile"][data-filename="${name}"]`)
  await page.goto(`${base}/`)
  await tile(page, 'a1111.png').click()
  await page.getByTestId('media-lightbox').waitFor()
  await page.keyboard.press('i')
  const panel = page.getByTestId('info-panel')
  await panel.getByTestId('info-value-cfg_scale').waitFor()
  const values = await panel.locator('.info-value').evaluateAll((entries) =>
    entries.map((entry) => [entry.querySelector('dt').firstChild.textContent, entry.querySelector('dd').textContent]),
  )
  const expected = [
    ['Prompt', 'a cat, masterpiece'],
    ['Negative prompt', 'blurry'],
    ['Model', 'dreamshaper'],
    ['Sampler', 'Euler a'],
    ['Seed', '1234'],
    ['Steps', '20'],
    ['CFG scale', '7.0'],
  ]
  check('the panel shows the seven values', JSON.stringify(values) === JSON.stringify(expected), JSON.stringify(values))
  await panel.getByTestId('info-copy-prompt').click()
  await page.getByTestId('toast').filter({ hasText: 'Copied' }).first().waitFor()
  const copied = await page.evaluate(() => navigator.clipboard.readText())
  check('the copy button puts the prompt on the clipboard', copied === 'a cat, masterpiece', copied)
  await page.screenshot({ path: join(outputDir, 'lightbox-info.png') })

  // 2. Another tab keeps the ComfyUI image's panel open while the folder's metadata is set in Settings.
  const viewer = await context.newPage()
  viewer.on('pageerror', (error) => pageErrors.push(error.message))
  await viewer.goto(`${base}/`)
  await tile(viewer, 'comfy.png').click()
  await viewer.getByTestId('lightbox-info').click()
  await viewer.getByTestId('info-no-generation').waitFor()
  check('the ComfyUI image says it has no generation data', true)

  await page.keyboard.press('Escape')
  await page.getByRole('link', { name: 'Settings' }).click()
  const section = page.locator(`[data-testid="directory-row"][data-path="${folder}"]`).getByTestId('directory-metadata')
  await section.waitFor()
  check('the format select shows the folder’s format', (await section.getByTestId('metadata-format').inputValue()) === directory.metadata_format)
  await section.getByTestId('metadata-find-nodes').click()
  const node = (id) => section.locator(`[data-testid="metadata-node"][data-node-id="${id}"]`)
  await node('6').waitFor()
  const listed = await section.getByTestId('metadata-node').evaluateAll((rows) => rows.map((row) => row.dataset.nodeId))
  check('the picker lists the graph’s nodes', ['6', '7', '3', '4'].every((id) => listed.includes(id)), JSON.stringify(listed))
  await node('6').getByTestId('metadata-node-prompt').check()
  await section.getByTestId('metadata-save-nodes').click()
  await section.getByTestId('metadata-reextract-now').waitFor()
  const nodes = await api(`/directories/${directory.id}/comfyui-nodes`)
  check('the prompt node is saved', JSON.stringify(nodes.body?.current_config) === JSON.stringify({ comfyui_negative_node_ids: [], comfyui_prompt_node_ids: ['6'] }), JSON.stringify(nodes.body?.current_config))
  await page.screenshot({ path: join(outputDir, 'settings-directory-metadata.png'), fullPage: true })

  await section.getByTestId('metadata-reextract').click()
  await page.getByTestId('toast').filter({ hasText: 'Queued metadata extraction for 3 images' }).waitFor()
  check('the toast says what was queued', true)
  await viewer.getByTestId('info-value-prompt').filter({ hasText: COMFY_PROMPT }).waitFor({ timeout: 30_000 })
  check('the open info panel shows the ComfyUI prompt without a reload', true)
  await viewer.screenshot({ path: join(outputDir, 'lightbox-info-comfyui.png') })
  check('no page errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({
  prepare,
  scenario: async (test) => {
    await test.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: test.base })
    await runScenario(test)
  },
})
