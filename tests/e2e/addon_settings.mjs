// Settings › Add-on settings in Chromium against the real program, with the fixture Auto Tagger of the C++ tests
// (tests/support/fixture_sidecar as its sidecar) on its fixed port 18001, and the program's pip reading a stand-in
// package index on loopback (tests/support/package_index/index.py) through a gate that can hide pychromecast:
// - Auto Tagger: a general threshold of 1.5 reads 1.00 once saved; while the tagger runs, Save reads "Save and
//   restart the tagger", shows "Restarting…" and the badge reads Running again, from a new process;
// - Chromecast/DLNA: Install with pychromecast hidden shows pip's refusal in the program's words and Try again; with
//   it back, Try again ends Installed;
// - SVP: a frame rate of 200 reads 144 once saved; Advanced warns at once of a string outside SVP's syntax;
// - Whisper: a temperature of 1.5 reads 1 once saved; Age detection's switch shows the answered value;
// - Settings › Video's link brings the SVP panel into view.
// Screenshots of each panel go to the output folder.
//   with-display node addon_settings.mjs <quillmarsh> <frontend dir> <output dir> <quillmarsh_make_fixture_addons>
import { execFile } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { createServer, request as forward } from 'node:http'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { CAST_PACKAGES, startIndex } from './packageIndex.mjs'
import { listening, waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('addon_settings', 450_000)
const makeFixtureAddons = process.argv[5]
if (!makeFixtureAddons) {
  console.error('usage: with-display node addon_settings.mjs <quillmarsh> <frontend dir> <output dir> <quillmarsh_make_fixture_addons>')
  process.exit(2)
}

const TAGGER_PORT = 18001


// The index as pip sees it: every request passed on, except that while `project` is hidden its page answers 404, as
// an index that lacks it does.
async function gatedIndex(indexPort, project) {
  let hidden = true
  const server = createServer((incoming, outgoing) => {
    if (hidden && incoming.url?.startsWith(`/simple/${project}/`)) {
      outgoing.writeHead(404, { 'Content-Type': 'text/plain' })
      outgoing.end('Not Found')
      return
    }
    const onward = forward({ host: '127.0.0.1', port: indexPort, path: incoming.url, method: incoming.method, headers: incoming.headers }, (answer) => {
      outgoing.writeHead(answer.statusCode ?? 502, answer.headers)
      answer.pipe(outgoing)
    })
    onward.on('error', () => outgoing.destroy())
    incoming.pipe(onward)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  server.unref()
  return { port: server.address().port, show: () => (hidden = false) }
}

async function prepare(work) {
  if (await listening(TAGGER_PORT)) throw new Error(`port ${TAGGER_PORT} is taken before the test starts`)
  const index = await gatedIndex(await startIndex(work, CAST_PACKAGES), 'pychromecast')
  Object.assign(process.env, {
    PIP_INDEX_URL: `http://127.0.0.1:${index.port}/simple/`,
    PIP_DISABLE_PIP_VERSION_CHECK: '1',
    PIP_NO_CACHE_DIR: '1',
  })
  await run(makeFixtureAddons, [join(work, 'data'), 'auto-tagger'])
  return { index }
}

// Records every text the element `selector` shows, at each change of the page, so a state that lasts a moment is
// still seen; `seen()` answers them in order.
async function recordTexts(page, selector) {
  await page.evaluate((selector) => {
    window.__seen = []
    const look = () => {
      const text = document.querySelector(selector)?.textContent?.trim()
      if (text !== undefined && window.__seen.at(-1) !== text) window.__seen.push(text)
    }
    window.__recorder?.disconnect()
    window.__recorder = new MutationObserver(look)
    window.__recorder.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true })
    look()
  }, selector)
  return () => page.evaluate(() => window.__seen)
}

async function scenario({ page, base, api, dataDir, index }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const textOf = async (locator) => ((await locator.textContent()) ?? '').trim()
  const panel = (testId) => page.getByTestId(testId)
  const badgeOf = (testId) => panel(testId).getByTestId('addon-panel-badge')
  const badgeReads = (testId, text, timeoutMs = 40_000) =>
    waitFor(`the ${testId} badge to read ${text}`, async () => (await textOf(badgeOf(testId))) === text, timeoutMs)
  const stored = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'))
  const shot = async (testId, name) => {
    await panel(testId).scrollIntoViewIfNeeded()
    await panel(testId).screenshot({ path: join(outputDir, `${name}.png`) })
  }

  await page.goto(`${base}/settings/addon-settings`)
  await panel('svp-panel').getByTestId('svp-status').waitFor()
  const order = await page.getByTestId('addon-settings-section').evaluate((section) => [...section.children].map((child) => child.dataset.testid))
  check(
    'the panels stand in catalogue order, the Auto Tagger beside Models',
    order.join(' ') === 'models-panel auto-tagger-panel age-detector-panel whisper-panel cast-panel svp-panel tag-files-panel',
    order.join(' '),
  )
  await page.screenshot({ path: join(outputDir, 'section.png'), fullPage: true })

  // 1. Auto Tagger, stopped: 1.5 is stored as 1.0 and read back as 1.00.
  const tagger = panel('auto-tagger-panel')
  await badgeReads('auto-tagger-panel', 'Installed')
  const general = tagger.getByTestId('auto-tagger-general_threshold')
  const save = tagger.getByTestId('auto-tagger-save')
  check('Save reads Save while the tagger is stopped', (await textOf(save)) === 'Save', await textOf(save))
  await general.fill('1.5')
  await save.click()
  await waitFor('the threshold to read 1.00', async () => (await general.inputValue()) === '1.00')
  check('a threshold of 1.5 reads 1.00 once saved', true)
  check('settings.json holds 1.0', stored().auto_tagger?.general_threshold === 1, JSON.stringify(stored().auto_tagger))
  check('the slider stands at its end', (await tagger.getByTestId('auto-tagger-general_threshold-slider').inputValue()) === '1')
  await shot('auto-tagger-panel', 'auto-tagger')

  // 2. Auto Tagger, running: the save restarts it.
  const started = await api('/addons/auto-tagger/start', { method: 'POST' })
  check('the fixture tagger starts', started.status === 200, JSON.stringify(started))
  await badgeReads('auto-tagger-panel', 'Running', 60_000)
  const pidOf = async () => (await api('/addons/auto-tagger/api/health')).body?.pid
  const firstPid = await waitFor('the tagger to answer its health', pidOf, 20_000)
  await waitFor('Save to offer the restart', async () => (await textOf(save)) === 'Save and restart the tagger', 15_000)
  check('Save reads "Save and restart the tagger" while the tagger runs', true)
  await shot('auto-tagger-panel', 'auto-tagger-running')
  const saveTexts = await recordTexts(page, '[data-testid="auto-tagger-save"]')
  await tagger.getByTestId('auto-tagger-device').selectOption('cpu')
  await save.click()
  await waitFor('the save to end', async () => (await textOf(save)) === 'Save and restart the tagger' && (await saveTexts()).includes('Restarting…'), 60_000)
  check('the button read Restarting… until the answer', (await saveTexts()).includes('Restarting…'), JSON.stringify(await saveTexts()))
  await badgeReads('auto-tagger-panel', 'Running', 20_000)
  const secondPid = await waitFor('the restarted tagger to answer its health', pidOf, 20_000)
  check('the tagger runs again, from a new process', Number.isInteger(secondPid) && secondPid !== firstPid, `${firstPid} -> ${secondPid}`)
  check('the device reads as stored', (await tagger.getByTestId('auto-tagger-device').inputValue()) === 'cpu')
  const stopped = await api('/addons/auto-tagger/stop', { method: 'POST' })
  check('the tagger stops', stopped.status === 200, JSON.stringify(stopped))

  // 3. Age detection: the switch shows what the program answered.
  const age = panel('age-detector-panel')
  const ageSwitch = age.getByTestId('age-detection-enabled')
  // The switch moves when the program has answered, which a loaded machine takes a while to do: click, then wait.
  await ageSwitch.click()
  await waitFor('the toggle to be stored', async () => stored().age_detection?.enabled === true)
  await waitFor('the switch to show the stored value', async () => ageSwitch.isChecked(), 20_000)
  check('the age detection switch is stored', await ageSwitch.isChecked())
  check('the Age Detector offers Install', (await age.getByTestId('settings-install-button').count()) === 1)
  await shot('age-detector-panel', 'age-detector')

  // 4. Whisper: 1.5 comes back as 1.
  const whisper = panel('whisper-panel')
  const temperature = whisper.getByTestId('whisper-temperature')
  await temperature.fill('1.5')
  await whisper.getByTestId('whisper-subtitle_style').selectOption('shadow')
  await whisper.getByTestId('whisper-save').click()
  await waitFor('the temperature to read 1', async () => (await temperature.inputValue()) === '1')
  check('a temperature of 1.5 reads 1 once saved', stored().whisper?.temperature === 1, JSON.stringify(stored().whisper))
  await shot('whisper-panel', 'whisper')

  // 5. Chromecast/DLNA: pip's refusal while the index lacks pychromecast, then Installed.
  const cast = panel('cast-panel')
  await badgeReads('cast-panel', 'Not installed')
  await cast.getByTestId('settings-install-button').click()
  const runningText = cast.getByTestId('addon-running-text')
  await runningText.waitFor()
  check('the panel says Installing…', (await textOf(runningText)) === 'Installing…')
  const elapsed = cast.getByTestId('addon-elapsed')
  check('the elapsed time reads m:ss', /^\d+:\d\d$/.test(await textOf(elapsed)), await textOf(elapsed))
  await shot('cast-panel', 'cast-installing')
  const refusal = cast.getByTestId('settings-install-error')
  await refusal.waitFor({ timeout: 180_000 })
  const reason = await textOf(refusal.getByTestId('failure-summary'))
  check('the panel shows the program\'s words for pip\'s refusal', reason.startsWith('Failed to install cast addon: pip install failed:'), reason)
  const toast = page.getByTestId('toast-region-error')
  check('the toast says the same', (await textOf(toast)).includes('Failed to install cast addon: pip install failed:'), await textOf(toast))
  check('a refused install offers Try again', (await textOf(cast.getByTestId('settings-install-button'))) === 'Try again')
  await shot('cast-panel', 'cast-install-failed')
  index.show()
  await cast.getByTestId('settings-install-button').click()
  await badgeReads('cast-panel', 'Installed', 180_000)
  check('the install ends Installed', true)
  check('Install is gone once installed', (await cast.getByTestId('settings-install').count()) === 0)
  check('the program lists cast installed', (await api('/settings/cast')).body?.installed === true)
  await shot('cast-panel', 'cast-installed')

  // 6. SVP: 200 comes back as 144; Advanced warns at once.
  const svp = panel('svp-panel')
  const fps = svp.getByTestId('svp-target_fps')
  await fps.fill('200')
  await svp.getByTestId('svp-save').click()
  await waitFor('the frame rate to read 144', async () => (await fps.inputValue()) === '144')
  check('a frame rate of 200 reads 144 once saved', stored().svp?.target_fps === 144, JSON.stringify(stored().svp))
  check('Advanced is closed at first', !(await svp.getByTestId('svp-advanced').evaluate((details) => details.open)))
  await shot('svp-panel', 'svp')
  await svp.getByTestId('svp-advanced').locator('summary').click()
  await svp.getByTestId('svp-custom_super').fill('{gpu:1};x')
  const warning = svp.getByTestId('svp-custom_super-warning')
  await warning.waitFor()
  check('a string outside SVP syntax is warned of at once', (await textOf(warning)).startsWith('Only SVP parameter syntax is allowed'), await textOf(warning))
  await svp.getByTestId('svp-target_bitrate').fill('8M')
  await shot('svp-panel', 'svp-advanced')
  await svp.getByTestId('svp-custom_super').fill('')
  await svp.getByTestId('svp-save').click()
  await waitFor('the bit rate to be stored', async () => stored().svp?.target_bitrate === '8M')
  check('an emptied custom string is stored as ""', stored().svp?.custom_super === '', JSON.stringify(stored().svp))

  // 7. Settings › Video leads to the SVP panel, which comes into view.
  await page.goto(`${base}/settings/video`)
  const svpLink = page.getByTestId('video-svp-link')
  await svpLink.waitFor()
  await svpLink.locator('xpath=..').screenshot({ path: join(outputDir, 'video-links.png') })
  await svpLink.click()
  await page.waitForURL(`${base}/settings/addon-settings#svp`)
  await waitFor('the SVP panel to come into view', async () => panel('svp-panel').evaluate((element) => {
    const box = element.getBoundingClientRect()
    return box.top >= 0 && box.top < window.innerHeight / 2
  }))
  check('the link from Settings › Video brings the SVP panel into view', true)

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario, timeoutMs: 30_000 })
