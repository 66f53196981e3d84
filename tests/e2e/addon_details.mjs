// The running add-ons' Details in Chromium against the real program, with the Auto Tagger and SVP installed from
// their cards out of a stand-in package index on loopback: their real sidecars run on Debian's FastAPI, uvicorn,
// numpy and Pillow (wheels holding only a .pth naming Debian's packages) and on the stand-ins of the libraries
// Debian lacks (tests/sidecars/standins: ONNX Runtime, the model hub client, VapourSynth with its fake vspipe).
// After one prediction the tagger's Details read "Runs on CPU (verified)" with the model's name; Check CUDA is
// busy while it runs and ends "failed" with its highlights; SVP's Details read Ready with NVENC missing.
// Screenshots of both cards go to the output folder.
//   with-display node addon_details.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { startIndex } from './packageIndex.mjs'
import { listening, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('addon_details', 600_000)
const run = promisify(execFile)

const TESTS = join(dirname(fileURLToPath(import.meta.url)), '..')
const STANDINS = join(TESTS, 'sidecars', 'standins')
const TAGGER_TESTS = join(TESTS, 'sidecars', 'auto-tagger')
// Debian's Python: the pass-through wheels name its packages, and the model writer needs its onnx.
const DEBIAN_PYTHON = '/usr/bin/python3'
const TAGGER_PORT = 18001
const SVP_PORT = 18008
// pip, a first environment and the tagger's CUDA attempt with its CPU fallback take a while on a busy machine.
const INSTALL_MS = 300_000

// A package whose wheel holds only a .pth putting Debian's packages on the environment's path, so that the
// sidecar imports the real library of this machine under the name pip was asked for.
const debian = (name, version, extras = []) => ({
  name,
  version,
  extras,
  files: { [`quillmarsh_debian_${name.toLowerCase()}.pth`]: '/usr/lib/python3/dist-packages\n' },
})
const standin = (name, version, folder, extras = []) => ({ name, version, extras, package_dir: [join(STANDINS, folder), folder] })

// What the Auto Tagger's and SVP's requirement lists ask for. The tagger's CUDA build and cuDNN install first; the
// stand-in runtime offers no CUDA, so the program's probe rejects them and falls back to the CPU build.
const PACKAGES = [
  debian('fastapi', '0.92.0'),
  debian('uvicorn', '0.17.6', ['standard']),
  debian('numpy', '1.24.2'),
  debian('Pillow', '9.4.0'),
  standin('onnxruntime', '1.23.2', 'onnxruntime'),
  standin('onnxruntime-gpu', '1.23.2', 'onnxruntime', ['cuda', 'cudnn']),
  { name: 'nvidia-cudnn-cu12', version: '9.24.0.43', files: {} },
  standin('huggingface-hub', '1.18.0', 'huggingface_hub'),
  standin('vapoursynth', '65', 'vapoursynth'),
]

// Python run with the given module path and no byte code left in the source tree.
const python = (pythonPath, code) => run(DEBIAN_PYTHON, ['-B', '-c', code], { env: { ...process.env, PYTHONPATH: pythonPath } })

async function prepare(work) {
  for (const port of [TAGGER_PORT, SVP_PORT])
    if (await listening(port)) throw new Error(`port ${port} is taken before the test starts`)
  const dataDir = join(work, 'data')
  const home = join(work, 'home')
  const plugins = join(work, 'svp-plugins')
  const media = join(work, 'media')
  // The add-ons' environments are made from the first python3 on the program's path: Debian's, whatever else
  // this machine puts first.
  const bin = join(work, 'bin')
  mkdirSync(bin)
  writeFileSync(join(bin, 'python3'), `#!/bin/sh\nexec ${DEBIAN_PYTHON} "$@"\n`, { mode: 0o755 })
  mkdirSync(home, { recursive: true })
  mkdirSync(media, { recursive: true })
  mkdirSync(dataDir, { recursive: true })
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ auto_tagger: { device: 'cpu' } }))
  // The tiny real model (tag row i gets sigmoid(w_i . mean BGR + b_i)) and its tag file, placed by hand, and a
  // 640×480 red picture for it.
  const red = join(media, 'red.png')
  await python(
    TAGGER_TESTS,
    `from pathlib import Path
from tagger_support import write_image, write_model
write_model(Path(${JSON.stringify(join(dataDir, 'models', 'tagger', 'vit-v3'))}))
write_image(Path(${JSON.stringify(red)}))`,
  )
  await python(STANDINS, `from vapoursynth import write_plugins\nwrite_plugins(${JSON.stringify(plugins)})`)
  const indexPort = await startIndex(join(work, 'index'), PACKAGES, DEBIAN_PYTHON)
  // The program, its pip and its sidecars inherit these: the stand-in index and nothing kept from elsewhere, the
  // fake vspipe and plugins, and a home of the test's own.
  Object.assign(process.env, {
    PIP_INDEX_URL: `http://127.0.0.1:${indexPort}/simple/`,
    PIP_DISABLE_PIP_VERSION_CHECK: '1',
    PIP_NO_CACHE_DIR: '1',
    QUILLMARSH_VSPIPE: join(STANDINS, 'vapoursynth', 'vspipe.py'),
    QUILLMARSH_SVP_PLUGIN_PATH: plugins,
    HOME: home,
    PATH: `${bin}:${process.env.PATH}`,
  })
  return { red }
}

async function runScenario({ page, api, base, red }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const cardOf = (id) => page.locator(`[data-testid="addon-card"][data-addon-id="${id}"]`)
  const textOf = async (locator) => (await locator.textContent()) ?? ''
  const tagger = cardOf('auto-tagger')
  const svp = cardOf('svp')
  // The add-on's last error on its card, to say why a wait failed.
  const failure = async (card) => ((await card.getByTestId('addon-error').count()) > 0 ? textOf(card.getByTestId('addon-error')) : '')
  const badgeReads = async (card, name, text, timeoutMs = 40_000) => {
    try {
      await waitFor(`the ${name} badge to read ${text}`, async () => (await textOf(card.getByTestId('addon-badge'))) === text, timeoutMs)
    } catch (error) {
      const badge = await textOf(card.getByTestId('addon-badge'))
      throw new Error(`${error.message}; the badge reads ${badge}; the card says: ${await failure(card)}`)
    }
  }

  await page.goto(`${base}/settings/addons`)
  await page.getByTestId('addons-section').waitFor()
  await badgeReads(tagger, 'Auto Tagger', 'Not installed', 10_000)
  await badgeReads(svp, 'SVP', 'Not installed', 10_000)

  // 1. Both installed from their cards and started.
  await tagger.getByTestId('addon-install').click()
  await svp.getByTestId('addon-install').click()
  await badgeReads(tagger, 'Auto Tagger', 'Installed', INSTALL_MS)
  await badgeReads(svp, 'SVP', 'Installed', INSTALL_MS)
  const deployment = (await api('/addons/auto-tagger')).body?.addon
  check('the Auto Tagger is installed', deployment?.installed === true, JSON.stringify(deployment))
  await tagger.getByTestId('addon-start').click()
  await svp.getByTestId('addon-start').click()
  // The program gives a starting sidecar 30 s to answer its health.
  await badgeReads(tagger, 'Auto Tagger', 'Running', 90_000)
  await badgeReads(svp, 'SVP', 'Running', 90_000)
  check('both run', true)

  // 2. One prediction through the program.
  const predicted = await api('/addons/auto-tagger/api/predict', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ file_path: red }),
  })
  const first = predicted.body?.tags?.[0]
  check('the prediction answers 200', predicted.status === 200, `${predicted.status} ${JSON.stringify(predicted.body)}`)
  check('its first tag is red_thing', first?.name === 'red_thing' && first?.category === 'general', JSON.stringify(first))

  // 3. The tagger's Details in words.
  await tagger.getByTestId('addon-health').locator('summary').click()
  const taggerLines = tagger.getByTestId('addon-details-line')
  const linesOf = async (lines) => (await lines.allTextContents()).map((each) => each.trim())
  const taggerRead = await waitFor(
    'the tagger Details to read Runs on CPU (verified)',
    async () => {
      const lines = await linesOf(taggerLines)
      return lines.includes('Runs on CPU (verified)') && lines
    },
    30_000,
  )
  check('the tagger runs on CPU, verified', true, taggerRead.join(' | '))
  const model = taggerRead.find((line) => line.startsWith('Model: '))
  check('the model line names vit-v3 with its size and digest', /^Model: vit-v3, .+, SHA-256 [0-9a-f]{12}$/.test(model ?? ''), model)
  check('the requested device is CPU', taggerRead.includes('Requested device: CPU'), taggerRead.join(' | '))
  check('the last timings are shown', taggerRead.some((line) => line.startsWith('Last image: ')), taggerRead.join(' | '))
  check('the deployment runtime is the CPU build', taggerRead.includes('Deployment runtime: cpu'), taggerRead.join(' | '))
  const fellBack = taggerRead.find((line) => line.startsWith('GPU runtime probe failed'))
  check('the CUDA build falling back to CPU is a warning', fellBack !== undefined, taggerRead.join(' | '))
  if (fellBack !== undefined) {
    const tone = await taggerLines.filter({ hasText: fellBack }).first().getAttribute('data-tone')
    check('that warning is toned as one', tone === 'warning', tone)
  }
  // The raw answer is one click away.
  await tagger.getByTestId('addon-details-raw').click()
  const raw = JSON.parse(await textOf(tagger.getByTestId('addon-health-answer')))
  check('Show raw shows the answer the lines came from', raw.execution_state === 'cpu' && raw.model_identity?.name === 'vit-v3', JSON.stringify(raw))
  await tagger.getByTestId('addon-details-raw').click()
  await tagger.getByTestId('addon-health-answer').waitFor({ state: 'detached' })
  await tagger.scrollIntoViewIfNeeded()
  await tagger.screenshot({ path: join(outputDir, 'auto-tagger-details.png') })

  // 4. Check CUDA: the request is held in the browser until the busy button has been seen, then goes on to the
  // program; the stand-in runtime offers no CUDA, so the check fails and says why.
  let releaseCheck
  const checkHeld = new Promise((resolve) => {
    releaseCheck = resolve
  })
  let sent = 0
  await page.route('**/api/addons/auto-tagger/api/runtime-diagnostic', async (route) => {
    sent += 1
    await checkHeld
    await route.continue()
  })
  const button = tagger.getByTestId('addon-check-cuda')
  await button.click()
  await tagger.getByTestId('addon-cuda-spinner').waitFor()
  await waitFor('the check to be sent', async () => sent === 1)
  check('the button is busy while the check runs', (await button.isDisabled()) && (await button.getAttribute('aria-busy')) === 'true')
  check('the button says so', (await textOf(button)) === 'Checking CUDA…', await textOf(button))
  await tagger.screenshot({ path: join(outputDir, 'auto-tagger-checking.png') })
  releaseCheck()
  const result = tagger.getByTestId('addon-cuda-result')
  await result.waitFor({ timeout: 180_000 })
  check('Check CUDA ends failed', (await result.getAttribute('data-status')) === 'failed', await result.getAttribute('data-status'))
  const summary = await linesOf(tagger.getByTestId('addon-cuda-line'))
  check('its status and exit code are shown', summary[0] === 'Status: failed' && summary[1] === 'Exit code: 1', summary.join(' | '))
  const highlights = tagger.getByTestId('addon-cuda-highlights')
  check('its highlights are shown', (await highlights.isVisible()) && /cuda/i.test(await textOf(highlights)), await textOf(highlights))
  const inventory = await linesOf(tagger.getByTestId('addon-cuda-inventory-line'))
  check('the inventory names Python', /^Python: 3\.\d+/.test(inventory[0] ?? ''), inventory.join(' | '))
  check('the inventory names ONNX Runtime', inventory[1] === 'ONNX Runtime: 1.23.2', inventory.join(' | '))
  check('the inventory has an nvidia-smi line', (inventory[2] ?? '').startsWith('nvidia-smi: '), inventory.join(' | '))
  check('the button is free again', await button.isEnabled())
  check('one check was sent', sent === 1, String(sent))
  await page.unroute('**/api/addons/auto-tagger/api/runtime-diagnostic')
  await tagger.scrollIntoViewIfNeeded()
  await tagger.screenshot({ path: join(outputDir, 'auto-tagger-cuda-check.png') })

  // 5. SVP's Details: its tool checks finish on their own within seconds, and the open Details read them again.
  await svp.getByTestId('addon-health').locator('summary').click()
  const svpLines = svp.getByTestId('addon-details-line')
  const svpRead = await waitFor(
    'the SVP Details to read Ready',
    async () => {
      const lines = await linesOf(svpLines)
      return lines[0] === 'Ready' && lines
    },
    60_000,
  )
  check('SVP reads Ready', true, svpRead.join(' | '))
  check(
    'VapourSynth, vspipe and SVPflow are present, NVENC missing',
    JSON.stringify(svpRead.slice(1)) === JSON.stringify(['VapourSynth: present', 'vspipe: present', 'SVPflow: present', 'NVENC: missing']),
    svpRead.join(' | '),
  )
  check('Ready is toned good', (await svpLines.first().getAttribute('data-tone')) === 'good')
  check('SVP has no CUDA check', (await svp.getByTestId('addon-check-cuda').count()) === 0)
  await svp.scrollIntoViewIfNeeded()
  await svp.screenshot({ path: join(outputDir, 'svp-details.png') })

  // Stopped from their cards, so their fixed ports are free for the next test.
  await tagger.getByTestId('addon-stop').click()
  await svp.getByTestId('addon-stop').click()
  await badgeReads(tagger, 'Auto Tagger', 'Installed')
  await badgeReads(svp, 'SVP', 'Installed')
  for (const port of [TAGGER_PORT, SVP_PORT]) await waitFor(`port ${port} to be let go`, async () => !(await listening(port)), 15_000)

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario: runScenario, timeoutMs: 30_000 })
