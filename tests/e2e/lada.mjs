// LADA's card in Settings › Add-ons, in Chromium against the test server, which trusts the test's release and reads
// its accelerators from a fixture tree (an NVIDIA card, driver 570.86.15, /dev/nvidiactl). Once the server runs, the
// test plants a deployment of that release in its data directory whose runtime is the stand-in
// (tests/support/fake_lada_runtime.py) holding on a gate file. The card reads Installed with Verify and Uninstall;
// Verify in window A reads "Verifying…" while the probe runs; window B, opened meanwhile, shows the verification
// under way and reads the list every second; once the gate opens both read "Ready · cuda". With the stand-in
// answering a backend error, Verify reads "Could not run · CUDA context lost". Screenshots go to the output folder.
//   node lada.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { waitFor } from './program.mjs'
import { testServerTest } from './testServer.mjs'

const FAKE_RUNTIME = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'fake_lada_runtime.py')

// The release the server is told to trust, and that the planted deployment carries.
const RELEASE = {
  upstream_revision: '0123456789abcdef0123456789abcdef01234567',
  model_revision: 'fedcba9876543210fedcba9876543210fedcba98',
}

const VERIFYING = 'Verifying the selected accelerator with the LADA models'

const work = mkdtempSync(join(tmpdir(), 'quillmarsh-lada-'))
const gate = join(work, 'gate')
process.on('exit', () => rmSync(work, { recursive: true, force: true }))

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

// The live deployment <data>/addons/lada of the trusted release, installed for CUDA, with the stand-in as its
// runtime under the control `fake`.
function plantDeployment(dir, fake) {
  const bin = join(dir, 'runtime', 'bin')
  mkdirSync(bin, { recursive: true })
  const executable = join(bin, 'quillmarsh-lada-sidecar')
  copyFileSync(FAKE_RUNTIME, executable)
  chmodSync(executable, 0o755)
  setFake(dir, fake)
  const probeConfig = join(dir, 'probe.json')
  writeFileSync(
    probeConfig,
    JSON.stringify(
      {
        expected_upstream_revision: RELEASE.upstream_revision,
        fp16: true,
        max_probe_seconds: 90.0,
        model_probe_frames: 2,
        model_probe_size: 256,
        model_revision: RELEASE.model_revision,
        models: [],
        protocol_version: 1,
        requested_backend: 'auto',
        upstream_revision: RELEASE.upstream_revision,
      },
      null,
      2,
    ),
  )
  const digest = (fill) => fill.repeat(64)
  // Written last: the deployment counts as installed once this file reads.
  writeFileSync(
    join(dir, 'deployment.json'),
    JSON.stringify(
      {
        addon_version: '0.1.0',
        protocol_version: 1,
        upstream_revision: RELEASE.upstream_revision,
        model_revision: RELEASE.model_revision,
        backend_compatibility: {
          cuda: { package: 'linux_x86_64_cuda', variant: 'cu128', minimum_driver_major: 570 },
          xpu: { package: 'linux_x86_64_xpu', kernel_drivers: ['i915', 'xe'], requires_render_node: true },
        },
        selected_backend: 'cuda',
        selected_package: 'linux_x86_64_cuda',
        artifact_sha256: { linux_x86_64_common: digest('1'), linux_x86_64_cuda: digest('2'), model_bundle: digest('3') },
        executable,
        probe_config: probeConfig,
      },
      null,
      2,
    ),
  )
}

function setFake(dir, fake) {
  writeFileSync(join(dir, 'runtime', 'bin', 'fake.json'), JSON.stringify(fake))
}

// The stand-in's run log: one object per run.
function runs(dir) {
  const file = join(dir, 'runtime', 'bin', 'runs.jsonl')
  if (!existsSync(file)) return []
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line))
}

const ladaCard = (page) => page.locator('[data-testid="addon-card"][data-addon-id="lada"]')

// The readiness line as it reads, with the status code it stands for.
async function readinessOf(page) {
  const line = ladaCard(page).getByTestId('addon-readiness')
  if ((await line.count()) === 0) return { status: null, text: null }
  return {
    status: await line.locator('[data-status]').getAttribute('data-status'),
    text: await line.textContent(),
  }
}

async function readinessReads(page, status, text, what, timeoutMs = 15_000) {
  try {
    await waitFor(what, async () => {
      const shown = await readinessOf(page)
      return shown.status === status && shown.text === text
    }, timeoutMs)
    return true
  } catch {
    return false
  }
}

async function run(page, base, { check, outputDir, server }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const api = async (path) => {
    const answer = await fetch(`${base}/api${path}`)
    return { status: answer.status, body: await answer.json().catch(() => null) }
  }

  // The data directory is printed right after the port.
  const dataDir = await waitFor('the test server to name its data directory', async () => server.TEST_DATA)
  const lada = join(dataDir, 'addons', 'lada')
  plantDeployment(lada, { mode: 'hold', gate, active: 'cuda' })
  const listed = (await api('/addons/lada')).body?.addon
  check('the program lists LADA installed once its deployment reads', listed?.installed === true, JSON.stringify(listed))

  // 1. Installed, with Verify and Uninstall.
  await page.goto(`${base}/settings/addons`)
  await page.getByTestId('addons-section').waitFor()
  const card = ladaCard(page)
  const badge = card.getByTestId('addon-badge')
  await waitFor('the LADA badge to read Installed', async () => (await badge.textContent()) === 'Installed')
  const offered = await card.getByRole('button').allTextContents()
  check('an installed LADA offers Verify and Uninstall', offered.join(' ') === 'Verify Uninstall', offered.join(' '))
  await card.screenshot({ path: join(outputDir, 'installed.png') })

  // 2. Verify in window A: "Verifying…" while the stand-in holds on its gate.
  await card.getByTestId('addon-verify').click()
  const verifyButton = card.getByTestId('addon-verify')
  await waitFor('Verify to read Verifying…', async () => (await verifyButton.textContent()) === 'Verifying…')
  check('window A reads Verifying… while the probe runs', true)
  await waitFor('the stand-in runtime to be run', async () => runs(lada).length === 1)
  const [first] = runs(lada)
  check(
    'the runtime is run as a probe of the deployment',
    JSON.stringify(first.argv?.slice(-4)) === JSON.stringify(['--config', join(lada, 'probe.json'), '--backend', 'auto']),
    JSON.stringify(first.argv),
  )
  await card.screenshot({ path: join(outputDir, 'verifying.png') })

  // 3. Window B, opened meanwhile, shows the verification under way and reads the list every second (not every
  // 10 s, as when nothing moves), so it sees the end without a reload.
  const other = await page.context().newPage()
  other.on('pageerror', (error) => pageErrors.push(error.message))
  const listReads = []
  other.on('request', (request) => {
    if (request.method() === 'GET' && new URL(request.url()).pathname === '/api/addons') listReads.push(Date.now())
  })
  await other.goto(`${base}/settings/addons`)
  await other.getByTestId('addons-section').waitFor()
  check(
    'window B shows the verification under way',
    await readinessReads(other, 'probing', `Checking… · ${VERIFYING}`, 'window B to show the verification'),
    JSON.stringify(await readinessOf(other)),
  )
  check('window B offers no Verifying… of its own', (await ladaCard(other).getByTestId('addon-verify').textContent()) === 'Verify')
  const shownAt = listReads.length
  await waitFor('window B to read the list twice more', async () => listReads.length >= shownAt + 2, 20_000)
  const gap = listReads[shownAt + 1] - listReads[shownAt]
  check('window B reads the list about every second while LADA is verified', gap < 6_000, `${gap} ms between two reads`)
  await ladaCard(other).screenshot({ path: join(outputDir, 'verifying-other-window.png') })

  // 4. The gate opens: the probe proves CUDA, and both windows say so.
  writeFileSync(gate, '')
  check('window A reads Ready · cuda', await readinessReads(page, 'ready', 'Ready · cuda', 'window A to read ready'), JSON.stringify(await readinessOf(page)))
  check('Verify reads Verify again', (await verifyButton.textContent()) === 'Verify', await verifyButton.textContent())
  check('window B reads Ready · cuda without a reload', await readinessReads(other, 'ready', 'Ready · cuda', 'window B to read ready'), JSON.stringify(await readinessOf(other)))
  const ready = (await api('/addons/lada')).body?.addon?.readiness
  check('the program holds the ready readiness', ready?.status === 'ready' && ready?.active_backend === 'cuda' && ready?.reason === null, JSON.stringify(ready))
  await card.screenshot({ path: join(outputDir, 'ready.png') })
  await ladaCard(other).screenshot({ path: join(outputDir, 'ready-other-window.png') })

  // 5. The runtime loses its CUDA context: Verify shows the runtime's own error.
  setFake(lada, { mode: 'ready', active: 'cuda', overrides: { ready: false, backend_error: 'CUDA context lost' } })
  await verifyButton.click()
  check(
    'Verify shows the runtime failure',
    await readinessReads(page, 'runtime_failure', 'Could not run · CUDA context lost', 'window A to read the failure'),
    JSON.stringify(await readinessOf(page)),
  )
  check('the runtime ran once more', runs(lada).length === 2, String(runs(lada).length))
  check(
    'window B learns of it too',
    await readinessReads(other, 'runtime_failure', 'Could not run · CUDA context lost', 'window B to read the failure', 30_000),
    JSON.stringify(await readinessOf(other)),
  )
  await card.screenshot({ path: join(outputDir, 'runtime-failure.png') })
  await other.close()
  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await testServerTest('lada', {
  serverArgs: ['--lada-release', JSON.stringify(RELEASE), '--accelerator-root', writeAcceleratorRoot(join(work, 'root'))],
  limitMs: 150_000,
  run,
})
