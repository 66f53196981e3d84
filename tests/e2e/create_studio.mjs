// The generation studio in Chromium against the real program and the real Tarvo Create controller (a hand-made
// add-on in the data directory, as create.mjs makes it), connected to the test's stand-in ComfyUI
// (tests/support/fake_comfy) whose editor page is a small stand-in too: it publishes the editor object the
// studio's bridge drives and writes each socket event it receives into the page.
// Open studio shows that editor in the panel's frame, served below /api/create/studio/<id>/; its socket reaches
// the backend through the program with the studio's client id, and a status event reaches the page; Generate
// makes the backend receive the prompt; a completion puts the picture in the strip, which opens full size with its
// download; Stop cancels a queued job. Screenshots go to the output folder.
//   with-display node create_studio.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { startLineProcess } from './lineProcess.mjs'
import { listening, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('create_studio', 300_000)
const run = promisify(execFile)

const CONTROLLER_PORT = 18009
const BACKEND_PORT = 18010
const SOURCE = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
const FAKE_DIR = join(SOURCE, 'tests', 'support', 'fake_comfy')
const CONTROLLER_SOURCE = join(SOURCE, 'src', 'addons', 'sidecars', 'tarvo-create')
const PYTHON = '/usr/bin/python3'

// The stand-in backend, driven over its standard input: one JSON command per line, one JSON answer per line.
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
# Only the test's own status event may reach the page.
fake.ws_status_on_connect = False
fake.start()
print(json.dumps({"origin": fake.origin}), flush=True)
for line in sys.stdin:
    command = json.loads(line)
    kind = command["kind"]
    answer = None
    if kind == "prompts":
        answer = [{"client_id": entry["body"].get("client_id"), "nodes": sorted(entry["body"].get("prompt", {}))} for entry in fake.prompts]
    elif kind == "queue":
        with fake.lock:
            answer = {"running": [row[1] for row in fake.queue_running], "pending": [row[1] for row in fake.queue_pending]}
    elif kind == "sockets":
        answer = [entry for entry in fake.ws_log if isinstance(entry, dict)]
    elif kind == "complete":
        picture = fake.add_file(command["filename"], png(320, 200, (40, 150, 220)), command.get("subfolder", ""))
        fake.complete(command["prompt_id"], {command["node"]: {"images": [picture]}})
        answer = True
    elif kind == "status":
        fake.send_event({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": command["remaining"]}}}})
        answer = True
    print(json.dumps(answer, default=str), flush=True)
fake.stop()
`

// The editor stand-in (tests/support/fake_comfy/studio_editor.js): the application object the studio's adapter
// looks for, and a socket whose status events it shows.
const EDITOR = join(FAKE_DIR, 'studio_editor.js')

function startFake() {
  return startLineProcess(PYTHON, ['-B', '-c', LAUNCHER, EDITOR], { PYTHONPATH: FAKE_DIR }).then(({ child, first, ask }) => ({
    child,
    origin: first.origin,
    ask,
  }))
}

async function prepare(work) {
  for (const port of [CONTROLLER_PORT, BACKEND_PORT])
    if (await listening(port)) throw new Error(`port ${port} is taken before the test starts`)
  const folder = join(work, 'data', 'addons', 'tarvo-create')
  mkdirSync(folder, { recursive: true })
  await run(PYTHON, ['-m', 'venv', '--system-site-packages', '--without-pip', join(folder, 'venv')])
  writeFileSync(join(folder, 'installed.json'), '{"installed":true}\n')
  process.env.QUILLMARSH_CREATE_STATE_DIR = join(work, 'create-state')
  process.env.QUILLMARSH_CREATE_SOURCE = CONTROLLER_SOURCE
  process.env.PYTHONDONTWRITEBYTECODE = '1'
  return { fake: await startFake() }
}

async function runScenario({ page, base, api, fake }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const drawer = page.getByTestId('create-drawer')
  const shot = (name) => page.screenshot({ path: join(outputDir, `${name}.png`), animations: 'disabled', caret: 'hide' })

  try {
    await page.goto(`${base}/`)
    await page.getByTestId('nav-create').click()
    await drawer.getByTestId('create-addon-start').click()
    await drawer.getByTestId('create-mode-existing').waitFor({ timeout: 60_000 })
    await drawer.getByTestId('create-mode-existing').check()
    await drawer.getByTestId('create-origin').fill(fake.origin)
    await drawer.getByTestId('create-connection-save').click()
    await drawer.getByTestId('create-studio-open').waitFor({ timeout: 30_000 })
    check('a ready backend offers Open studio', true)

    // 1. The studio in the frame, below the program's studio route.
    await drawer.getByTestId('create-studio-open').click()
    const frameElement = drawer.getByTestId('create-studio-frame')
    await frameElement.waitFor()
    const src = await frameElement.getAttribute('src')
    const sessionId = /^\/api\/create\/studio\/([A-Za-z0-9_-]+)\/$/.exec(src ?? '')?.[1]
    check('the frame is the session studio path, relative in a browser', Boolean(sessionId), src)
    const frame = page.frameLocator('[data-testid="create-studio-frame"]')
    const baseHref = await frame.locator('base').first().getAttribute('href')
    check('the editor page has its base element at the studio path', baseHref === `/api/create/studio/${sessionId}/`, baseHref)

    // 2. Its socket reaches the backend through the program with the studio's client id, and events come back.
    const clientId = `tarvo-create-${sessionId}`
    await waitFor('the backend to see the studio socket', async () =>
      (await fake.ask({ kind: 'sockets' })).some((entry) => entry.event === 'connect' && entry.client_id === clientId),
    )
    check('the backend sees the studio socket with its client id', true)
    await fake.ask({ kind: 'status', remaining: 7 })
    // The controller puts the studio's own count of waiting jobs (none yet) in place of the backend's.
    await waitFor('a status event in the editor', async () => (await frame.locator('#socket-events').textContent()) === 'queue_remaining 0')
    check('a status event reaches the page with queue_remaining', true)

    // 3. Generate: the backend receives the studio's prompt; its completion shows in the strip and opens.
    await drawer.getByTestId('create-studio-generate').click()
    await waitFor('the prompt at the backend', async () => (await fake.ask({ kind: 'prompts' })).length === 1)
    const [sent] = await fake.ask({ kind: 'prompts' })
    check('Generate sends the prompt with the studio client id', sent.client_id === clientId, JSON.stringify(sent))
    await drawer.getByTestId('create-studio-stop').waitFor({ timeout: 10_000 })
    const queued = await fake.ask({ kind: 'queue' })
    const firstJob = queued.pending[0] ?? queued.running[0]
    await fake.ask({ kind: 'complete', prompt_id: firstJob, node: '9', filename: 'tarvo_00001_.png', subfolder: `tarvo-create/${sessionId.slice(0, 16)}` })
    const tile = drawer.getByTestId('create-studio-output')
    await tile.first().waitFor({ timeout: 15_000 })
    const loaded = await tile.first().locator('img').evaluate((img) => img.complete && img.naturalWidth === 320)
    check('the finished picture appears in the strip', loaded)
    await shot('studio-output')
    await tile.first().click()
    const viewer = page.getByTestId('create-studio-viewer')
    await viewer.waitFor()
    await waitFor('the full-size picture', () => viewer.locator('img').evaluate((img) => img.complete && img.naturalWidth === 320))
    const download = await viewer.getByTestId('create-studio-download').getAttribute('href')
    check('the picture opens full size with its download', download?.startsWith(`/api/create/output/${sessionId}/`), download)
    await shot('studio-viewer')
    await viewer.getByTestId('create-studio-viewer-close').click()

    // 4. Stop cancels a queued job.
    await drawer.getByTestId('create-studio-generate').click()
    await waitFor('the second prompt at the backend', async () => (await fake.ask({ kind: 'prompts' })).length === 2)
    await drawer.getByTestId('create-studio-stop').click()
    await waitFor('the queue to empty', async () => {
      const queue = await fake.ask({ kind: 'queue' })
      return queue.pending.length === 0 && queue.running.length === 0
    })
    await waitFor('Stop to go', async () => (await drawer.getByTestId('create-studio-stop').count()) === 0)
    check('Stop cancels the queued job', true)
    const session = (await api(`/addons/tarvo-create/api/create/sessions/${sessionId}`)).body
    const statuses = (session?.jobs ?? []).map((job) => job.status).sort()
    check('the session holds one completed and one cancelled job', JSON.stringify(statuses) === '["cancelled","completed"]', JSON.stringify(statuses))
    await shot('studio-stopped')
    check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
  } finally {
    fake.child.stdin.end()
  }
}

await runTest({ prepare, scenario: runScenario })
