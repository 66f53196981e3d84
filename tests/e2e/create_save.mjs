// Saving the studio's pictures into the library, in Chromium against the real program and the real Tarvo Create
// controller (a hand-made add-on in the data directory, as create_studio.mjs makes it), connected to the test's
// stand-in ComfyUI (tests/support/fake_comfy) with its stand-in editor, whose sampler runs seed 42, 20 steps at
// CFG 7 with euler, and whose run reports the executed prompt text.
// Generate, then Save to Created Images: the picture lands in the gallery at once and its Info panel shows the
// executed prompt, seed, steps, CFG and sampler; Save again answers "Already in Created Images"; Open in studio
// from the Info panel loads the picture's workflow into the stand-in editor; Save into an ordinary watched folder
// from the destination menu. Screenshots go to the output folder.
//   with-display node create_save.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { startLineProcess } from './lineProcess.mjs'
import { listening, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('create_save', 300_000)
const run = promisify(execFile)

const CONTROLLER_PORT = 18009
const SOURCE = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
const FAKE_DIR = join(SOURCE, 'tests', 'support', 'fake_comfy')
const CONTROLLER_SOURCE = join(SOURCE, 'src', 'addons', 'sidecars', 'tarvo-create')
const PYTHON = '/usr/bin/python3'
const EXECUTED_PROMPT = 'a lighthouse, coast'
const ORDINARY_FOLDER = 'Renders'

// The stand-in backend, driven over its standard input: one JSON command per line, one JSON answer per line. A
// completion carries the picture of the save node and the executed prompt text of the prompt node.
const LAUNCHER = `
import json, struct, sys, zlib
import fake_comfy

def png(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    rows = b"".join(b"\\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

EDITOR = open(sys.argv[1]).read()
fake = fake_comfy.FakeComfy()
fake.static["scripts/app.js"] = ("text/javascript", EDITOR.encode())
fake.ws_status_on_connect = False
fake.start()
print(json.dumps({"origin": fake.origin}), flush=True)
for line in sys.stdin:
    command = json.loads(line)
    kind = command["kind"]
    answer = None
    if kind == "prompts":
        answer = len(fake.prompts)
    elif kind == "queue":
        with fake.lock:
            answer = {"running": [row[1] for row in fake.queue_running], "pending": [row[1] for row in fake.queue_pending]}
    elif kind == "complete":
        picture = fake.add_file(command["filename"], png(320, 200, (40, 150, 220)), command.get("subfolder", ""))
        fake.complete(command["prompt_id"], {"9": {"images": [picture]}, "6": {"text": [command["prompt"]]}})
        answer = True
    print(json.dumps(answer, default=str), flush=True)
fake.stop()
`

const EDITOR = join(FAKE_DIR, 'studio_editor.js')

function startFake() {
  return startLineProcess(PYTHON, ['-B', '-c', LAUNCHER, EDITOR], { PYTHONPATH: FAKE_DIR }).then(({ child, first, ask }) => ({
    child,
    origin: first.origin,
    ask,
  }))
}

async function prepare(work) {
  if (await listening(CONTROLLER_PORT)) throw new Error(`port ${CONTROLLER_PORT} is taken before the test starts`)
  const folder = join(work, 'data', 'addons', 'tarvo-create')
  mkdirSync(folder, { recursive: true })
  await run(PYTHON, ['-m', 'venv', '--system-site-packages', '--without-pip', join(folder, 'venv')])
  writeFileSync(join(folder, 'installed.json'), '{"installed":true}\n')
  const ordinary = join(work, ORDINARY_FOLDER)
  mkdirSync(ordinary)
  process.env.QUILLMARSH_CREATE_STATE_DIR = join(work, 'create-state')
  process.env.QUILLMARSH_CREATE_SOURCE = CONTROLLER_SOURCE
  process.env.PYTHONDONTWRITEBYTECODE = '1'
  return { fake: await startFake(), folders: [ordinary], ordinary }
}

async function runScenario({ page, base, api, fake, dataDir, ordinary }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const drawer = page.getByTestId('create-drawer')
  const shot = (name) => page.screenshot({ path: join(outputDir, `${name}.png`), animations: 'disabled', caret: 'hide' })
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text }).first()
  const dismissToasts = async () => {
    for (const each of await page.getByTestId('toast').all()) await each.click().catch(() => undefined)
  }

  try {
    await page.goto(`${base}/`)
    await page.getByTestId('nav-create').click()
    await drawer.getByTestId('create-addon-start').click()
    await drawer.getByTestId('create-mode-existing').waitFor({ timeout: 60_000 })
    await drawer.getByTestId('create-mode-existing').check()
    await drawer.getByTestId('create-origin').fill(fake.origin)
    await drawer.getByTestId('create-connection-save').click()
    await drawer.getByTestId('create-studio-open').waitFor({ timeout: 30_000 })
    await drawer.getByTestId('create-studio-open').click()
    const frameElement = drawer.getByTestId('create-studio-frame')
    await frameElement.waitFor()
    const sessionId = /^\/api\/create\/studio\/([A-Za-z0-9_-]+)\/$/.exec((await frameElement.getAttribute('src')) ?? '')?.[1]
    check('the studio opens in the panel', Boolean(sessionId))
    const frame = page.frameLocator('[data-testid="create-studio-frame"]')
    await frame.locator('#loaded-workflow').waitFor({ state: 'attached', timeout: 30_000 })

    // 1. Generate; the run finishes with the picture, whose tile offers Save.
    await drawer.getByTestId('create-studio-generate').click()
    await waitFor('the prompt at the backend', async () => (await fake.ask({ kind: 'prompts' })) === 1)
    await drawer.getByTestId('create-studio-stop').waitFor({ timeout: 10_000 })
    const queued = await fake.ask({ kind: 'queue' })
    await fake.ask({
      kind: 'complete',
      prompt_id: queued.pending[0] ?? queued.running[0],
      filename: 'tarvo_00001_.png',
      subfolder: `tarvo-create/${sessionId.slice(0, 16)}`,
      prompt: EXECUTED_PROMPT,
    })
    const item = drawer.getByTestId('create-studio-item').first()
    await item.getByTestId('create-save').waitFor({ timeout: 15_000 })
    check('the finished tile offers Save', true)

    // 2. The menu offers Created Images first (this computer), then the library's ordinary folder.
    await item.getByTestId('create-save-menu-toggle').click()
    const menu = page.getByTestId('create-save-menu')
    await menu.getByTestId('create-save-choice').filter({ hasText: ORDINARY_FOLDER }).waitFor()
    const choices = await menu.getByTestId('create-save-choice').allTextContents()
    check('the menu offers Created Images first, then the watched folder', JSON.stringify(choices) === JSON.stringify(['Created Images', ORDINARY_FOLDER]), JSON.stringify(choices))
    await shot('save-menu')
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })

    // 3. Save to Created Images: the spinner, then the toast and the check mark; the folder in the data directory.
    await item.getByTestId('create-save').click()
    await toast('Saved to Created Images').waitFor({ timeout: 60_000 })
    await item.getByTestId('create-saved').waitFor()
    check('Save stores the picture in Created Images', true)
    const createdDir = join(dataDir, 'Created Images')
    const stored = existsSync(createdDir) ? readdirSync(createdDir).filter((name) => /^tarvo-[0-9a-f]{64}\.png$/.test(name)) : []
    check('Created Images holds one tarvo-<sha256>.png', stored.length === 1, JSON.stringify(stored))
    check('the stored file is the owner’s alone', stored.length === 1 && (statSync(join(createdDir, stored[0])).mode & 0o777) === 0o600)
    await shot('saved-tile')

    // 4. The gallery shows it at once; its Info panel shows what the run executed.
    await drawer.getByTestId('create-close').click()
    const tile = page.locator(`[data-testid="gallery-tile"][data-filename="${stored[0]}"]`)
    await tile.waitFor({ timeout: 30_000 })
    check('the gallery shows the saved picture', true)
    await tile.click()
    await page.getByTestId('media-lightbox').waitFor()
    await page.keyboard.press('i')
    const panel = page.getByTestId('info-panel')
    await panel.getByTestId('info-value-cfg_scale').waitFor({ timeout: 30_000 })
    const shown = Object.fromEntries(
      await panel.locator('.info-value').evaluateAll((entries) =>
        entries.map((entry) => [entry.dataset.testid.replace(/^info-/, ''), entry.querySelector('dd').textContent]),
      ),
    )
    check('Info shows the executed prompt', shown.prompt === EXECUTED_PROMPT, JSON.stringify(shown))
    check('Info shows seed 42, steps 20 and the sampler', shown.seed === '42' && shown.steps === '20' && shown.sampler === 'euler', JSON.stringify(shown))
    check('Info shows CFG 7.0', shown.cfg_scale === '7.0', JSON.stringify(shown))
    const list = await api('/images?per_page=100')
    const listed = list.body?.images?.find((image) => image.filename === stored[0] || image.original_filename === stored[0])
    check('the image record holds cfg_scale 7.0', listed?.cfg_scale === 7 && listed?.seed === '42' && listed?.steps === 20, JSON.stringify(listed ?? list))
    await panel.getByTestId('info-open-in-studio').waitFor({ timeout: 30_000 })
    check('Info offers Open in studio', true)
    await shot('gallery-info')

    // 5. Open in studio: the drawer opens on the studio, and the stand-in editor receives the picture's workflow.
    await panel.getByTestId('info-open-in-studio').click()
    await drawer.waitFor()
    await toast('Workflow loaded in the studio').waitFor({ timeout: 30_000 })
    const expected = (
      await api(`/create/workflow?library_id=${listed.library_id}&directory_id=${listed.directory_id}&image_id=${listed.id}`)
    ).body?.workflow
    const loaded = frame.locator('#loaded-workflow')
    check('the editor received one workflow', (await loaded.getAttribute('data-count')) === '1')
    const received = JSON.parse((await loaded.textContent()) ?? 'null')
    check('the editor received the picture’s workflow', JSON.stringify(received) === JSON.stringify(expected) && Array.isArray(received?.nodes) && received.nodes.length > 0, `${JSON.stringify(received)} vs ${JSON.stringify(expected)}`)
    await shot('open-in-studio')

    // 6. Save again: no copy, "Already in Created Images".
    await dismissToasts()
    await item.getByTestId('create-save').click()
    await toast('Already in Created Images').waitFor({ timeout: 60_000 })
    check('saving again answers "Already in Created Images"', true)
    const again = readdirSync(createdDir).filter((name) => name.startsWith('tarvo-') && name.endsWith('.png'))
    check('saving again makes no copy', again.length === 1, JSON.stringify(again))
    check('no temporary file stays', readdirSync(createdDir).every((name) => !name.endsWith('.part')))

    // 7. Into the ordinary watched folder, from the menu; the choice is remembered for the next Save.
    await item.getByTestId('create-save-menu-toggle').click()
    await menu.getByTestId('create-save-choice').filter({ hasText: ORDINARY_FOLDER }).click()
    await toast(`Saved to ${ORDINARY_FOLDER}`).waitFor({ timeout: 60_000 })
    const inOrdinary = readdirSync(ordinary).filter((name) => /^tarvo-[0-9a-f]{64}\.png$/.test(name))
    check('the watched folder holds the picture', JSON.stringify(inOrdinary) === JSON.stringify(stored), JSON.stringify(inOrdinary))
    const remembered = await page.evaluate(() => localStorage.getItem('quillmarsh.create.save-destination'))
    check('the choice is remembered', remembered?.startsWith('folder:'), remembered)
    check('Save all now names the folder', (await drawer.getByTestId('create-save-target').textContent()) === `to ${ORDINARY_FOLDER}`)
    await shot('saved-ordinary')
    check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
  } finally {
    fake.child.stdin.end()
  }
}

await runTest({ prepare, scenario: runScenario })
