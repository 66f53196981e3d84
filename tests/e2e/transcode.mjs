// Videos the browser cannot play, in Chromium against the real program (its own display, a temporary data
// directory and a free port), with a watched folder of three clips made here by ffmpeg: an HEVC MKV (libx265 and
// AAC) and an MPEG-4 part 2 AVI play through the program's HLS transcode (the time advancing, the "Transcoded"
// badge and the bar of what is transcoded shown), the H.264 MP4 plays directly and asks for its loudness. The
// info panel shows what ffprobe reads of the HEVC clip, its bitrate and how it plays. Closing the lightbox leaves
// no stream folder in the data directory's cache/transcode and no ffmpeg of a stream. Screenshots of the
// preparing state, of playback with the info panel open and after closing go to the output folder. The AVI's info
// panel ends with what ffprobe reads of it.
//   with-display node transcode.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('transcode')

const CLIPS = ['hevc.mkv', 'mpeg4.avi', 'h264.mp4']

async function prepare(work) {
  const folder = join(work, 'videos')
  mkdirSync(folder, { recursive: true })
  const sources = ['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100']
  const make = (name, codecs) =>
    run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...sources, '-t', '6', ...codecs, join(folder, name)])
  await make('hevc.mkv', ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-c:a', 'aac'])
  await make('mpeg4.avi', ['-c:v', 'mpeg4', '-q:v', '5', '-c:a', 'pcm_s16le'])
  await make('h264.mp4', ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart'])
  return { folder, folders: [folder] }
}

async function scenario({ page, base, api, dataDir, folder }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const requests = []
  page.on('request', (request) => requests.push(`${request.method()} ${new URL(request.url()).pathname}`))
  const plays = () => requests.filter((request) => request === 'POST /api/settings/transcode/play').length
  const lightbox = page.getByTestId('media-lightbox')
  const streamsFolder = join(dataDir, 'cache', 'transcode')
  const streamFolders = () => (existsSync(streamsFolder) ? readdirSync(streamsFolder).filter((name) => name.startsWith('transcode_')) : [])
  // The ffmpeg processes writing into this program's stream folders.
  const streamProcesses = async () => {
    const { stdout } = await run('ps', ['-eo', 'pid=,args='])
    return stdout.split('\n').filter((line) => line.includes('ffmpeg') && line.includes(streamsFolder))
  }
  const hide = async (shown) =>
    page.evaluate((text) => {
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode())
        if (node.textContent.includes(text)) node.textContent = node.textContent.replaceAll(text, '/srv/videos')
    }, shown)
  const shot = async (name) => {
    await hide(folder)
    await page.screenshot({ path: join(outputDir, `${name}.png`), caret: 'hide' })
  }
  const openClip = async (name) => {
    await page.locator(`[data-testid="gallery-tile"][data-filename="${name}"]`).click()
    await lightbox.waitFor()
    await waitFor(`the lightbox on ${name}`, async () => (await page.getByTestId('lightbox-title').textContent()) === name)
  }
  const closeLightbox = async () => {
    await page.getByTestId('lightbox-close').click()
    await lightbox.waitFor({ state: 'detached' })
  }
  // The whole video's clock as the transcoded player shows it, in seconds.
  const clockSeconds = async () => {
    const [shown] = (await page.getByTestId('transcoded-clock').textContent()).split(' / ')
    const [minutes, seconds] = shown.split(':').map(Number)
    return minutes * 60 + seconds
  }
  const playsThroughHls = async (name) => {
    await page.getByTestId('transcoded-player').waitFor({ timeout: 60_000 })
    const video = page.locator('[data-testid="lightbox-video"][data-playback="hls"]')
    await waitFor(`${name} to play past 2 s`, () => video.evaluate((element) => element.currentTime > 2 && !element.paused), 30_000)
    check(`${name} plays through HLS with its time advancing`, true)
    check(`${name} shows the "Transcoded" badge`, (await page.getByTestId('transcoded-badge').textContent()) === 'Transcoded')
    const reached = Number(await page.getByTestId('transcoded-progress').getAttribute('data-transcoded-seconds'))
    const width = await page.getByTestId('transcoded-progress').evaluate((element) => element.getBoundingClientRect().width)
    check(`${name}'s transcoded bar shows the part made`, reached > 0 && reached <= 6.5 && width > 0, `${reached} s, ${width} px`)
    check(`${name}'s clock counts the whole video`, (await page.getByTestId('transcoded-clock').textContent()).endsWith(' / 0:06'))
  }
  const noStreamLeft = async (what) => {
    await waitFor(`no stream folder ${what}`, async () => streamFolders().length === 0, 15_000).catch(() => {})
    check(`no transcode_* folder is left ${what}`, streamFolders().length === 0, JSON.stringify(streamFolders()))
    await waitFor(`no stream ffmpeg ${what}`, async () => (await streamProcesses()).length === 0, 15_000).catch(() => {})
    const left = await streamProcesses()
    check(`no ffmpeg of a stream runs ${what}`, left.length === 0, left.join('\n'))
  }

  await page.goto(`${base}/`)
  await waitFor('the three clips', async () => (await page.getByTestId('gallery-tile').count()) === CLIPS.length)

  // 1. The HEVC MKV: Chromium gives only its sound, so the player moves to the transcode. The play is held back
  // a moment to photograph the preparing state.
  let release = () => {}
  const held = new Promise((resolve) => (release = resolve))
  await page.route('**/api/settings/transcode/play', async (route) => {
    await held
    await route.continue()
  })
  await openClip('hevc.mkv')
  const preparing = page.getByTestId('transcode-preparing-text')
  await preparing.waitFor({ timeout: 30_000 })
  await waitFor('the preparing seconds to count', async () => /^Preparing stream… [1-9]\d* s$/.test(await preparing.textContent()))
  check('the preparing state counts its seconds and offers Cancel', await page.getByTestId('transcode-cancel').isVisible())
  await shot('preparing')
  // From here on every play goes straight through.
  release()
  await playsThroughHls('hevc.mkv')
  check('one play was sent for the HEVC clip', plays() === 1, String(plays()))
  check('its stream folder exists while it plays', streamFolders().length === 1, JSON.stringify(streamFolders()))

  // 2. The info panel over the playing stream.
  await page.getByTestId('lightbox-info').click()
  const row = (key) => page.getByTestId(`info-video-${key}`).locator('dd')
  await row('codec').waitFor()
  await waitFor('the playback mode', async () => (await row('mode').count()) === 1)
  const facts = {
    codec: await row('codec').textContent(),
    resolution: await row('resolution').textContent(),
    frameRate: await row('frame-rate').textContent(),
    bitrate: await row('bitrate').textContent(),
    mode: await row('mode').textContent(),
  }
  check(
    'the info panel shows codec, size, frame rate, bitrate and mode',
    facts.codec === 'hevc' &&
      facts.resolution === '320 × 240' &&
      facts.frameRate === '30 fps' &&
      / [kM]b\/s$/.test(facts.bitrate) &&
      facts.mode === 'Transcoded (HLS, Auto)',
    JSON.stringify(facts),
  )
  await shot('playing-with-info')
  await page.getByTestId('lightbox-info').click()

  // 3. Closing ends the stream: no folder, no ffmpeg.
  await closeLightbox()
  await noStreamLeft('after closing the HEVC clip')
  await shot('closed')

  // 4. The AVI goes to the transcode at once; a seek back to the start stays in the stream, and another quality
  // starts a new stream where the video is.
  const before = plays()
  await openClip('mpeg4.avi')
  await playsThroughHls('mpeg4.avi')
  const avi = (await api('/images?per_page=10')).body.images.find((image) => image.original_filename === 'mpeg4.avi')
  check('the AVI was never tried directly', !requests.includes(`GET /api/images/${avi?.id}/file`), String(avi?.id))
  check('one play was sent for the AVI', plays() === before + 1, String(plays() - before))
  // Its info panel ends with what ffprobe reads, not with "Reading the video…".
  await page.getByTestId('lightbox-info').click()
  const aviInfo = page.locator('[data-testid="info-video-codec"] dd, [data-testid="info-video-error"]')
  await aviInfo.first().waitFor({ timeout: 60_000 }).catch(() => {})
  const aviCodec = (await aviInfo.count()) > 0 ? await aviInfo.first().textContent() : null
  check("the AVI's info panel shows its codec", aviCodec === 'mpeg4', String(aviCodec))
  await page.getByTestId('lightbox-info').click()
  await page.getByTestId('transcoded-quality').selectOption({ label: '480p' })
  await page.locator('[data-testid="transcoded-player"], [data-testid="transcode-failed"]').waitFor({ timeout: 60_000 })
  if ((await page.getByTestId('transcode-failed').count()) > 0)
    check('the 480p stream starts', false, await page.getByTestId('transcode-failed-reason').textContent())
  await waitFor('the 480p stream to play', async () => plays() === before + 2 && (await clockSeconds()) >= 2, 30_000).catch(() => {})
  check('a quality change starts a new stream where the video was', plays() === before + 2 && (await clockSeconds()) >= 2, `${plays() - before} plays, ${await clockSeconds().catch(() => '?')} s`)
  await closeLightbox()
  await noStreamLeft('after closing the AVI')

  // 5. The H.264 MP4 plays directly, turned down by the program's loudness measure.
  const playsBefore = plays()
  await openClip('h264.mp4')
  const direct = page.locator('[data-testid="lightbox-video"][data-playback="direct"]')
  await direct.waitFor()
  await waitFor('the MP4 to play past 1 s', () => direct.evaluate((element) => element.currentTime > 1 && element.videoWidth === 320), 30_000)
  check('the H.264 MP4 plays directly', true)
  check('no transcode was asked for the MP4', plays() === playsBefore, String(plays() - playsBefore))
  check('the MP4 asked for its loudness', requests.includes('POST /api/settings/audio-gain'))
  check('nothing is transcoded for it', (await page.getByTestId('transcoded-badge').count()) === 0 && streamFolders().length === 0)
  await closeLightbox()

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario, imports: CLIPS.length, importMs: 120_000 })
