// Tagging and age detection in Chromium against the real program, with the fixture Auto Tagger and Age Detector
// add-ons of the C++ tests (their sidecar is tests/support/fixture_sidecar, answering /predict and /detect from
// the table in each add-on's fixture.json) started on their fixed ports 18001 and 18002:
// - Settings › Tasks: "Tag untagged images" says how many it queued, the tag rows go Running then Done, and the
//   lightbox's chips show the tagger's tags;
// - Settings › Directories: a folder added while the page is open shows "Making thumbnails …" on its row, and
//   the page is then told of the hashing pass, which the row shows as "Hashing …" while it lasts;
// - "Detect ages" asks first, and the gallery's Faces filter then shows only the picture the detector found faces
//   in, whose info panel says so.
// Screenshots of Tasks, Directories and the filtered gallery go to the output folder.
//   with-display node enrichment.mjs <quillmarsh> <frontend dir> <output dir> <quillmarsh_make_fixture_addons>
import { execFile } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { listening, waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('enrichment', 330_000)
const makeFixtureAddons = process.argv[5]
if (!makeFixtureAddons) {
  console.error('usage: with-display node enrichment.mjs <quillmarsh> <frontend dir> <output dir> <quillmarsh_make_fixture_addons>')
  process.exit(2)
}

const PICTURES = 4
// Few enough that every event of its import fits what the program holds for a page that reads late.
const BURST = 80
const TAGGER = { id: 'auto-tagger', port: 18001 }
const DETECTOR = { id: 'age-detector', port: 18002 }

// The tagger takes its time, so a running row can be seen; the detector finds two faces in the first picture only.
const TAGGER_ANSWERS = [
  {
    path: '/predict',
    delay_ms: 1500,
    json: {
      rating: 'general',
      tags: [
        { name: 'Blue Sky', confidence: 0.8 },
        { name: 'cloud', confidence: 0.6, category: 'general' },
      ],
    },
  },
]
const DETECTOR_ANSWERS = [
  {
    path: '/detect',
    body_contains: 'pics-0.png',
    json: { detected_ages: '25,31', faces: [{}, {}], max_age: 31, min_age: 25, num_faces: 2 },
  },
  { path: '/detect', json: { detected_ages: '', faces: [], max_age: null, min_age: null, num_faces: 0 } },
]

function setAnswers(dataDir, id, answers) {
  const file = join(dataDir, 'addons', id, 'fixture.json')
  const behaviour = JSON.parse(readFileSync(file, 'utf8'))
  writeFileSync(file, JSON.stringify({ ...behaviour, answers }))
}

async function prepare(work) {
  for (const { port } of [TAGGER, DETECTOR])
    if (await listening(port)) throw new Error(`port ${port} is taken before the test starts`)
  const pictures = join(work, 'library', 'pics')
  mkdirSync(pictures, { recursive: true })
  for (let i = 0; i < PICTURES; i++)
    await run('vips', ['gaussnoise', join(pictures, `pics-${i}.png`), '48', '32', '--mean', String(40 + i * 40), '--sigma', '30'])
  // Added only once the directories page is open, so that its import is seen.
  const burst = join(work, 'library', 'burst')
  mkdirSync(burst, { recursive: true })
  await run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=size=160x120:rate=25`, '-frames:v', String(BURST), join(burst, 'burst-%03d.png')])
  const dataDir = join(work, 'data')
  await run(makeFixtureAddons, [dataDir, TAGGER.id, DETECTOR.id])
  setAnswers(dataDir, TAGGER.id, TAGGER_ANSWERS)
  setAnswers(dataDir, DETECTOR.id, DETECTOR_ANSWERS)
  return { folders: [pictures], burst }
}

// Records the texts of the elements `selector` finds (with their key attribute) at every change of the page, so
// a state that lasts one frame is still seen; `seen()` answers them in order of first sight.
async function recordTexts(page, selector, key) {
  await page.evaluate(
    ({ selector, key }) => {
      window.__seen = []
      const known = new Set()
      const look = () => {
        for (const element of document.querySelectorAll(selector)) {
          const entry = `${element.closest(`[${key}]`)?.getAttribute(key) ?? ''}|${element.textContent.trim()}`
          if (!known.has(entry)) {
            known.add(entry)
            window.__seen.push(entry)
          }
        }
      }
      window.__recorder?.disconnect()
      window.__recorder = new MutationObserver(look)
      window.__recorder.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true })
      look()
    },
    { selector, key },
  )
  return () => page.evaluate(() => window.__seen)
}

async function scenario({ page, base, api, dataDir, burst }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const queueIdle = async () => {
    const counts = (await api('/library/queue')).body?.by_status ?? {}
    return !counts.pending && !counts.processing
  }

  // 0. Both add-ons started, as Settings › Add-ons would.
  for (const { id } of [TAGGER, DETECTOR]) {
    const started = await api(`/addons/${id}/start`, { method: 'POST' })
    check(`${id} starts`, started.status === 200, JSON.stringify(started))
    await waitFor(`${id} to run`, async () => (await api(`/addons/${id}`)).body?.status === 'running', 60_000)
  }

  // 1. Tag untagged images: the toast, the rows Running then Done, and the new tags as chips.
  await page.goto(`${base}/settings/tasks`)
  const tagButton = page.getByTestId('queue-tag-untagged')
  await waitFor('the tag button to be offered', () => tagButton.isEnabled())
  const statuses = await recordTexts(page, '[data-task-type="tag"] [data-testid="task-status"]', 'data-task-id')
  await tagButton.click()
  await page.getByText(`Queued ${PICTURES} images for tagging`).waitFor()
  check('the toast says how many pictures were queued', true)
  await waitFor(
    'every tag row to read Done',
    async () => {
      const rows = page.locator('[data-task-type="tag"]')
      const texts = await rows.getByTestId('task-status').allTextContents()
      return texts.length === PICTURES && texts.every((text) => text === 'Done')
    },
    60_000,
  )
  const seen = await statuses()
  check('a tag row was seen running before it was done', seen.some((entry) => entry.endsWith('|Running')), JSON.stringify(seen))
  await waitFor('the counters to settle', async () => (await page.getByTestId('queue-count-processing').textContent())?.startsWith('0'))
  await page.screenshot({ path: join(outputDir, 'tasks.png') })

  await page.goto(`${base}/`)
  await page.locator('[data-testid="gallery-tile"][data-filename="pics-1.png"]').click()
  const lightbox = page.getByTestId('media-lightbox')
  const chips = lightbox.getByTestId('tag-chip')
  await waitFor('the tagger\'s tags as chips', async () => (await chips.count()) === 2)
  // The names alone: each chip also shows the tagger's confidence.
  const chipNames = (await lightbox.getByTestId('tag-chip-name').allTextContents()).sort()
  check('the chips are the tagger\'s tags', JSON.stringify(chipNames) === JSON.stringify(['blue_sky', 'cloud']), JSON.stringify(chipNames))
  await page.keyboard.press('Escape')
  await lightbox.waitFor({ state: 'detached' })

  // 2. A folder's import by phase on its row. The hashing pass of 80 small pictures may end within one delivery of
  // events, and then the row rightly never draws it: what the page was told is recorded beside what it drew.
  await page.addInitScript(() => {
    window.__phases = []
    const Original = window.EventSource
    window.EventSource = class extends Original {
      constructor(...args) {
        super(...args)
        this.addEventListener('message', (message) => {
          try {
            const { type, data } = JSON.parse(message.data)
            if (type === 'task_progress' && data?.phase && window.__phases.at(-1) !== data.phase) window.__phases.push(data.phase)
          } catch {
            // Not this recorder's to judge.
          }
        })
      }
    }
  })
  await page.goto(`${base}/settings/directories`)
  await page.getByTestId('directory-row').first().waitFor()
  const progress = await recordTexts(page, '[data-testid="directory-row"] *', 'data-testid')
  const added = await api('/directories', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: burst }),
  })
  check('the burst folder is added', added.status === 200, JSON.stringify(added))
  let shot = false
  let lastTexts = []
  const phases = await waitFor(
    'the row to show making thumbnails and then hashing',
    async () => {
      const texts = await progress()
      lastTexts = texts
      const thumbnails = texts.findIndex((entry) => /\|Making thumbnails \d+ \/ \d+$/.test(entry))
      if (thumbnails >= 0 && !shot) {
        shot = true
        await page.screenshot({ path: join(outputDir, 'directories.png') })
      }
      const hashing = texts.findIndex((entry) => /\|Hashing \d+ \/ \d+$/.test(entry))
      if (thumbnails >= 0 && hashing > thumbnails) return texts
      // Drawn in words while it lasted, or over before the row was drawn again: told after the thumbnails either way.
      const told = await page.evaluate(() => window.__phases)
      const toldThumbnails = told.indexOf('thumbnails')
      return thumbnails >= 0 && hashing < 0 && toldThumbnails >= 0 && told.indexOf('hashing', toldThumbnails) > toldThumbnails ? texts : null
    },
    90_000,
  ).catch(() => null)
  check(
    'the import shows its phases in words, thumbnails first',
    phases !== null,
    JSON.stringify(lastTexts.filter((entry) => entry.startsWith('directory-progress'))),
  )
  await waitFor('the burst folder\'s import to end', queueIdle, 90_000)

  // 3. Detect ages, after its question; then the Faces filter and the info panel.
  await page.goto(`${base}/settings/tasks`)
  const detectButton = page.getByTestId('queue-detect-ages')
  await waitFor('the detect button to be offered', () => detectButton.isEnabled())
  await detectButton.click()
  const dialog = page.getByTestId('detect-ages-dialog')
  await dialog.getByText('Queue age detection for every image, also those already checked?').waitFor()
  await dialog.getByRole('button', { name: 'Queue age detection' }).click()
  await page.getByText(`Queued ${PICTURES + BURST} images for age detection`).waitFor()
  check('detect ages asks first and says how many it queued', true)
  await waitFor('every age task to end', queueIdle, 120_000)

  await page.goto(`${base}/`)
  await page.getByTestId('filter-faces').selectOption('with')
  await waitFor('the address to carry the faces filter', async () => new URL(page.url()).searchParams.get('has_faces') === 'true')
  const tiles = page.getByTestId('gallery-tile')
  await waitFor('only the picture with faces', async () => {
    const names = await tiles.evaluateAll((elements) => elements.map((element) => element.getAttribute('data-filename')))
    return names.length === 1 && names[0] === 'pics-0.png'
  })
  check('the Faces filter shows only the picture with faces', true)
  await page.screenshot({ path: join(outputDir, 'gallery-with-faces.png') })
  await tiles.first().click()
  await page.getByTestId('lightbox-info').click()
  const faces = page.getByTestId('info-faces')
  await waitFor('the info panel\'s faces', async () => (await faces.textContent())?.includes('2 faces, ages 25 to 31'))
  check('the info panel says what was found', true)
  await page.screenshot({ path: join(outputDir, 'lightbox-faces.png') })

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario, imports: PICTURES })
