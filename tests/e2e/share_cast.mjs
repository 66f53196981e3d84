// Sharing in Chromium against the real HTTP server's copy of the page, with a watched folder holding one H.264 clip
// made here by ffmpeg, local network access on and the host's network address fixed at 192.168.1.20. The sharer
// (this machine) opens the clip in the lightbox and makes a link: the dialog shows its QR code, the link
// http://192.168.1.20:<port>/watch/<token> and its expiry. A recipient in a browser of its own plays a
// local-network peer (the test-peer header, no token): it opens the link's page, which plays the clip and follows
// the sharer's pause and jump; after "Stop sharing" it says the sharer stopped. None of the recipient's requests
// is refused with 401. Then the sharer casts the clip: the test sidecar, installed as the cast add-on and started
// on a free port, plays the receivers. The picker lists its two, picking the DLNA one starts the cast (the
// recipient, playing the receiver, fetches the media URL by range), the remote's Pause reaches the sidecar, and
// "Stop casting" ends the cast and releases the URL. Screenshots of the dialog with its QR code, the watch page
// following, the cast picker and the remote go to the output folder.
//   node share_cast.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchChromium } from './chromium.mjs'
import { waitFor } from './program.mjs'
import { testServerTest } from './testServer.mjs'

const HOST_ADDRESS = '192.168.1.20'
const RECIPIENT_ADDRESS = '192.168.1.50'
const CLIP = 'clip.mp4'
// Long enough that the sharer's copy never reaches its end while a busy machine runs the steps.
const CLIP_SECONDS = 240
const RECEIVER = 'dlna-uuid:abc'

// What the test sidecar received, in order (a line it is still writing is left for the next read).
function sidecarRequests(record) {
  if (!existsSync(record)) return []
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

// The clip, made before the server starts: the server imports the folder's files before it reports its port.
const work = mkdtempSync(join(tmpdir(), 'quillmarsh-e2e-share-'))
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

async function run(page, base, { check, outputDir, server }) {
  // Two browsers, the program and a clip playing in each on a machine busy with every other test: the sharer's
  // page gets the same 30 s the recipient's has.
  page.setDefaultTimeout(30_000)
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(`sharer: ${error.message}`))
  let recipient
  try {
    // ---- The sharer: the clip in the lightbox, playing.
    await page.goto(`${base}/videos`)
    const tile = page.locator(`[data-testid="gallery-tile"][data-filename="${CLIP}"]`)
    await tile.click()
    const lightbox = page.getByTestId('media-lightbox')
    await lightbox.waitFor()
    const sharerVideo = page.getByTestId('lightbox-video')
    await waitFor('the sharer\'s clip to play', () => sharerVideo.evaluate((video) => !video.paused && video.currentTime > 0.2))
    check('the sharer\'s clip plays in the lightbox', true)

    // ---- The link.
    await page.getByTestId('lightbox-share').click()
    const dialog = page.getByTestId('share-dialog')
    await dialog.waitFor()
    check('"1 day" is the chosen lifetime', await page.getByTestId('share-expiry-86400').isChecked())
    await page.getByTestId('share-create').click()
    const linkField = page.getByTestId('share-link')
    await linkField.waitFor()
    const link = await linkField.inputValue()
    const match = new RegExp(`^http://${HOST_ADDRESS.replaceAll('.', '\\.')}:(\\d+)/watch/([0-9a-f-]{36})$`).exec(link)
    check('the link names this computer\'s address, the port and the watch page', match !== null && `http://127.0.0.1:${match[1]}` === base, link)
    const token = match?.[2] ?? ''
    check('the token is a lower-case UUID v4', /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(token), token)
    const qr = page.getByTestId('share-qr').locator('svg')
    await qr.waitFor()
    const qrBox = await qr.boundingBox()
    check('the dialog shows a QR code of the link', qrBox !== null && qrBox.width >= 150 && qrBox.height >= 150, JSON.stringify(qrBox))
    const expiry = await page.getByTestId('share-expiry').textContent()
    check('the dialog says when the link expires', /^Expires .+/.test(expiry), expiry)
    check('with local network access on, no note says the link works only here',
      (await page.getByTestId('share-network-off').count()) === 0 && (await page.getByTestId('share-no-address').count()) === 0)
    await page.screenshot({ path: join(outputDir, 'share-dialog.png'), caret: 'hide' })
    // The dialog stays open over the playing clip until the sharer stops sharing (the dialog's component tests open it
    // again on a live link); the sharer's video is driven through its element meanwhile.

    // ---- The recipient: another device on the network, without a token.
    recipient = await launchChromium(process.argv[3], { width: 960, height: 720 })
    await recipient.context.setExtraHTTPHeaders({ 'X-Quillmarsh-Test-Peer': RECIPIENT_ADDRESS })
    const watch = recipient.page
    watch.setDefaultTimeout(30_000)
    watch.on('pageerror', (error) => pageErrors.push(`recipient: ${error.message}`))
    const refused = []
    const sentCredentials = []
    watch.on('request', (request) => {
      if (request.headers().authorization) sentCredentials.push(request.url())
    })
    watch.on('response', (response) => {
      if (response.status() === 401) refused.push(response.url())
    })
    await watch.goto(`${base}/watch/${token}`)
    const title = watch.getByTestId('watch-title')
    await title.waitFor()
    check('the watch page names the shared clip', (await title.textContent()) === CLIP, await title.textContent())
    check('the watch page stands alone, without the app\'s navigation', (await watch.getByTestId('main-nav').count()) === 0)
    const recipientVideo = watch.getByTestId('watch-video')
    check('the watch page plays the link\'s media', (await recipientVideo.getAttribute('src')) === `/api/share/${token}/hls/media`)
    check('"Follow the sharer" is on', await watch.getByTestId('watch-follow').isChecked())
    const playlist = await watch.getByTestId('watch-playlist').getAttribute('href')
    check('"Open in a media player" links the playlist', playlist === `/api/share/${token}/hls/playlist.m3u8`, playlist)
    await waitFor('the recipient\'s clip to play', () => recipientVideo.evaluate((video) => !video.paused && video.currentTime > 0.2))
    check('the recipient plays the clip while the sharer plays', true)

    // The sharer pauses: within a few seconds the recipient pauses too.
    await sharerVideo.evaluate((video) => video.pause())
    await waitFor('the recipient to pause with the sharer', () => recipientVideo.evaluate((video) => video.paused), 10_000)
    check('the recipient follows the sharer\'s pause', true)

    // The sharer jumps (paused) 5 s away: the recipient, now more than 2 s off, jumps there too.
    const before = await recipientVideo.evaluate((video) => video.currentTime)
    const target = before < CLIP_SECONDS - 10 ? before + 5 : before - 5
    await sharerVideo.evaluate((video, to) => {
      video.currentTime = to
    }, target)
    await waitFor(
      'the recipient to jump with the sharer',
      () => recipientVideo.evaluate((video, to) => video.paused && Math.abs(video.currentTime - to) < 0.5, target),
      10_000,
    )
    check('the recipient follows the sharer\'s jump', true)
    await watch.screenshot({ path: join(outputDir, 'watch-following.png'), caret: 'hide' })

    // ---- Stop sharing: the recipient's page says the sharer stopped.
    await page.getByTestId('share-stop').click()
    await page.getByText('Link revoked').waitFor()
    await page.getByTestId('share-create').waitFor()
    check('"Stop sharing" revokes the link and the dialog offers a new one', true)
    const gone = watch.getByTestId('watch-gone')
    await gone.waitFor({ timeout: 20_000 })
    check('the recipient\'s page says the sharer stopped sharing', (await gone.textContent()) === 'The sharer stopped sharing.', await gone.textContent())
    await watch.screenshot({ path: join(outputDir, 'watch-stopped.png'), caret: 'hide' })
    await page.getByTestId('share-close').click()
    await dialog.waitFor({ state: 'detached' })

    // ---- Casting, to the test sidecar's receivers.
    const record = server.CAST_RECORD
    check('the server says where the test sidecar records its requests', typeof record === 'string' && record !== '')
    const sent = (path) => sidecarRequests(record).filter((request) => request.path === path)
    await page.getByTestId('lightbox-cast').click()
    await page.getByTestId('cast-picker').waitFor()
    const chromecast = page.getByTestId('cast-device-chromecast-x')
    const dlna = page.getByTestId(`cast-device-${RECEIVER}`)
    await dlna.waitFor()
    check('the cast picker lists the sidecar\'s Chromecast', ((await chromecast.textContent()) ?? '').includes('Living Room'), await chromecast.textContent())
    check('the cast picker lists the sidecar\'s DLNA renderer', ((await dlna.textContent()) ?? '').includes('Bedroom TV'), await dlna.textContent())
    await page.screenshot({ path: join(outputDir, 'cast-picker.png'), caret: 'hide' })

    await dlna.click()
    const remote = page.getByTestId('cast-remote')
    await remote.waitFor()
    const remoteTitle = await page.getByTestId('cast-remote-title').textContent()
    check('the player becomes the remote of the receiver', remoteTitle === 'Playing on Bedroom TV', remoteTitle)
    const plays = sent('/play')
    check('one play reached the sidecar', plays.length === 1, String(plays.length))
    const played = plays.length > 0 ? bodyOf(plays[0]) : null
    check('the play names the picked receiver', played?.device_id === RECEIVER, JSON.stringify(played))
    const mediaMatch = new RegExp(
      `^http://${HOST_ADDRESS.replaceAll('.', '\\.')}:(\\d+)(/api/cast-media/[0-9a-f-]{36}/file/media\\.mp4)$`,
    ).exec(played?.media_url ?? '')
    check('the receiver is handed the clip itself under this computer\'s address',
      mediaMatch !== null && `http://127.0.0.1:${mediaMatch[1]}` === base, played?.media_url)
    check('the play is titled after the clip', /^Hollowmere #\d+ - clip$/.test(played?.title ?? ''), played?.title)
    const secret = plays[0]?.headers?.find(([name]) => name === 'x-quillmarsh-sidecar-token')?.[1]
    check('the play carries the sidecar secret', typeof secret === 'string' && secret.length > 0)
    // The recipient's browser plays the receiver: another device on the network, without a token.
    const mediaPath = mediaMatch?.[2] ?? '/api/cast-media/none/file/media.mp4'
    const fetched = await recipient.context.request.get(`${base}${mediaPath}`, { headers: { Range: 'bytes=0-1023' } })
    check('the receiver fetches the media URL by range without a token', fetched.status() === 206 && (await fetched.body()).length === 1024,
      String(fetched.status()))
    await page.screenshot({ path: join(outputDir, 'cast-remote.png'), caret: 'hide' })

    const toggle = page.getByTestId('cast-toggle')
    check('the remote offers Pause while the receiver plays', (await toggle.textContent()) === 'Pause', await toggle.textContent())
    await toggle.click()
    await waitFor('the remote\'s pause to reach the sidecar', async () =>
      sent('/control').some((request) => bodyOf(request)?.action === 'pause'))
    check('the remote\'s pause reaches the sidecar', true)

    await page.getByTestId('cast-stop').click()
    await waitFor('the stop to reach the sidecar', async () => sent('/stop').length > 0)
    await remote.waitFor({ state: 'detached' })
    await page.getByText('Casting ended').waitFor()
    check('"Stop casting" ends the cast and closes the remote', true)
    const released = await recipient.context.request.get(`${base}${mediaPath}`)
    check('after the stop the media URL is gone', released.status() === 404, String(released.status()))

    check('none of the recipient\'s requests was refused with 401', refused.length === 0, refused.join('; '))
    check('the recipient sent no credential', sentCredentials.length === 0, sentCredentials.join('; '))
    check('the pages raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
  } finally {
    await recipient?.close()
    rmSync(work, { recursive: true, force: true, maxRetries: 5 })
  }
}

await testServerTest('share_cast', {
  serverArgs: [
    '--settings', JSON.stringify({ network: { local_network_enabled: true } }),
    '--local-ip', HOST_ADDRESS,
    '--watch', folder,
    '--fixture-cast-addon',
  ],
  limitMs: 230_000,
  run,
})
