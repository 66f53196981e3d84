// Installing LADA from its card in Chromium against the test server, which trusts a fixture release made at test
// time (tests/support/lada_release/make.py) and served over loopback HTTPS (tests/support/lada_release/serve.py),
// and reads its accelerators from a fixture tree (an NVIDIA card, driver 570.86.15, /dev/nvidiactl). The server
// holds the cuda package after its first MiB until a gate file appears. The program trusts the test certificate only
// through SSL_CERT_FILE.
// 1. Install through the licence dialog, which links the release's pinned source: "Working…", the stage
//    "downloading", the package "linux_x86_64_cuda" and its bytes rising, in this window and a second one.
// 2. Cancel: "LADA installation was cancelled" with Try again while the download is held, and no staging folder left.
// 3. The gate opens, Try again: through the stages to Installed and "Ready · cuda".
// 4. The backend set to xpu, Verify: the deployment needs repair, and Repair is offered.
// 5. Repair fails for want of an Intel card: its answer in a toast, the card and addons/lada as before.
// 6. The backend back to auto, Repair: "Ready · cuda".
// Screenshots go to the output folder.
//   node lada_install.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { spawn, execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, relative } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { waitFor } from './program.mjs'
import { testServerTest } from './testServer.mjs'

const SUPPORT = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'lada_release')
const MIB = 1024 * 1024

const CANCELLED = 'LADA installation was cancelled'
const DOWNLOADING = 'Downloading and verifying LADA packages'
const MISMATCH = 'The selected accelerator does not match the installed LADA backend; update or repair the add-on'
const NO_ACCELERATOR = 'No supported NVIDIA CUDA or Intel XPU accelerator was detected'

const work = mkdtempSync(join(tmpdir(), 'quillmarsh-lada-install-'))
let releaseServer = null
process.on('exit', () => {
  releaseServer?.kill('SIGTERM')
  rmSync(work, { recursive: true, force: true })
})

// An NVIDIA card with a loaded driver new enough for the cu128 bundle, as the detection reads it below a root.
function writeAcceleratorRoot(root) {
  const device = join(root, 'sys', 'class', 'drm', 'card0', 'device')
  mkdirSync(device, { recursive: true })
  writeFileSync(join(device, 'vendor'), '0x10de\n')
  mkdirSync(join(root, 'proc', 'driver', 'nvidia'), { recursive: true })
  writeFileSync(
    join(root, 'proc', 'driver', 'nvidia', 'version'),
    'NVRM version: NVIDIA UNIX x86_64 Kernel Module  570.86.15  Sun Jan  1 00:00:00 UTC 2026\n' +
      'GCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n',
  )
  mkdirSync(join(root, 'dev'), { recursive: true })
  writeFileSync(join(root, 'dev', 'nvidiactl'), '')
  return root
}

// The certificate the release server presents, for 127.0.0.1, made afresh for this run.
function makeCertificate(dir) {
  mkdirSync(dir, { recursive: true })
  const certificate = join(dir, 'cert.pem')
  const key = join(dir, 'key.pem')
  execFileSync(
    'openssl',
    ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', certificate],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  )
  return { certificate, key }
}

// serve.py on a folder, its ports as it prints them on its first line.
async function startReleaseServer({ root, certificate, key, control, log }) {
  const child = spawn('python3', [join(SUPPORT, 'serve.py'), '--root', root, '--cert', certificate, '--key', key, '--control', control, '--log', log], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  releaseServer = child
  // {"https_port": …, "http_port": …}
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.once('line', (line) => resolve(JSON.parse(line)))
    child.once('exit', (code) => reject(new Error(`the release server ended early (status ${code})`)))
  })
}

// The fixture release published at `base` in `dir`, whose stand-in runtime follows `runtimeControl` while that file
// exists; answers the file of the record the test server trusts.
function makeRelease(dir, base, recordFile, runtimeControl) {
  execFileSync('python3', [join(SUPPORT, 'make.py'), dir, '--base-url', base, '--record', recordFile, '--control-file', runtimeControl], {
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  return recordFile
}

// The control file is read at any moment, so it is replaced whole.
function writeControl(rules) {
  writeFileSync(`${control}.new`, JSON.stringify(rules))
  renameSync(`${control}.new`, control)
}

const gate = join(work, 'gate')
// The installed runtime's probe waits for this one while runtimeControl says so.
const probeGate = join(work, 'probe-gate')
const runtimeControl = join(work, 'runtime-control.json')
const control = join(work, 'control.json')
const requestLog = join(work, 'requests.jsonl')
const served = join(work, 'www')
const releaseDir = join(served, 'releases', 'v0.1.0')
mkdirSync(releaseDir, { recursive: true })
const { certificate, key } = makeCertificate(join(work, 'tls'))
const ports = await startReleaseServer({ root: served, certificate, key, control, log: requestLog })
const recordFile = makeRelease(releaseDir, `https://127.0.0.1:${ports.https_port}/releases/v0.1.0`, join(work, 'record.json'), runtimeControl)
const record = JSON.parse(readFileSync(recordFile, 'utf8'))
const manifest = JSON.parse(readFileSync(join(releaseDir, 'release-manifest.json'), 'utf8'))
const cudaPath = new URL(manifest.packages.linux_x86_64_cuda.url).pathname
// The cuda package comes a little at a time, so its bytes are seen to rise, and waits after its first MiB until the
// gate appears; the other files pass as they are.
writeControl({ [cudaPath]: { drip_bytes: 64 * 1024, drip_interval_ms: 250, hold_after: MIB, gate } })
// The program, like every client of the system store, trusts the test certificate only through this.
process.env.SSL_CERT_FILE = certificate

const ladaCard = (page) => page.locator('[data-testid="addon-card"][data-addon-id="lada"]')
// Null for an element that is not there (or went between the two looks).
const textOf = async (locator) => ((await locator.count()) === 0 ? null : await locator.first().textContent({ timeout: 500 }).catch(() => null))
const buttonsOf = async (page) => (await ladaCard(page).getByRole('button').allTextContents()).join(' ')

// The readiness line as it reads, with the status code it stands for.
const readinessOf = async (page) => (await progressOf(page)).readiness

async function comesTrue(what, probe, timeoutMs = 15_000) {
  try {
    return await waitFor(what, probe, timeoutMs)
  } catch {
    return false
  }
}

// What the card shows of an installation under way, read in one look so its parts belong to the same render.
async function progressOf(page) {
  return ladaCard(page).evaluate((card) => {
    const text = (id) => card.querySelector(`[data-testid="${id}"]`)?.textContent ?? null
    const bytes = card.querySelector('[data-testid="addon-progress-bytes"]')
    const line = card.querySelector('[data-testid="addon-readiness"]')
    return {
      badge: text('addon-badge'),
      stage: text('addon-progress-stage'),
      package: text('addon-progress-package'),
      bytes: bytes?.textContent ?? null,
      completed: bytes ? Number(bytes.getAttribute('data-completed-bytes')) : null,
      readiness: { status: line?.querySelector('[data-status]')?.getAttribute('data-status') ?? null, text: line?.textContent ?? null },
    }
  })
}

// Every file under `dir` by its path, with its digest: what "as before" compares.
function filesOf(dir) {
  const files = {}
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const path = join(at, entry.name)
      if (entry.isDirectory()) walk(path)
      else files[relative(dir, path)] = createHash('sha256').update(readFileSync(path)).digest('hex')
    }
  }
  if (existsSync(dir)) walk(dir)
  return files
}

const leftovers = (addons) => (existsSync(addons) ? readdirSync(addons).filter((name) => name.startsWith('.lada-staging-') || name.startsWith('.lada-backup-')) : [])

// Accepts the licence in the open dialog with the button `label`, and answers with the dialog's source link.
async function acceptLicence(page, label) {
  const dialog = page.getByTestId('addon-licence-dialog')
  await dialog.waitFor()
  const confirm = dialog.getByTestId('dialog-confirm')
  const shown = { label: await confirm.textContent(), source: await textOf(dialog.getByTestId('addon-licence-source')) }
  shown.href = shown.source === null ? null : await dialog.getByTestId('addon-licence-source').getAttribute('href')
  await dialog.getByTestId('addon-licence-accept').check()
  await confirm.click()
  await dialog.waitFor({ state: 'detached' })
  return { ...shown, expected: label }
}

async function run(page, base, { check, outputDir, server }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  // Every answer to an install or update of this window, for the report of a step that fails.
  const answers = []
  page.on('response', async (response) => {
    const path = new URL(response.url()).pathname
    if (response.request().method() === 'POST' && /^\/api\/addons\/lada\/(install|update)$/.test(path))
      answers.push(`${path} ${response.status()} ${await response.text().catch(() => '')}`)
  })
  const api = async (path, body) => {
    const answer = await fetch(`${base}/api${path}`, body === undefined ? {} : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
    return { status: answer.status, body: await answer.json().catch(() => null) }
  }
  const dataDir = await waitFor('the test server to name its data directory', async () => server.TEST_DATA)
  const addons = join(dataDir, 'addons')
  const lada = join(addons, 'lada')
  const card = ladaCard(page)
  const badge = card.getByTestId('addon-badge')

  await page.goto(`${base}/settings/addons`)
  await page.getByTestId('addons-section').waitFor()
  await waitFor('the LADA card to read Not installed', async () => (await badge.textContent()) === 'Not installed')
  check('LADA offers Install and Verify', (await buttonsOf(page)) === 'Install Verify', await buttonsOf(page))
  const other = await page.context().newPage()
  other.on('pageerror', (error) => pageErrors.push(error.message))
  await other.goto(`${base}/settings/addons`)
  await other.getByTestId('addons-section').waitFor()

  // 1. Install through the dialog; the server holds the cuda package after its first MiB.
  await card.getByTestId('addon-install').click()
  const dialogShown = await acceptLicence(page, 'Install')
  check('the licence dialog installs', dialogShown.label === 'Install', dialogShown.label)
  check('the licence dialog links the pinned source', dialogShown.href === record.source_url, `${dialogShown.href} / ${record.source_url}`)
  // Until the server holds the cuda package at its first MiB, what the card shows and what the program lists, each
  // time either changes.
  const sizes = ['linux_x86_64_common', 'linux_x86_64_cuda', 'model_bundle'].map((name) => manifest.packages[name].size)
  const heldAt = sizes[0] + MIB
  const downloadingCuda = (shown) => shown.badge === 'Working…' && shown.stage === 'downloading' && shown.package === 'linux_x86_64_cuda'
  const cardBytes = []
  const listedBytes = []
  let listed = null
  const reachedHold = await comesTrue(
    'the program to hold the cuda package at its first MiB',
    async () => {
      const shown = await progressOf(page)
      if (downloadingCuda(shown) && cardBytes.at(-1) !== shown.bytes) cardBytes.push(shown.bytes)
      listed = (await api('/addons/lada')).body?.addon
      const progress = listed?.installation_progress
      if (progress?.package === 'linux_x86_64_cuda' && listedBytes.at(-1) !== progress.completed_bytes) listedBytes.push(progress.completed_bytes)
      return progress?.completed_bytes === heldAt
    },
    30_000,
  )
  const progress = listed?.installation_progress
  check(
    'the program lists the cuda download held at its first MiB',
    reachedHold &&
      listed?.status === 'repairing' &&
      progress?.stage === 'downloading' &&
      progress?.package === 'linux_x86_64_cuda' &&
      progress?.total_bytes === sizes[0] + sizes[1] + sizes[2],
    JSON.stringify(listed),
  )
  check(
    'the listed readiness is the stage with its reason',
    listed?.readiness?.status === 'downloading' && listed?.readiness?.reason === DOWNLOADING,
    JSON.stringify(listed?.readiness),
  )
  // The card catches up with the held position at its next read of the list.
  const heldText = await comesTrue('the card to show the held position', async () => {
    const shown = await progressOf(page)
    if (downloadingCuda(shown) && cardBytes.at(-1) !== shown.bytes) cardBytes.push(shown.bytes)
    return downloadingCuda(shown) && shown.completed === heldAt && shown.bytes
  })
  const shown = await progressOf(page)
  check('the card shows Working…, downloading and linux_x86_64_cuda', downloadingCuda(shown), JSON.stringify(shown))
  check(
    'the readiness line gives the stage and its reason',
    shown.readiness.status === 'downloading' && shown.readiness.text === `Downloading… · ${DOWNLOADING}`,
    JSON.stringify(shown.readiness),
  )
  check(
    'the listed bytes rise to the held position',
    listedBytes.length >= 2 && listedBytes.every((bytes, i) => i === 0 || bytes > listedBytes[i - 1]) && listedBytes.at(-1) === heldAt,
    listedBytes.join(' '),
  )
  check('the bytes on the card rise', cardBytes.length >= 2, cardBytes.join(' | '))
  const otherShown = await comesTrue('the second window to show the held position', async () => {
    const seen = await progressOf(other)
    return downloadingCuda(seen) && seen.completed === heldAt && seen.bytes === heldText && seen
  })
  check('a second window shows the same', otherShown !== false, `${heldText} / ${JSON.stringify(await progressOf(other))}`)
  await card.screenshot({ path: join(outputDir, 'downloading.png') })
  await ladaCard(other).screenshot({ path: join(outputDir, 'downloading-other-window.png') })
  await other.close()

  // 2. Cancel: the installation ends although the server sends nothing more (bench/addon-install times how fast; here
  // only that the held download does not keep it going).
  const cancelledAt = Date.now()
  await card.getByTestId('addon-install-cancel').click()
  const cancelled = await comesTrue(
    'the card to show the cancellation',
    async () => (await textOf(card.getByTestId('addon-error'))) === CANCELLED && (await buttonsOf(page)).startsWith('Try again'),
    20_000,
  )
  const cancelTook = Date.now() - cancelledAt
  check('the card shows the cancellation with Try again while the download is held', cancelled, `${cancelTook} ms`)
  check('the badge reads Error', (await badge.textContent()) === 'Error', await badge.textContent())
  check('no staging folder is left', leftovers(addons).length === 0, leftovers(addons).join(' '))
  check('no deployment was made', !existsSync(lada))
  await card.screenshot({ path: join(outputDir, 'cancelled.png') })

  // 3. The gate opens; Try again goes through the stages to Installed and ready on cuda. The rest of the cuda
  // package still comes a little at a time, and the staged runtime's probe waits for its own gate, so both stages
  // are seen on the card.
  writeFileSync(runtimeControl, JSON.stringify({ mode: 'hold', gate: probeGate, active: 'cuda' }))
  writeFileSync(gate, '')
  const stagesSeen = []
  const follow = async () => {
    const shown = await progressOf(page)
    if (shown.stage && stagesSeen.at(-1) !== shown.stage) stagesSeen.push(shown.stage)
    return shown
  }
  await card.getByTestId('addon-retry').click()
  await acceptLicence(page, 'Install')
  const probing = await comesTrue(
    'the card to show the probe of the staged runtime',
    async () => {
      const shown = await follow()
      return shown.badge === 'Working…' && shown.stage === 'probing' && shown.readiness.status === 'probing'
    },
    60_000,
  )
  check('the card shows the probe while the staged runtime is held', probing, JSON.stringify(await progressOf(page)))
  writeFileSync(probeGate, '')
  const installed = await comesTrue(
    'the card to read Installed and Ready · cuda',
    async () => {
      const shown = await follow()
      return shown.badge === 'Installed' && shown.readiness.status === 'ready' && shown.readiness.text === 'Ready · cuda'
    },
    60_000,
  )
  check('Try again ends Installed and Ready · cuda', installed, JSON.stringify(await progressOf(page)))
  const order = ['resolving', 'downloading', 'installing', 'validating', 'probing', 'activating']
  check(
    'it went through the stages in order, downloading and probing among them',
    stagesSeen.includes('downloading') &&
      stagesSeen.includes('probing') &&
      stagesSeen.every((stage, i) => order.includes(stage) && (i === 0 || order.indexOf(stage) > order.indexOf(stagesSeen[i - 1]))),
    stagesSeen.join(' '),
  )
  check('an installed LADA offers Verify and Uninstall', (await buttonsOf(page)) === 'Verify Uninstall', await buttonsOf(page))
  check('no staging or backup folder is left', leftovers(addons).length === 0, leftovers(addons).join(' '))
  check('the deployment is in place', existsSync(join(lada, 'deployment.json')))
  await card.screenshot({ path: join(outputDir, 'installed.png') })

  // 4. Another accelerator chosen: Verify finds the deployment built for the other one, and Repair is offered.
  check('the backend is set to xpu', (await api('/settings', { lada: { backend: 'xpu' } })).status === 200)
  await card.getByTestId('addon-verify').click()
  const mismatch = await comesTrue('the card to read the mismatch', async () => {
    const shown = await readinessOf(page)
    return shown.status === 'repair_required' && shown.text === `Needs repair · ${MISMATCH}`
  })
  check('Verify reads repair_required with the mismatch', mismatch, JSON.stringify(await readinessOf(page)))
  check('Repair is offered', (await buttonsOf(page)) === 'Repair Verify Uninstall', await buttonsOf(page))
  await card.screenshot({ path: join(outputDir, 'repair-required.png') })

  // 5. Repair for xpu on a computer without an Intel card fails, and nothing changes.
  const before = { files: filesOf(lada), record: (await api('/addons/lada')).body?.addon }
  await card.getByTestId('addon-repair').click()
  const repairDialog = await acceptLicence(page, 'Repair')
  check('the licence dialog repairs', repairDialog.label === 'Repair', repairDialog.label)
  const toast = page.getByTestId('toast').filter({ hasText: `Failed to repair addon 'lada': ${NO_ACCELERATOR}` })
  check('a toast shows why the repair failed', await comesTrue('the toast', async () => (await toast.count()) === 1, 30_000))
  await page.screenshot({ path: join(outputDir, 'repair-failed.png') })
  const settled = await comesTrue('the card to settle', async () => (await badge.textContent()) === 'Installed' && (await buttonsOf(page)) === 'Repair Verify Uninstall')
  check('the card is as before', settled, `${await badge.textContent()} ${await buttonsOf(page)}`)
  const after = await readinessOf(page)
  check('its readiness is as before', after.status === 'repair_required' && after.text === `Needs repair · ${MISMATCH}`, JSON.stringify(after))
  const afterRecord = (await api('/addons/lada')).body?.addon
  check(
    'the record is as before',
    JSON.stringify(afterRecord?.status) === JSON.stringify(before.record?.status) &&
      JSON.stringify(afterRecord?.readiness) === JSON.stringify(before.record?.readiness) &&
      afterRecord?.installation_progress === undefined,
    `${JSON.stringify(before.record)} -> ${JSON.stringify(afterRecord)}`,
  )
  check('addons/lada is as before', JSON.stringify(filesOf(lada)) === JSON.stringify(before.files))
  check('no staging or backup folder is left after the failure', leftovers(addons).length === 0, leftovers(addons).join(' '))

  // 6. Back to auto: Repair reinstalls for the card there is.
  check('the backend is set back to auto', (await api('/settings', { lada: { backend: 'auto' } })).status === 200)
  await card.getByTestId('addon-repair').click()
  await acceptLicence(page, 'Repair')
  const repaired = await comesTrue(
    'the card to read Ready · cuda again',
    async () => {
      const shown = await progressOf(page)
      return shown.badge === 'Installed' && shown.readiness.status === 'ready' && shown.readiness.text === 'Ready · cuda'
    },
    60_000,
  )
  check('Repair ends Ready · cuda', repaired, `${JSON.stringify(await progressOf(page))} ${answers.at(-1)}`)
  check('Repair is no longer offered', (await buttonsOf(page)) === 'Verify Uninstall', await buttonsOf(page))
  check('no staging or backup folder is left after the repair', leftovers(addons).length === 0, leftovers(addons).join(' '))
  await card.screenshot({ path: join(outputDir, 'repaired.png') })
  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await testServerTest('lada_install', {
  serverArgs: ['--lada-release', recordFile, '--accelerator-root', writeAcceleratorRoot(join(work, 'root'))],
  limitMs: 240_000,
  run,
})
