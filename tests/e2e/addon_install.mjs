// Installing add-ons from Settings › Add-ons in Chromium against the real program, whose pip reads a stand-in
// package index on loopback (tests/support/package_index/index.py) with small wheels made at test time: `uvicorn`
// is the test sidecar (tests/support/fixture_sidecar), the rest are empty modules, and `faster-whisper` is left out.
// Install `cast`: "Installing…" with the elapsed time here, "Working…" in a second window, then Installed, Start
// and Running; Update while it runs brings it back running from a new process. Install `whisper-subtitles`: pip's
// refusal on the card, Try again and no Start. LADA: its licence dialog, with no Source link since this build pins
// no release, keeps Install disabled until the box is ticked and then sends the acceptance, which the build refuses
// for want of a trusted release. Screenshots go to the output folder.
//   with-display node addon_install.mjs <quillmarsh> <frontend dir> <output dir>
import { existsSync, readFileSync } from 'node:fs'
import { createServer, request as forward } from 'node:http'
import { join } from 'node:path'
import { browserTest } from './browserTest.mjs'
import { CAST_PACKAGES, moduleOnly, startIndex } from './packageIndex.mjs'
import { listening, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('addon_install', 420_000)

const CAST_PORT = 18006

// What a build that pins no LADA release answers an install.
const NO_RELEASE = 'This build carries no trusted LADA release; LADA cannot be installed'

// What the cast and whisper-subtitles lists ask for, but no faster-whisper.
const PACKAGES = [...CAST_PACKAGES, moduleOnly('numpy', '1.26.0', 'numpy')]

// The index as pip sees it: every request passed on to the index at `indexPort`, except that while `held` the page
// of `project` waits, so an install or update is known to be under way for as long as the test looks at it.
// `release()` lets the waiting requests through and holds nothing more; `hold()` holds the page again and forgets
// that it was asked for; `seen()` tells whether pip has asked for the project since.
async function holdingIndex(indexPort, project) {
  let held = true
  let asked = false
  const waiting = []
  const pass = (incoming, outgoing) => {
    const onward = forward({ host: '127.0.0.1', port: indexPort, path: incoming.url, method: incoming.method, headers: incoming.headers }, (answer) => {
      outgoing.writeHead(answer.statusCode ?? 502, answer.headers)
      answer.pipe(outgoing)
    })
    onward.on('error', () => outgoing.destroy())
    incoming.pipe(onward)
  }
  const server = createServer((incoming, outgoing) => {
    if (incoming.url?.startsWith(`/simple/${project}/`)) {
      asked = true
      if (held) {
        waiting.push(() => pass(incoming, outgoing))
        return
      }
    }
    pass(incoming, outgoing)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  server.unref()
  return {
    port: server.address().port,
    seen: () => asked,
    hold() {
      held = true
      asked = false
    },
    release() {
      held = false
      for (const each of waiting.splice(0)) each()
    },
  }
}

async function prepare(work) {
  if (await listening(CAST_PORT)) throw new Error(`port ${CAST_PORT} is taken before the test starts`)
  const index = await holdingIndex(await startIndex(work, PACKAGES), 'pychromecast')
  // The program's pip inherits these: the stand-in index, and nothing asked of or kept from elsewhere.
  Object.assign(process.env, {
    PIP_INDEX_URL: `http://127.0.0.1:${index.port}/simple/`,
    PIP_DISABLE_PIP_VERSION_CHECK: '1',
    PIP_NO_CACHE_DIR: '1',
  })
  return { index }
}

async function runScenario({ page, context, base, api, dataDir, index }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const cardOf = (where, id) => where.locator(`[data-testid="addon-card"][data-addon-id="${id}"]`)
  const textOf = async (locator) => (await locator.textContent()) ?? ''
  const cast = cardOf(page, 'cast')
  const badge = cast.getByTestId('addon-badge')
  const badgeReads = (text, timeoutMs = 40_000) =>
    waitFor(`the cast badge to read ${text}`, async () => (await badge.textContent()) === text, timeoutMs)

  await page.goto(`${base}/settings/addons`)
  await page.getByTestId('addons-section').waitFor()
  await badgeReads('Not installed', 10_000)
  const offered = await cast.getByRole('button').allTextContents()
  check('a card that is not installed offers Install', offered.join(' ') === 'Install', offered.join(' '))
  await page.screenshot({ path: join(outputDir, 'not-installed.png') })

  // 1. cast: "Installing…" with its elapsed time here; another window sees the status the list polls. The index
  // holds pip at pychromecast's page meanwhile, so the install is known to be under way while the test looks.
  const other = await context.newPage()
  await other.goto(`${base}/settings/addons`)
  await other.getByTestId('addons-section').waitFor()
  await cast.getByTestId('addon-install').click()
  const runningText = cast.getByTestId('addon-running-text')
  await runningText.waitFor()
  check('the card says Installing…', (await textOf(runningText)) === 'Installing…', await textOf(runningText))
  check('the card shows a progress bar', (await cast.getByRole('progressbar').count()) === 1)
  await waitFor('pip to ask the index for pychromecast', async () => index.seen(), 120_000)
  const elapsed = cast.getByTestId('addon-elapsed')
  const counted = await waitFor('the elapsed time to count past 0:00', async () => {
    const text = await textOf(elapsed)
    return /^\d+:\d\d$/.test(text) && text !== '0:00' && text
  })
  check('the card counts the elapsed time as m:ss', true, counted)
  await badgeReads('Working…', 20_000)
  // The other window has started nothing: it learns of the install from its poll of the list.
  const otherCast = cardOf(other, 'cast')
  await waitFor('the other window to show Working…', async () => (await otherCast.getByTestId('addon-badge').textContent()) === 'Working…', 30_000)
  check('another window shows Working… meanwhile', (await otherCast.getByTestId('addon-running').count()) === 0)
  await cast.screenshot({ path: join(outputDir, 'installing.png') })
  await otherCast.screenshot({ path: join(outputDir, 'installing-other-window.png') })
  await other.close()
  index.release()

  await badgeReads('Installed', 180_000)
  check('the install ends Installed', true)
  // The list may read Installed a moment before the install's own answer reaches the page.
  const progressGone = await cast.getByTestId('addon-running').waitFor({ state: 'detached', timeout: 30_000 }).then(() => true, () => false)
  check('no progress once it has ended', progressGone)
  const marker = join(dataDir, 'addons', 'cast', 'installed.json')
  check('installed.json is written', existsSync(marker) && readFileSync(marker, 'utf8') === '{"installed":true}\n')
  // GET /addons/<id> answers {"addon": its record, "status": …}.
  const listed = (await api('/addons/cast')).body?.addon
  check('the program lists cast installed', listed?.installed === true && listed?.status === 'installed', JSON.stringify(listed))
  await cast.screenshot({ path: join(outputDir, 'installed.png') })

  // Start runs the sidecar from the new environment.
  await cast.getByTestId('addon-start').click()
  await badgeReads('Running')
  check('Start turns the badge Running', true)
  const pidOf = async () => (await api('/addons/cast/api/health')).body?.pid
  const firstPid = await waitFor('the sidecar to answer its health', pidOf, 20_000)
  await cast.screenshot({ path: join(outputDir, 'running.png') })

  // 2. Update while it runs: "Updating…", then running again from a new process. An update with nothing newer
  // takes pip a second; the index holds it at pychromecast's page again so that it lasts while the test looks.
  index.hold()
  await cast.getByTestId('addon-update').click()
  await cast.getByTestId('addon-running-text').filter({ hasText: 'Updating…' }).waitFor()
  check('the card says Updating…', true)
  await waitFor('pip to ask the index for pychromecast again', async () => index.seen(), 120_000)
  await badgeReads('Working…', 20_000)
  check('the badge reads Working… while it updates', true)
  await cast.screenshot({ path: join(outputDir, 'updating.png') })
  index.release()
  await cast.getByTestId('addon-running').waitFor({ state: 'detached', timeout: 120_000 })
  await badgeReads('Running')
  const secondPid = await waitFor('the updated sidecar to answer its health', pidOf, 20_000)
  check('after Update cast runs again, from a new process', Number.isInteger(secondPid) && secondPid !== firstPid, `${firstPid} -> ${secondPid}`)
  check('no error after the update', (await cast.getByTestId('addon-error').count()) === 0)
  await cast.getByTestId('addon-stop').click()
  await badgeReads('Installed')
  await waitFor('the sidecar to let its port go', async () => !(await listening(CAST_PORT)), 15_000)

  // 3. whisper-subtitles: the index has no faster-whisper; pip's refusal stays on the card, without Start.
  const whisper = cardOf(page, 'whisper-subtitles')
  await whisper.getByTestId('addon-install').click()
  const whisperError = whisper.getByTestId('addon-error')
  await whisperError.waitFor({ timeout: 180_000 })
  const reason = await textOf(whisperError)
  check(
    'the card shows the pip error',
    reason.startsWith("Failed to install addon 'whisper-subtitles': pip install failed: ") && reason.includes('faster-whisper'),
    reason,
  )
  await whisper.getByTestId('addon-running').waitFor({ state: 'detached' })
  const afterFailure = await whisper.getByRole('button').allTextContents()
  check('a failed install offers Try again and no Start', afterFailure.join(' ') === 'Try again', afterFailure.join(' '))
  check('the program lists whisper-subtitles not installed', (await api('/addons/whisper-subtitles')).body?.addon?.installed === false)
  await whisper.scrollIntoViewIfNeeded()
  await whisper.screenshot({ path: join(outputDir, 'install-failed.png') })

  // 4. LADA: Install stays disabled until the licence is accepted, then sends the acceptance. The default build pins
  // no release, so there is no source to link and the install is refused.
  const lada = cardOf(page, 'lada')
  await lada.getByTestId('addon-install').click()
  const dialog = page.getByTestId('addon-licence-dialog')
  await dialog.waitFor()
  const confirm = dialog.getByTestId('dialog-confirm')
  check('the dialog names the licence', (await textOf(dialog.getByTestId('addon-licence-text'))) === 'LADA Video Restoration is licensed under AGPL-3.0-only')
  const ladaListed = (await api('/addons/lada')).body?.addon
  check('the program names no LADA source', ladaListed !== undefined && !('source_url' in ladaListed), JSON.stringify(ladaListed))
  check('the dialog links no source', (await dialog.getByTestId('addon-licence-source').count()) === 0)
  check('Install is disabled before the box is ticked', await confirm.isDisabled())
  await page.screenshot({ path: join(outputDir, 'licence-unticked.png') })
  await dialog.getByText('I accept the AGPL-3.0-only licence').click()
  check('Install is enabled once the box is ticked', await confirm.isEnabled())
  await page.screenshot({ path: join(outputDir, 'licence-ticked.png') })
  const sent = page.waitForRequest((request) => request.url().endsWith('/api/addons/lada/install') && request.method() === 'POST')
  const answered = page.waitForResponse((response) => response.url().endsWith('/api/addons/lada/install') && response.request().method() === 'POST', {
    timeout: 60_000,
  })
  await confirm.click()
  const body = (await sent).postDataJSON()
  check('Install sends the acceptance', JSON.stringify(body) === '{"accepted_license":true}', JSON.stringify(body))
  const answer = await answered
  const refusal = await answer.json().catch(() => null)
  check(
    'the build refuses to install LADA for want of a trusted release',
    answer.status() === 500 && refusal?.detail === `Failed to install addon 'lada': ${NO_RELEASE}`,
    `${answer.status()} ${JSON.stringify(refusal)}`,
  )
  const ladaError = lada.getByTestId('addon-error')
  await ladaError.waitFor({ timeout: 60_000 })
  const ladaReason = await textOf(ladaError)
  // The record carries the failure itself, as the error of an add-on that is not installed.
  check('the card shows why LADA did not install', ladaReason === NO_RELEASE, ladaReason)
  const offeredLada = await lada.getByRole('button').allTextContents()
  check('the card offers Try again', offeredLada.join(' ') === 'Try again Verify', offeredLada.join(' '))
  await lada.scrollIntoViewIfNeeded()
  await lada.screenshot({ path: join(outputDir, 'lada-refused.png') })

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario: runScenario, timeoutMs: 30_000 })
