// Sharing in Chromium against the real HTTP server's copy of the page, with a watched folder holding one H.264 clip
// made here by ffmpeg, local network access on and the host's network address fixed at 192.168.1.20. The sharer
// (this machine) opens the clip in the lightbox and makes a link: the dialog shows its QR code, the link
// http://192.168.1.20:<port>/watch/<token> and its expiry. A recipient in a browser of its own plays a
// local-network peer (the test-peer header, no token): it opens the link's page, which plays the clip and follows
// the sharer's pause and jump; after "Stop sharing" it says the sharer stopped. None of the recipient's requests
// is refused with 401. Screenshots of the dialog with its QR code and of the watch page following go to the output
// folder.
//   node share_cast.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchChromium } from './chromium.mjs'
import { waitFor } from './program.mjs'
import { testServerTest } from './testServer.mjs'

const HOST_ADDRESS = '192.168.1.20'
const RECIPIENT_ADDRESS = '192.168.1.50'
const CLIP = 'clip.mp4'
const CLIP_SECONDS = 60

// The clip, made before the server starts: the server imports the folder's files before it reports its port.
const work = mkdtempSync(join(tmpdir(), 'quillmarsh-e2e-share-'))
const folder = join(work, 'videos')
mkdirSync(folder, { recursive: true })
execFileSync('ffmpeg', [
  '-hide_banner', '-loglevel', 'error', '-y',
  '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30',
  '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
  '-t', String(CLIP_SECONDS),
  '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart',
  join(folder, CLIP),
])

async function run(page, base, { check, outputDir }) {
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
    await page.getByTestId('share-close').click()
    await dialog.waitFor({ state: 'detached' })

    // ---- The recipient: another device on the network, without a token.
    recipient = await launchChromium(process.argv[3], { width: 960, height: 720 })
    await recipient.context.setExtraHTTPHeaders({ 'X-Quillmarsh-Test-Peer': RECIPIENT_ADDRESS })
    const watch = recipient.page
    watch.setDefaultTimeout(15_000)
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
    await page.getByTestId('lightbox-share').click()
    await dialog.waitFor()
    await page.getByTestId('share-stop').click()
    await page.getByText('Link revoked').waitFor()
    await page.getByTestId('share-create').waitFor()
    check('"Stop sharing" revokes the link and the dialog offers a new one', true)
    const gone = watch.getByTestId('watch-gone')
    await gone.waitFor({ timeout: 20_000 })
    check('the recipient\'s page says the sharer stopped sharing', (await gone.textContent()) === 'The sharer stopped sharing.', await gone.textContent())
    await watch.screenshot({ path: join(outputDir, 'watch-stopped.png'), caret: 'hide' })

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
  ],
  limitMs: 170_000,
  run,
})
