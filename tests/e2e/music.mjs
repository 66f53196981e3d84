// The music library in Chromium against the real program (its own display, a temporary data directory and a free
// port), with a watched folder made here by ffmpeg: the album "Harbour Lights" (three mp3 tracks over two discs,
// with an embedded cover) and "Night Roads" (two ogg tracks with a cover.png beside them). /music lists the tracks,
// search and the genre picker narrow them; the albums grid shows both covers and an album opens with its tracks in
// disc and track order. Play starts the player bar, its time advances over the file route's 206 answers, a seek to
// the middle plays on from there, next and previous move through the album and the heart sets the favourite on the
// server. The music goes on in /settings, where Space pauses and plays it; in the search field Space types. The
// end of a listing goes on with a related track; a tagged file copied into the folder shows in the list within
// 5 s; a collection is made, filled with an album and played. Screenshots of the tracks, albums, album,
// collections, collection, player and queue go to the output folder.
//   with-display node music.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { copyFileSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { holds, waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('music', 290_000)

const SECONDS = 24
// title, file, disc, track
const HARBOUR = [
  ['Low Tide', '1-01 Low Tide.mp3', 1, 1],
  ['Salt Wind', '1-02 Salt Wind.mp3', 1, 2],
  ['Lighthouse', '2-01 Lighthouse.mp3', 2, 1],
]
const NIGHT = [
  ['Asphalt', '01 Asphalt.ogg', 1, 1],
  ['Neon Exit', '02 Neon Exit.ogg', 1, 2],
]
const TRACKS = HARBOUR.length + NIGHT.length

const ffmpeg = (...args) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])

async function tagged(path, frequency, tags, cover) {
  const input = ['-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${SECONDS}`]
  const picture = cover ? ['-i', cover, '-map', '0:a', '-map', '1:v', '-c:v', 'copy', '-disposition:v', 'attached_pic'] : []
  const metadata = Object.entries(tags).flatMap(([key, value]) => ['-metadata', `${key}=${value}`])
  await ffmpeg(...input, ...picture, ...metadata, path)
}

async function prepare(work) {
  const folder = join(work, 'music')
  const harbour = join(folder, 'Harbour Lights')
  const night = join(folder, 'Night Roads')
  const spare = join(work, 'spare')
  for (const path of [harbour, night, spare]) mkdirSync(path, { recursive: true })
  const cover = join(work, 'harbour.png')
  await ffmpeg('-f', 'lavfi', '-i', 'gradients=size=300x300:seed=7', '-frames:v', '1', cover)
  await ffmpeg('-f', 'lavfi', '-i', 'color=c=0x8a3b5c:size=300x300', '-frames:v', '1', join(night, 'cover.png'))
  const jobs = [
    ...HARBOUR.map(([title, file, disc, track], n) =>
      tagged(join(harbour, file), 330 + n * 40, {
        title,
        artist: 'Mira Vale',
        album: 'Harbour Lights',
        genre: 'Ambient',
        date: '2019',
        disc: String(disc),
        track: String(track),
      }, cover),
    ),
    ...NIGHT.map(([title, file, disc, track], n) =>
      tagged(join(night, file), 520 + n * 40, {
        title,
        artist: 'Otto Brand',
        album: 'Night Roads',
        genre: 'Rock',
        date: '2003',
        disc: String(disc),
        track: String(track),
      }),
    ),
    tagged(join(spare, 'Late Train.mp3'), 700, {
      title: 'Late Train',
      artist: 'Otto Brand',
      album: 'Night Roads',
      genre: 'Rock',
      date: '2003',
      track: '3',
    }),
  ]
  await Promise.all(jobs)
  return { folder, night, spare, folders: [folder] }
}

async function scenario({ page, base, api, night, spare, folder }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  // The file route's answers to the player, by status.
  const fileAnswers = []
  const relatedAsked = []
  page.on('request', (request) => {
    const url = new URL(request.url())
    if (/\/api\/music\/tracks\/\d+\/related$/.test(url.pathname)) relatedAsked.push(url)
  })
  page.on('response', (response) => {
    if (/\/api\/music\/tracks\/\d+\/file/.test(response.url())) fileAnswers.push(response.status())
  })
  const hide = async (shown) =>
    page.evaluate((text) => {
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode())
        if (node.textContent.includes(text)) node.textContent = node.textContent.replaceAll(text, '/srv/music')
    }, shown)
  const shot = async (name) => {
    await hide(folder)
    await page.screenshot({ path: join(outputDir, `${name}.png`), caret: 'hide' })
  }
  const audio = page.getByTestId('music-audio')
  const media = () => audio.evaluate((element) => ({ time: element.currentTime, paused: element.paused, duration: element.duration }))
  const nowPlaying = () => page.getByTestId('player-title').textContent()
  // Checks that `title` is in the player and playing, its time advancing.
  const plays = async (name, title) => {
    const shown = await holds(async () => (await nowPlaying()) === title, 15_000)
    const start = (await media()).time
    const advancing =
      shown &&
      (await holds(async () => {
        const now = await media()
        return !now.paused && now.time > start + 0.5
      }))
    check(name, shown && advancing, `"${await nowPlaying().catch(() => null)}" in the player, ${JSON.stringify(await media())}`)
  }
  const rowTitles = () => page.getByTestId('track-title').allTextContents()
  const listed = async (what, titles) => {
    const expected = [...titles].sort().join(', ')
    const ok = await holds(async () => [...(await rowTitles())].sort().join(', ') === expected)
    check(what, ok, (await rowTitles()).join(', '))
  }

  await waitFor('the five tracks in the index', async () => (await api('/music/tracks')).body?.total === TRACKS, 60_000)

  // 1. The tracks, then search and a genre narrowing them.
  await page.goto(`${base}/music`)
  await listed('/music lists the five tracks', [...HARBOUR, ...NIGHT].map(([title]) => title))
  const order = await rowTitles()
  check(
    'the tracks come by artist, album, disc and track',
    order.join(', ') === [...HARBOUR, ...NIGHT].map(([title]) => title).join(', '),
    order.join(', '),
  )
  await shot('tracks')
  await page.getByTestId('music-filter-q').fill('neon')
  await listed('search narrows the list', ['Neon Exit'])
  await page.getByTestId('music-filter-q').fill('')
  await listed('clearing the search lists all again', [...HARBOUR, ...NIGHT].map(([title]) => title))
  await page.getByTestId('music-filter-genre').selectOption('Rock')
  await listed('the genre picker narrows the list', NIGHT.map(([title]) => title))
  await page.getByTestId('music-filter-genre').selectOption('')
  await listed('no genre lists all again', [...HARBOUR, ...NIGHT].map(([title]) => title))

  // 2. The albums grid with both covers, and an album in disc and track order.
  await page.getByTestId('music-tab-albums').click()
  await waitFor('two album tiles', async () => (await page.getByTestId('album-tile').count()) === 2)
  const coversShown = await holds(() =>
    page.getByTestId('album-tile').evaluateAll((tiles) =>
      tiles.every((tile) => {
        const image = tile.querySelector('img')
        return image !== null && image.complete && image.naturalWidth > 0
      }),
    ),
  )
  check('the albums grid shows both covers', coversShown)
  await shot('albums')
  await page.getByTestId('album-tile').filter({ hasText: 'Harbour Lights' }).click()
  await page.getByTestId('album-view').waitFor()
  await waitFor('the album\'s tracks', async () => (await rowTitles()).length === HARBOUR.length)
  check('the album lists its tracks in disc and track order', (await rowTitles()).join(', ') === HARBOUR.map(([title]) => title).join(', '), (await rowTitles()).join(', '))
  check('the album shows its disc headings', (await page.getByTestId('disc-heading').count()) === 2)
  await shot('album')

  // 3. Play: the bar, the time advancing over 206 answers, a seek to the middle, next, previous, the heart.
  await page.getByTestId('album-play').click()
  await page.getByTestId('player-bar').waitFor()
  await plays('Play album starts the player bar with its time advancing', 'Low Tide')
  check('the file route answers the player with 206', fileAnswers.includes(206), JSON.stringify(fileAnswers))
  const duration = (await media()).duration
  await page.getByTestId('player-seek').fill(String(duration / 2))
  const fromMiddle = await holds(async () => {
    const now = await media()
    return !now.paused && now.time > duration / 2 + 0.5 && now.time < duration
  })
  check('a seek to the middle plays on from there', fromMiddle, JSON.stringify(await media()))
  check('the shown time follows the seek', await holds(async () => (await page.getByTestId('player-time').textContent()) >= '0:12'))
  await shot('player')
  await page.getByTestId('player-next').click()
  await plays('Next plays the second track', 'Salt Wind')
  await page.getByTestId('player-previous').click()
  await plays('Previous within 3 s goes back to the first track', 'Low Tide')
  await page.getByTestId('player-favorite').click()
  const lowTide = (await api('/music/tracks?q=Low%20Tide')).body.tracks[0]
  const favourite = await holds(async () => (await api('/music/tracks?favorites_only=true')).body.tracks.some((track) => track.id === lowTide.id))
  check('the heart sets is_favorite on the server', favourite)
  await page.getByTestId('player-queue-toggle').click()
  await page.getByTestId('player-queue').waitFor()
  check('the queue panel lists the two tracks after', (await page.getByTestId('queue-row').count()) === 2)
  await shot('queue')
  await page.getByTestId('player-queue-toggle').click()

  // 4. The music goes on in /settings.
  await page.getByTestId('main-nav').getByText('Settings').click()
  await page.waitForURL('**/settings**')
  await plays('the music goes on in /settings', 'Low Tide')
  await page.keyboard.press('Space')
  check('Space pauses', await holds(async () => (await media()).paused))
  await page.keyboard.press('Space')
  await plays('Space plays again', 'Low Tide')
  await page.getByTestId('main-nav').getByText('Music').click()
  await page.getByTestId('music-view').waitFor()
  await page.getByTestId('music-filter-q').pressSequentially('a b')
  check('Space in the search field types', (await page.getByTestId('music-filter-q').inputValue()) === 'a b' && !(await media()).paused)
  await page.getByTestId('music-filter-q').fill('')

  // 5. At the end of the queue the player goes on with related tracks (the other tracks of the artist).
  await page.getByTestId('music-tab-tracks').click()
  await listed('the tracks tab lists the five tracks', [...HARBOUR, ...NIGHT].map(([title]) => title))
  await page.getByTestId('music-filter-genre').selectOption('Rock')
  await listed('the Rock tracks', NIGHT.map(([title]) => title))
  await page.getByTestId('track-play').nth(1).click()
  await plays('a click on a row plays it', 'Neon Exit')
  await page.getByTestId('player-next').click()
  await plays('past the end of the listing the player goes on with a related track', 'Asphalt')
  const neonExit = (await api('/music/tracks?q=Neon')).body.tracks[0]
  const excluded = relatedAsked.at(-1)?.searchParams.get('exclude_ids')?.split(',').map(Number) ?? []
  check(
    'the related request named its seed and left out the tracks played',
    relatedAsked.at(-1)?.pathname === `/api/music/tracks/${neonExit.id}/related` &&
      excluded.includes(neonExit.id) &&
      excluded.includes(lowTide.id),
    relatedAsked.map(String).join(' '),
  )
  await page.getByTestId('music-filter-genre').selectOption('')

  // 6. A tagged file copied into the folder shows in the list without a reload.
  await listed('all five before the copy', [...HARBOUR, ...NIGHT].map(([title]) => title))
  const copiedAt = Date.now()
  copyFileSync(join(spare, 'Late Train.mp3'), join(night, 'Late Train.mp3'))
  const arrived = await holds(async () => (await rowTitles()).includes('Late Train'), 5_000)
  check('a copied tagged file shows in the list within 5 s', arrived, `${Date.now() - copiedAt} ms`)

  // 7. A collection made, filled with an album and played.
  await page.getByTestId('music-tab-albums').click()
  await page.getByTestId('album-tile').filter({ hasText: 'Night Roads' }).click()
  await page.getByTestId('album-view').waitFor()
  await page.getByTestId('album-add-to-collection').click()
  await page.getByTestId('music-picker-new').click()
  await page.getByTestId('collection-name').fill('Road Trip')
  await page.getByTestId('collection-dialog-submit').click()
  await waitFor('the collection on the server', async () =>
    (await api('/music/collections')).body?.collections?.some((collection) => collection.name === 'Road Trip' && collection.item_count === 1),
  )
  check('a collection is made and filled with the album', true)
  await page.getByTestId('music-tab-collections').click()
  await page.getByTestId('music-collection-card').first().waitFor()
  await shot('collections')
  await page.getByTestId('music-collection-open').first().click()
  await page.getByTestId('music-collection-view').waitFor()
  await waitFor('the album in the collection', async () => (await page.getByTestId('music-collection-album').count()) === 1)
  await shot('collection')
  await page.getByTestId('music-collection-play').click()
  await plays('Play plays the collection from its album\'s first track', 'Asphalt')

  check('the file route never failed the player', fileAnswers.every((status) => status === 200 || status === 206), JSON.stringify(fileAnswers))
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario })
