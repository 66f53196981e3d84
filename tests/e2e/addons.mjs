// Settings › Add-ons in Chromium against the real program, with a fixture environment for `cast` in its data
// directory: a virtual environment whose `uvicorn` is the test sidecar (tests/support/fixture_sidecar), so the
// program's own command line runs it on the add-on's fixed port 18006. Start turns the badge Running, Health shows
// the sidecar's JSON, a sidecar killed from outside shows its exit without a reload, Stop reads Installed; with a foreign listener on 127.0.0.1:18006 Start shows why the add-on
// cannot start on its card (and the listener is left alone); Uninstall, once confirmed, leaves Not installed, with
// Install only, and no add-on folder. Screenshots go to the output folder.
//   with-display node addons.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile, spawn } from 'node:child_process'
import { cpSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { listening, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('addons')
const run = promisify(execFile)

const CAST_PORT = 18006
const FIXTURE_SIDECAR = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'fixture_sidecar', 'uvicorn')

// What tests/support/addon_fixture.h makes for the C++ tests: the environment, the installed marker and the
// sidecar's behaviour file (its defaults).
async function makeFixtureAddon(dataDir, id) {
  const folder = join(dataDir, 'addons', id)
  mkdirSync(folder, { recursive: true })
  const venv = join(folder, 'venv')
  await run('python3', ['-m', 'venv', '--without-pip', venv])
  const python = readdirSync(join(venv, 'lib')).find((name) => name.startsWith('python'))
  cpSync(FIXTURE_SIDECAR, join(venv, 'lib', python, 'site-packages', 'uvicorn'), { recursive: true })
  writeFileSync(join(folder, 'installed.json'), '{"installed":true}\n')
  writeFileSync(join(folder, 'fixture.json'), '{}')
  return folder
}

async function prepare(work) {
  if (await listening(CAST_PORT)) throw new Error(`port ${CAST_PORT} is taken before the test starts`)
  const addonFolder = await makeFixtureAddon(join(work, 'data'), 'cast')
  const elsewhere = join(work, 'elsewhere')
  mkdirSync(elsewhere)
  return { addonFolder, elsewhere }
}

async function runScenario({ page, base, api, addonFolder, elsewhere }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const card = page.locator('[data-testid="addon-card"][data-addon-id="cast"]')
  const badge = card.getByTestId('addon-badge')
  const badgeReads = (text, timeoutMs = 40_000) =>
    waitFor(`the cast badge to read ${text}`, async () => (await badge.textContent()) === text, timeoutMs)
  // state.json as the program left it: {"enabled": …}, or what went wrong reading it.
  const state = () => {
    try {
      return JSON.parse(readFileSync(join(addonFolder, 'state.json'), 'utf8'))
    } catch (error) {
      return { unreadable: error.message }
    }
  }

  // 1. Every add-on, cast installed.
  await page.goto(`${base}/settings/addons`)
  await page.getByTestId('addons-section').waitFor()
  const ids = await page.getByTestId('addon-card').evaluateAll((cards) => cards.map((each) => each.dataset.addonId))
  check(
    'the nine add-ons in the program order',
    ids.join(' ') === 'auto-tagger age-detector whisper-subtitles cast svp lada tarvo-create curation-game wd14-sidecar',
    ids.join(' '),
  )
  await badgeReads('Installed', 10_000)
  check('cast shows its loopback address', (await card.getByTestId('addon-location').textContent()) === `127.0.0.1:${CAST_PORT}`)
  const lada = page.locator('[data-testid="addon-card"][data-addon-id="lada"]')
  check('LADA shows its licence', ((await lada.getByTestId('addon-license').textContent()) ?? '').includes('AGPL-3.0-only'))
  await page.screenshot({ path: join(outputDir, 'addons.png') })

  // LADA's verification answers its readiness; the built-in add-ons say so.
  const probed = page.waitForResponse((response) => response.url().endsWith('/api/addons/lada/probe'), { timeout: 140_000 })
  await lada.getByTestId('addon-verify').click()
  const probe = await probed
  check('Verify asks the program', probe.status() === 200, String(probe.status()))
  await lada.getByTestId('addon-verify').filter({ hasText: /^Verify$/ }).waitFor()
  const readiness = (await lada.getByTestId('addon-readiness').textContent()) ?? ''
  check('Verify shows the readiness', readiness === 'Not installed · Install the LADA add-on to enable video restoration', readiness)
  await lada.screenshot({ path: join(outputDir, 'lada.png') })
  const curation = page.locator('[data-testid="addon-card"][data-addon-id="curation-game"]')
  check('a built-in add-on says so', (await curation.getByTestId('addon-location').textContent()) === 'Built-in')
  await curation.screenshot({ path: join(outputDir, 'built-in.png') })

  // 2. Start: Running, and kept for the next program start.
  await card.getByTestId('addon-start').click()
  await badgeReads('Running')
  check('Start turns the badge Running', true)
  check('a running card says it starts again', (await card.getByTestId('addon-persistence').textContent()) === 'Starts again when Hollowmere starts')
  check('the start is kept in state.json', state().enabled === true, JSON.stringify(state()))
  const shown = (await api('/addons/cast')).body
  check('the program lists cast running', shown?.status === 'running', JSON.stringify(shown))

  // 3. Health: the sidecar's own answer through the program, formatted.
  await card.getByTestId('addon-health').locator('summary').click()
  const answer = card.getByTestId('addon-health-answer')
  await answer.waitFor()
  const text = (await answer.textContent()) ?? ''
  let parsed = null
  try {
    parsed = JSON.parse(text)
  } catch {
    // Reported below.
  }
  check('Health shows the JSON formatted', parsed !== null && typeof parsed === 'object' && text.includes('\n  '), text)
  await card.screenshot({ path: join(outputDir, 'cast-running.png') })

  // 3b. A sidecar killed from outside shows its exit on the card by the slow poll alone, without a reload; Start
  // brings it back.
  check('the health answer names the sidecar', Number.isInteger(parsed?.pid), text)
  process.kill(parsed.pid, 'SIGKILL')
  const exited = card.getByTestId('addon-error')
  await exited.waitFor({ timeout: 20_000 })
  const exitText = (await exited.textContent()) ?? ''
  check('a killed sidecar shows its exit', /^Addon 'cast' exited \(.*signal: 9.*\)\. Start the add-on again\.$/.test(exitText), exitText)
  await card.screenshot({ path: join(outputDir, 'cast-exited.png') })
  await card.getByTestId('addon-start').click()
  await badgeReads('Running')

  // 4. Stop: Installed again, and off at the next start.
  await card.getByTestId('addon-stop').click()
  await badgeReads('Installed')
  check('Stop reads Installed', true)
  check('a stopped card says it stays off', (await card.getByTestId('addon-persistence').textContent()) === 'Stays off until you start it')
  check('the stop is kept in state.json', state().enabled === false, JSON.stringify(state()))
  await waitFor('the sidecar to let its port go', async () => !(await listening(CAST_PORT)), 15_000)

  // 5. A foreign program on the port: the card says why cast cannot start, and that program goes on.
  const foreign = spawn('python3', ['-m', 'http.server', '--bind', '127.0.0.1', String(CAST_PORT)], {
    cwd: elsewhere,
    stdio: ['ignore', 'ignore', openSync(join(outputDir, 'foreign-listener.log'), 'w')],
    detached: true,
  })
  try {
    await waitFor('the foreign listener', () => listening(CAST_PORT), 15_000)
    await card.getByTestId('addon-start').click()
    const error = card.getByTestId('addon-error')
    await error.waitFor({ timeout: 40_000 })
    const reason = (await error.textContent()) ?? ''
    check(
      'the card shows the port refusal',
      reason === `Addon 'cast' cannot start: port ${CAST_PORT} is already in use: Listener executable or directory does not match this installed add-on`,
      reason,
    )
    check('the badge reads Error', (await badge.textContent()) === 'Error')
    const toast = page.getByTestId('toast').filter({ hasText: `port ${CAST_PORT} is already in use` })
    check('the refusal comes as a toast too', (await toast.count()) > 0)
    const stillListening = await listening(CAST_PORT)
    check('the foreign listener still runs', foreign.exitCode === null && stillListening, `exit ${foreign.exitCode}, port answers: ${stillListening}`)
    await card.scrollIntoViewIfNeeded()
    await page.screenshot({ path: join(outputDir, 'port-in-use.png') })
  } finally {
    try {
      process.kill(-foreign.pid, 'SIGTERM')
    } catch {
      // Already gone.
    }
  }

  // 6. Uninstall, after the confirmation: Not installed, and the folder is gone.
  await card.getByTestId('addon-uninstall').click()
  const dialog = page.getByTestId('addon-uninstall-dialog')
  await dialog.waitFor()
  check('the confirmation names what goes', ((await dialog.textContent()) ?? '').includes("Removes the add-on's folder with its Python environment"))
  await page.screenshot({ path: join(outputDir, 'uninstall-confirmation.png') })
  await dialog.getByTestId('dialog-confirm').click()
  await badgeReads('Not installed')
  check('Uninstall leaves Not installed', true)
  check('addons/cast is gone', !existsSync(addonFolder))
  const offered = await card.getByRole('button').allTextContents()
  check('a card that is not installed offers only Install', offered.join(' ') === 'Install', offered.join(' '))
  await card.screenshot({ path: join(outputDir, 'uninstalled.png') })

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario: runScenario })
