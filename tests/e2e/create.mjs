// The Create panel in Chromium against the real program, with a hand-made Tarvo Create in its data directory (a
// virtual environment of Debian's Python with its system packages, and the installed marker), so the program's own
// start writes the controller's files and runs the real controller on the add-on's fixed port 18009. Its state
// folder lies outside the data directory. The backends are the test's stand-in ComfyUI (tests/support/fake_comfy):
// two on free loopback ports, one with every class the workflow needs and one lacking one class, and a "local
// installation" whose main.py runs the same fake on 18010.
// Create opens the drawer over the view: Start runs the add-on; managed mode shows that this build carries no
// pinned release and offers no Set up; an existing origin shows Running and Ready, no Stop and the URL-only note,
// and the drawer stays open on another view; a credentialed origin is refused next to the fields; the lacking
// backend shows Not ready naming its class; the local installation starts (Running) and stops (Stopped); Escape
// closes the drawer. Screenshots go to the output folder.
//   with-display node create.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile, spawn } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { listening, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('create', 300_000)
const run = promisify(execFile)

const CONTROLLER_PORT = 18009
const BACKEND_PORT = 18010
const SOURCE = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
const FAKE_DIR = join(SOURCE, 'tests', 'support', 'fake_comfy')
const CONTROLLER_SOURCE = join(SOURCE, 'src', 'addons', 'sidecars', 'tarvo-create')
const PYTHON = '/usr/bin/python3'

const UNPINNED = 'This build carries no pinned ComfyUI release. Connect to an existing ComfyUI or register a local installation.'
const URL_ONLY = 'This URL-only backend is controlled by its host application.'
const CREDENTIALS = 'Use a ComfyUI origin without credentials, paths, queries, or fragments.'

// Two in-process fakes, one without `missing`, and the local installation; prints their origins as one JSON line
// and runs until its standard input closes (when this test ends, however it ends).
const LAUNCHER = `
import json, sys
import fake_comfy
required = fake_comfy.source_defaults()[0]
missing = "TarvoSampler" if "TarvoSampler" in required else required[-1]
extra = [name for name in fake_comfy.EXTRA_CLASSES if name not in required]
ready = fake_comfy.FakeComfy()
ready.start()
lacking = fake_comfy.FakeComfy(classes=[name for name in required if name != missing] + extra)
lacking.start()
fake_comfy.make_local_installation(sys.argv[1])
print(json.dumps({"ready": ready.origin, "lacking": lacking.origin, "missing": missing}), flush=True)
sys.stdin.read()
ready.stop()
lacking.stop()
`

function startFakes(localFolder) {
  const child = spawn(PYTHON, ['-B', '-c', LAUNCHER, localFolder], {
    env: { ...process.env, PYTHONPATH: FAKE_DIR },
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  return new Promise((resolvePromise, reject) => {
    let output = ''
    child.stdout.on('data', (chunk) => {
      output += chunk
      const line = output.split('\n').find((each) => each.startsWith('{'))
      if (line) resolvePromise({ child, ...JSON.parse(line) })
    })
    child.once('exit', (code) => reject(new Error(`the fake backends ended (status ${code}): ${output}`)))
  })
}

async function prepare(work) {
  for (const port of [CONTROLLER_PORT, BACKEND_PORT])
    if (await listening(port)) throw new Error(`port ${port} is taken before the test starts`)
  // The hand-made add-on: the environment the program runs the controller with, and the installed marker.
  const folder = join(work, 'data', 'addons', 'tarvo-create')
  mkdirSync(folder, { recursive: true })
  await run(PYTHON, ['-m', 'venv', '--system-site-packages', '--without-pip', join(folder, 'venv')])
  writeFileSync(join(folder, 'installed.json'), '{"installed":true}\n')
  // The program passes its environment on to the controller, and the controller to its local backend.
  const stateDir = join(work, 'create-state')
  process.env.QUILLMARSH_CREATE_STATE_DIR = stateDir
  process.env.QUILLMARSH_CREATE_SOURCE = CONTROLLER_SOURCE
  process.env.PYTHONDONTWRITEBYTECODE = '1'
  const localFolder = join(work, 'comfy')
  const fakes = await startFakes(localFolder)
  return { fakes, localFolder, stateDir }
}

async function runScenario({ page, base, api, fakes, localFolder }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const drawer = page.getByTestId('create-drawer')
  const badge = drawer.getByTestId('create-backend-badge')
  const readiness = drawer.getByTestId('create-readiness')
  const textOf = async (locator) => ((await locator.count()) > 0 ? await locator.first().textContent() : null)
  const reads = (what, locator, text, timeoutMs = 30_000) =>
    waitFor(`${what} to read ${text}`, async () => (await textOf(locator)) === text, timeoutMs)
  const shot = (name) => drawer.screenshot({ path: join(outputDir, `${name}.png`), animations: 'disabled', caret: 'hide' })
  const connect = async (mode, fields = {}) => {
    await drawer.getByTestId(`create-mode-${mode}`).check()
    for (const [testId, value] of Object.entries(fields)) await drawer.getByTestId(testId).fill(value)
    const saved = page.waitForResponse((answer) => answer.url().endsWith('/api/create/config'))
    await drawer.getByTestId('create-connection-save').click()
    return saved
  }

  try {
    // 1. Create opens the drawer over the gallery; the add-on is installed and not running.
    await page.goto(`${base}/`)
    await page.getByTestId('nav-create').click()
    await drawer.waitFor()
    await drawer.getByTestId('create-addon-start').waitFor()
    check('the drawer offers Start for the installed add-on', true)
    await shot('addon-stopped')

    // 2. Start runs the controller; managed mode in this build has no pins, so no Set up.
    await drawer.getByTestId('create-addon-start').click()
    await badge.waitFor({ timeout: 60_000 })
    check('Start runs the add-on and shows its backend', true)
    const health = await fetch(`http://127.0.0.1:${CONTROLLER_PORT}/health`).then((answer) => answer.json()).catch((error) => error.message)
    check('the controller answers its health', health?.status === 'ok' && health?.addon === 'tarvo-create', JSON.stringify(health))
    if (!(await drawer.getByTestId('create-mode-managed').isChecked())) await connect('managed')
    await reads('the set-up', drawer.getByTestId('create-setup-unpinned'), UNPINNED)
    check('managed set-up shows the build has no pins', true)
    check('managed set-up offers no Set up', (await drawer.getByTestId('create-setup-start').count()) === 0)
    await shot('managed-unpinned')

    // 3. An existing ComfyUI with every class: Running and Ready, not controlled from here.
    const existing = await connect('existing', { 'create-origin': fakes.ready })
    check('the existing origin is saved', existing.status() === 200, `${existing.status()} ${await existing.text()}`)
    await reads('the badge', badge, 'Running')
    await reads('the readiness', readiness, 'Ready')
    check('an existing origin shows Running and Ready', true)
    check('an existing origin offers no Stop', (await drawer.getByTestId('create-backend-stop').count()) === 0)
    check('an existing origin shows the URL-only note', (await textOf(drawer.getByTestId('create-backend-note'))) === URL_ONLY)
    const status = (await api('/addons/tarvo-create/api/create/status')).body
    check(
      'the program relays the same status',
      status?.mode === 'existing' && status?.backend?.ready === true && status?.backend?.controllable === false,
      JSON.stringify(status?.backend),
    )
    await shot('existing-ready')

    // The drawer stays open on another view.
    await page.getByTestId('main-nav').getByText('Videos').click()
    await waitFor('the videos view', async () => new URL(page.url()).pathname === '/videos')
    check('the drawer stays open on another view', (await readiness.textContent()) === 'Ready')
    await page.screenshot({ path: join(outputDir, 'over-videos.png') })

    // 4. A credentialed origin is refused next to the fields.
    await connect('existing', { 'create-origin': `http://u:p@127.0.0.1:${BACKEND_PORT}` })
    await reads('the refusal', drawer.getByTestId('create-connection-refusal'), CREDENTIALS)
    check('a credentialed origin is refused next to the fields', true)
    await shot('origin-refused')

    // 5. The backend lacking one class: Not ready, naming it.
    await connect('existing', { 'create-origin': fakes.lacking })
    await reads('the readiness', readiness, 'Not ready')
    const missing = await drawer.getByTestId('create-missing-nodes').locator('li').allTextContents()
    check('a backend without a class shows Not ready with that class', missing.join(' ') === fakes.missing, missing.join(' '))
    await shot('existing-not-ready')

    // 6. The local installation: Start, Running, Stop, Stopped.
    await connect('local', { 'create-comfy-directory': localFolder, 'create-python-executable': PYTHON })
    await reads('the badge', badge, 'Stopped')
    await drawer.getByTestId('create-backend-start').click()
    await reads('the badge', badge, 'Running', 60_000)
    check('Start runs the local installation', true)
    await reads('the readiness', readiness, 'Ready')
    check('the local backend is ready', true)
    await drawer.getByTestId('create-backend-stop').waitFor()
    await shot('local-running')
    await drawer.getByTestId('create-backend-stop').click()
    await reads('the badge', badge, 'Stopped', 40_000)
    check('Stop ends the local installation', true)
    await waitFor('the backend to let its port go', async () => !(await listening(BACKEND_PORT)), 20_000)
    await drawer.getByTestId('create-backend-start').waitFor()
    await shot('local-stopped')

    // 7. Escape closes the drawer.
    await drawer.getByTestId('create-readiness').click()
    await page.keyboard.press('Escape')
    await waitFor('the drawer to close', async () => (await drawer.count()) === 0)
    check('Escape closes the drawer', true)
    check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
  } finally {
    // A backend the test left running ends before the program does; the program stops the controller.
    if (await listening(BACKEND_PORT)) await api('/addons/tarvo-create/api/create/backend/stop', { method: 'POST' })
    fakes.child.stdin.end()
  }
}

await runTest({ prepare, scenario: runScenario })
