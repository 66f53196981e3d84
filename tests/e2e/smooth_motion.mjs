// Smooth motion in Chromium against the real HTTP server's copy of the page, with a watched folder holding one
// H.264 clip made here by ffmpeg and the test sidecar installed as the SVP add-on, stopped. Each scenario has a
// server of its own:
//   stream   the sidecar makes a real 60 fps HLS of the clip for each play. Turning the lightbox's "Smooth motion"
//            on starts the add-on, shows the badge and plays the stream at 60 fps; off reaches the sidecar as a
//            stop; on, off, on at once ends with one stream playing and the sidecar got the plays and stops in
//            the order they were made.
//   skipped  the sidecar finds smooth motion not needed: the page says why and the clip plays on.
//   session  with an SVP Manager graph published, on plays a processing session of fragmented MP4, and every
//            segment the page fetched it acknowledged.
//   web      with a stand-in yt-dlp: Web video… checks an address and shows its title, "Download and play" shows
//            the bar while the download runs and then plays the downloaded file smoothly, with the badge.
// Screenshots of each go to the output folder.
//   node smooth_motion.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { waitFor } from './program.mjs'
import { testServerScenarios } from './testServer.mjs'

const CLIP = 'clip.mp4'
// Long enough that no stream reaches its end while a busy machine runs the steps; short enough that a 60 fps
// encode of it is quick.
const CLIP_SECONDS = 40
const SKIP_REASON = 'Source is already 60 fps'
// Generous: five of these may run side by side with every other test.
const SLOW = 60_000

// What the test sidecar received, in order (a line it is still writing is left for the next read).
function sidecarRequests(record) {
  if (!record || !existsSync(record)) return []
  return readFileSync(record, 'utf8')
    .split('\n')
    .flatMap((line) => {
      try {
        return [JSON.parse(line)]
      } catch {
        return []
      }
    })
}

function bodyOf(request) {
  try {
    return JSON.parse(request.body)
  } catch {
    return null
  }
}

const work = mkdtempSync(join(tmpdir(), 'quillmarsh-e2e-smooth-'))
const folder = join(work, 'videos')
mkdirSync(folder, { recursive: true })
execFileSync('ffmpeg', [
  '-hide_banner', '-loglevel', 'error', '-y',
  '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10',
  '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
  '-t', String(CLIP_SECONDS),
  '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart',
  join(folder, CLIP),
])

function fixtureFile(name, behaviour) {
  const path = join(work, `${name}.json`)
  writeFileSync(path, JSON.stringify(behaviour))
  return path
}

async function addonRunning(page, base) {
  const answer = await page.request.get(`${base}/api/addons/svp`)
  if (!answer.ok()) return false
  return (await answer.json())?.status === 'running'
}

// The clip in the lightbox, playing normally, with the switch offered.
async function openClip(page, base) {
  await page.goto(`${base}/videos`)
  await page.locator(`[data-testid="gallery-tile"][data-filename="${CLIP}"]`).click()
  await page.getByTestId('media-lightbox').waitFor()
  const video = page.getByTestId('lightbox-video')
  await waitFor('the clip to play', () => video.evaluate((element) => !element.paused && element.currentTime > 0.2), SLOW)
  return video
}

async function advances(video, what) {
  const from = await video.evaluate((element) => element.currentTime)
  await waitFor(what, () => video.evaluate((element, at) => !element.paused && element.currentTime > at + 1, from), SLOW)
  return true
}

// The frame rate of the variant the page's player read, from the master playlists it fetched.
function watchPlaylists(page) {
  const rates = []
  page.on('response', async (response) => {
    if (!/\/stream\.m3u8(\?|$)/.test(response.url())) return
    try {
      const text = await response.text()
      const match = /FRAME-RATE=([0-9.]+)/.exec(text)
      if (match) rates.push({ url: response.url(), fps: Number(match[1]) })
    } catch {
      // A response of a page that has moved on.
    }
  })
  return rates
}

async function streamScenario(page, base, { check, outputDir, server }) {
  page.setDefaultTimeout(30_000)
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const record = server.SVP_RECORD
  check('stream: the server says where the test sidecar records its requests', typeof record === 'string' && record !== '')
  const sent = (path) => sidecarRequests(record).filter((request) => request.path === path)
  const rates = watchPlaylists(page)

  check('stream: the SVP add-on is stopped before the first play', !(await addonRunning(page, base)))
  const normal = await openClip(page, base)
  const switchOn = page.getByTestId('smooth-motion-switch')
  check('stream: the lightbox offers "Smooth motion", off', (await switchOn.getAttribute('aria-checked')) === 'false')
  await switchOn.click()

  const badge = page.getByTestId('smooth-badge')
  await badge.waitFor({ timeout: SLOW })
  check('stream: the badge reads "Smooth · 60 fps"', (await badge.textContent()) === 'Smooth · 60 fps', await badge.textContent())
  check('stream: the first play started the SVP add-on', await addonRunning(page, base))
  const smooth = page.getByTestId('smooth-video')
  check('stream: the smooth stream plays', await advances(smooth, 'the smooth stream to advance'))
  await waitFor('the page to read the stream\'s playlist', async () => rates.length > 0, SLOW)
  check('stream: the player reads a 60 fps level', rates.every((rate) => rate.fps === 60), JSON.stringify(rates))
  const plays = sent('/svp/play')
  check('stream: one play reached the sidecar', plays.length === 1, String(plays.length))
  const played = plays.length > 0 ? bodyOf(plays[0]) : null
  check('stream: the play names the clip', typeof played?.file_path === 'string' && played.file_path.endsWith(`/${CLIP}`),
    JSON.stringify(played))
  await page.screenshot({ path: join(outputDir, 'stream-playing.png'), caret: 'hide' })

  // Off: the stop reaches the sidecar and normal playback takes up again.
  const stopsBefore = sent('/svp/stop').length
  await page.getByTestId('smooth-motion-switch').click()
  await waitFor('the stop to reach the sidecar', async () => sent('/svp/stop').length > stopsBefore, SLOW)
  check('stream: off sends the stop', true)
  await page.getByTestId('smooth-player').waitFor({ state: 'detached' })
  check('stream: off plays the clip normally again', await advances(normal, 'normal playback to advance'))

  // On, off, on without waiting: the last on wins.
  const before = sidecarRequests(record).length
  await page.getByTestId('smooth-motion-switch').click()
  await page.getByTestId('smooth-player').waitFor()
  await page.getByTestId('smooth-motion-switch').click()
  await page.getByTestId('smooth-player').waitFor({ state: 'detached' })
  await page.getByTestId('smooth-motion-switch').click()
  await badge.waitFor({ timeout: SLOW })
  check('stream: after on, off, on the smooth stream plays', await advances(smooth, 'the last stream to advance'))
  check('stream: one smooth player', (await page.getByTestId('smooth-video').count()) === 1)
  const quick = sidecarRequests(record)
    .slice(before)
    .filter((request) => request.path === '/svp/play' || request.path === '/svp/stop')
    .map((request) => ({ path: request.path, transition: bodyOf(request)?.transition_id }))
  const transitions = quick.map((step) => step.transition)
  check('stream: every play and stop carries its transition',
    transitions.every((id) => Number.isInteger(id)), JSON.stringify(quick))
  check('stream: the sidecar got the transitions in the order they were made',
    transitions.every((id, index) => index === 0 || id > transitions[index - 1]), JSON.stringify(quick))
  check('stream: the last of them is a play', quick.at(-1)?.path === '/svp/play', JSON.stringify(quick))
  await page.screenshot({ path: join(outputDir, 'stream-on-off-on.png'), caret: 'hide' })
  check('stream: the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

async function skippedScenario(page, base, { check, outputDir }) {
  page.setDefaultTimeout(30_000)
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  await openClip(page, base)
  await page.getByTestId('smooth-motion-switch').click()
  const toast = page.getByText(`Smooth motion not needed: ${SKIP_REASON}`, { exact: true })
  await toast.waitFor({ timeout: SLOW })
  check('skipped: the page says why smooth motion is not needed', true)
  await page.getByTestId('smooth-player').waitFor({ state: 'detached' })
  check('skipped: the clip plays on normally', await advances(page.getByTestId('lightbox-video'), 'normal playback to go on'))
  check('skipped: the switch reads off', (await page.getByTestId('smooth-motion-switch').getAttribute('aria-checked')) === 'false')
  await page.screenshot({ path: join(outputDir, 'skipped.png'), caret: 'hide' })
  check('skipped: the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

// Session paths the sidecar saw: segment fetches and acknowledgements by generation and sequence.
function sessionTraffic(record) {
  const fetched = []
  const acknowledged = new Set()
  for (const request of sidecarRequests(record)) {
    const fetch = /^\/svp\/sessions\/[^/]+\/segments\/(\d+)\/\d+-(\d+|init)-[0-9a-f]+\.(m4s|mp4)$/.exec(request.path)
    if (request.method === 'GET' && fetch) fetched.push(`${fetch[1]}/${fetch[2]}`)
    if (request.method === 'DELETE' && /^\/svp\/sessions\/[^/]+\/segments(\/init)?$/.test(request.path)) {
      const body = bodyOf(request)
      const init = request.path.endsWith('/init')
      if (body) acknowledged.add(`${body.generation}/${init ? 'init' : body.sequence}`)
    }
  }
  return { fetched, acknowledged }
}

async function sessionScenario(page, base, { check, outputDir, server }) {
  page.setDefaultTimeout(30_000)
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const record = server.SVP_RECORD
  await openClip(page, base)
  await page.getByTestId('smooth-motion-switch').click()
  const badge = page.getByTestId('smooth-badge')
  await badge.waitFor({ timeout: SLOW })
  check('session: the badge reads "Smooth · SVP Manager graph"', (await badge.textContent()) === 'Smooth · SVP Manager graph',
    await badge.textContent())
  check('session: the session plays', await advances(page.getByTestId('smooth-video'), 'the session to advance'))
  const opened = sidecarRequests(record).filter((request) => request.method === 'POST' && request.path === '/svp/sessions')
  check('session: one session was opened', opened.length === 1, String(opened.length))
  const graph = opened.length > 0 ? bodyOf(opened[0])?.graph : null
  check('session: it runs the published graph', graph?.kind === 'manager_snapshot' && /^[0-9a-f]{64}$/.test(graph?.snapshot_sha256 ?? ''),
    JSON.stringify(graph))
  check('session: no HLS play was asked for', sidecarRequests(record).every((request) => request.path !== '/svp/play'))
  const { fetched } = sessionTraffic(record)
  check('session: the page fetched the init segment and media segments',
    fetched.some((key) => key.endsWith('/init')) && fetched.some((key) => !key.endsWith('/init')), JSON.stringify(fetched))
  await waitFor('every fetched segment to be acknowledged', async () => {
    const { acknowledged } = sessionTraffic(record)
    return fetched.every((key) => acknowledged.has(key))
  }, SLOW).catch(() => {})
  const { acknowledged } = sessionTraffic(record)
  const missing = fetched.filter((key) => !acknowledged.has(key))
  check('session: every segment the sidecar served was acknowledged', missing.length === 0, missing.join(', '))
  await page.screenshot({ path: join(outputDir, 'session-playing.png'), caret: 'hide' })
  check('session: the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

const WEB_TITLE = 'A clip from the web'
const WEB_URL = 'https://video.example/watch?v=clip'

// The stand-in yt-dlp's folder: the server writes the program there; its behaviour is written first. The download
// waits for `release` so the bar is seen while it runs.
const webFolder = join(work, 'yt-dlp')
const release = join(work, 'release-download')
mkdirSync(webFolder, { recursive: true })
writeFileSync(join(webFolder, 'behaviour.json'), JSON.stringify({
  dump: { stdout: JSON.stringify({ title: WEB_TITLE, id: 'clip' }) },
  download: {
    hold: release,
    lines: ['[download]  45.3% of 1MiB', '[download] 100% of 1MiB'],
    write: { source: join(folder, CLIP), title: 'web-clip', id: 'clip', ext: 'mp4' },
  },
}))

async function webScenario(page, base, { check, outputDir, server }) {
  page.setDefaultTimeout(30_000)
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  await page.goto(`${base}/videos`)
  await page.getByTestId('web-video-open').click()
  await page.getByTestId('web-video-dialog').waitFor()
  await page.getByTestId('web-video-url').fill(WEB_URL)
  await page.getByTestId('web-video-check').click()
  const verdict = page.getByTestId('web-video-verdict')
  await verdict.waitFor({ timeout: SLOW })
  check('web: Check shows the video\'s title', (await verdict.textContent()) === WEB_TITLE, await verdict.textContent())
  await page.getByTestId('web-video-download').click()
  const bar = page.getByTestId('web-video-progress')
  await bar.waitFor({ timeout: SLOW })
  check('web: "Download and play" shows the bar', /^Downloading… \d+ %$/.test(await page.getByTestId('web-video-progress-text').textContent()),
    await page.getByTestId('web-video-progress-text').textContent())
  await page.screenshot({ path: join(outputDir, 'web-downloading.png'), caret: 'hide' })
  writeFileSync(release, '')
  const lightbox = page.getByTestId('web-video-lightbox')
  await lightbox.waitFor({ timeout: SLOW })
  const badge = page.getByTestId('smooth-badge')
  await badge.waitFor({ timeout: SLOW })
  check('web: the download plays with the badge "Smooth · 60 fps"', (await badge.textContent()) === 'Smooth · 60 fps', await badge.textContent())
  check('web: the download plays', await advances(page.getByTestId('smooth-video'), 'the downloaded video to advance'))
  const plays = sidecarRequests(server.SVP_RECORD).filter((request) => request.path === '/svp/play')
  check('web: one play, of the downloaded file, reached the sidecar',
    plays.length === 1 && bodyOf(plays[0])?.file_path?.endsWith('.mp4') === true && Number.isInteger(bodyOf(plays[0])?.transition_id),
    JSON.stringify(plays.map(bodyOf)))
  await page.screenshot({ path: join(outputDir, 'web-playing.png'), caret: 'hide' })
  check('web: the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await testServerScenarios('smooth_motion', {
    scenarios: [
      {
        name: 'stream',
        serverArgs: ['--watch', folder, '--fixture-svp-addon', fixtureFile('stream', { svp_wire: { hls_source: join(folder, CLIP) } })],
        run: streamScenario,
      },
      {
        name: 'skipped',
        serverArgs: [
          '--watch', folder,
          '--fixture-svp-addon', fixtureFile('skipped', { svp_wire: { play_extra: { skipped: true, reason: SKIP_REASON } } }),
        ],
        run: skippedScenario,
      },
      {
        name: 'session',
        serverArgs: ['--watch', folder, '--publish-svp-graph', '--fixture-svp-addon', fixtureFile('session', { svp: true })],
        run: sessionScenario,
      },
      {
        name: 'web',
        serverArgs: [
          '--fake-yt-dlp', webFolder,
          '--fixture-svp-addon', fixtureFile('web', { svp_wire: { hls_source: join(folder, CLIP) } }),
        ],
        run: webScenario,
      },
    ],
  limitMs: 400_000,
  cleanup: () => rmSync(work, { recursive: true, force: true, maxRetries: 5 }),
})
