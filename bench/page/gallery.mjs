// The gallery page in Chromium on a large library: how long the first page takes to show, how many tiles
// the DOM holds after a jump to the 5,000th item, and how long frames take while the grid scrolls.
//   node gallery.mjs <quillmarsh_bench_serve_library> <library root> <frontend dir>
import { spawn } from 'node:child_process'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { launchChromium } from '../../tests/e2e/chromium.mjs'

const [serverProgram, libraryRoot, frontendDir] = process.argv.slice(2)
if (!serverProgram || !libraryRoot || !frontendDir) {
  console.error('usage: node gallery.mjs <quillmarsh_bench_serve_library> <library root> <frontend dir>')
  process.exit(2)
}
const RUNS = Number(process.env.BENCH_RUNS ?? 5)
const TARGET_TILE = 5_000
// The items the list must hold, counted in the library's databases by bench/page-gallery.
const EXPECTED_ITEMS = Number(process.env.BENCH_EXPECT_ITEMS)
if (!Number.isInteger(EXPECTED_ITEMS) || EXPECTED_ITEMS <= TARGET_TILE) {
  console.error('BENCH_EXPECT_ITEMS must say how many items the library lists (more than the tile jumped to)')
  process.exit(2)
}
const SCROLL_FRAMES = 240
const SCROLL_STEP_PX = 120
const COVERAGE_FRAMES = 60
// The goal: while the grid scrolls, 95 frames in 100 take no longer than one frame of a 60 Hz screen.
const FRAME_GOAL_MS = 1000 / 60
// Frame timestamps stray from exact multiples of the frame by a little (an idle page's p95 reads 16.8 ms).
const FRAME_SLACK_MS = 0.5

// What the bench meant to measure did not happen: no figure is printed for it.
class NotMeasured extends Error {}
function expect(condition, what) {
  if (!condition) throw new NotMeasured(what)
}

function startServer() {
  const child = spawn(serverProgram, [libraryRoot, join(resolve(frontendDir), 'dist')], { stdio: ['pipe', 'pipe', 'inherit'] })
  const port = new Promise((resolvePort, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^QUILLMARSH_BENCH_PORT=(\d+)$/.exec(line)
      if (match) resolvePort(Number(match[1]))
    })
    child.on('exit', (code) => reject(new Error(`the library server ended early (status ${code})`)))
  })
  return { child, port }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))]
const ms = (value) => `${value.toFixed(0)} ms`

// Time from the start of navigation until the first tiles of the list are in the DOM.
async function firstPage(page, base) {
  await page.goto(`${base}/`, { waitUntil: 'commit' })
  await page.waitForSelector('[data-testid="gallery-tile"]', { timeout: 30_000 })
  return page.evaluate(() => {
    const list = performance.getEntriesByType('resource').find((entry) => entry.name.includes('/api/images?'))
    return { shown: performance.now(), list: list ? list.responseEnd - list.startTime : NaN }
  })
}

async function main() {
  const server = startServer()
  const browser = await launchChromium(frontendDir)
  try {
    const base = `http://127.0.0.1:${await server.port}`
    const { page } = browser
    const total = await (await fetch(`${base}/api/images?per_page=1`)).json()
    expect(
      total.total === EXPECTED_ITEMS,
      `the library lists ${total.total} items, not ${EXPECTED_ITEMS} counted in its databases`,
    )
    console.log(`library: ${total.total.toLocaleString('en-US')} items; window 1280 x 800; ${RUNS} runs\n`)

    await firstPage(page, base)
    const runs = []
    for (let run = 0; run < RUNS; run++) runs.push(await firstPage(page, base))
    const perPage = await page.evaluate(() => {
      const list = performance.getEntriesByType('resource').find((entry) => entry.name.includes('/api/images?'))
      return new URL(list.name).searchParams.get('per_page')
    })
    const shownCount = await page.textContent('[data-testid="gallery-count"]')
    expect(
      shownCount?.replace(/\D/g, '') === String(EXPECTED_ITEMS),
      `the page counts "${shownCount}", not ${EXPECTED_ITEMS.toLocaleString('en-US')} items`,
    )
    console.log(`first page shown            ${ms(median(runs.map((r) => r.shown)))} median, ${ms(Math.max(...runs.map((r) => r.shown)))} worst (navigation to tiles in the DOM)`)
    console.log(`  of which the list request ${ms(median(runs.map((r) => r.list)))} median (per_page ${perPage})`)

    const jump = await page.evaluate(async (target) => {
      const grid = document.querySelector('[data-testid="virtual-grid"]')
      const cell = document.querySelector('.virtual-grid-cell')
      const columns = Math.round(grid.clientWidth / cell.getBoundingClientRect().width)
      const rowHeight = parseFloat(getComputedStyle(cell).height) + 6
      const start = performance.now()
      grid.scrollTop = Math.floor(target / columns) * rowHeight
      for (;;) {
        await new Promise((resolve) => requestAnimationFrame(resolve))
        const tile = document.querySelector(`[data-index="${target}"] [data-testid="gallery-tile"]`)
        if (tile) break
        if (performance.now() - start > 30_000) throw new Error('the 5,000th tile did not appear')
      }
      return {
        elapsed: performance.now() - start,
        tiles: document.querySelectorAll('.virtual-grid-cell').length,
        elements: document.getElementsByTagName('*').length,
      }
    }, TARGET_TILE)
    expect(jump.tiles > 0, 'no tile in the DOM after the jump')
    console.log(`jump to tile ${TARGET_TILE.toLocaleString('en-US')}            ${ms(jump.elapsed)} until it shows; ${jump.tiles} tiles in the DOM (${jump.elements} elements in all)`)

    // Frame times are the steps between the frames' own timestamps (the start of each frame the page drew), so a
    // frame that missed its turn counts whole and the timer's jitter does not.
    // The frames the page draws with nothing to do: the screen's own pace, beside which the scroll's are read.
    const idle = await page.evaluate(async (count) => {
      const durations = []
      let last = await new Promise((resolve) => requestAnimationFrame(resolve))
      for (let frame = 0; frame < count; frame++) {
        const now = await new Promise((resolve) => requestAnimationFrame(resolve))
        durations.push(now - last)
        last = now
      }
      return durations
    }, SCROLL_FRAMES)

    const frames = await page.evaluate(
      async ({ count, step }) => {
        const grid = document.querySelector('[data-testid="virtual-grid"]')
        const from = grid.scrollTop
        const durations = []
        let last = await new Promise((resolve) => requestAnimationFrame(resolve))
        for (let frame = 0; frame < count; frame++) {
          grid.scrollTop += step
          const now = await new Promise((resolve) => requestAnimationFrame(resolve))
          durations.push(now - last)
          last = now
        }
        return { durations, travelled: grid.scrollTop - from, tiles: document.querySelectorAll('[data-testid="gallery-tile"]').length }
      },
      { count: SCROLL_FRAMES, step: SCROLL_STEP_PX },
    )
    // Then, untimed (the checks read the layout), whether each frame drawn while scrolling on had cells under
    // both edges of the view: fast frames that show gaps are no goal met.
    const uncovered = await page.evaluate(
      async ({ count, step }) => {
        const grid = document.querySelector('[data-testid="virtual-grid"]')
        // Inside the first column; one of two points 8 px apart misses the 6 px gap between rows.
        const cellAt = (y) => {
          const box = grid.getBoundingClientRect()
          const at = (top) => document.elementFromPoint(box.left + 40, top)?.closest('.virtual-grid-cell')
          return at(y) ?? at(y + 8)
        }
        let missed = 0
        for (let frame = 0; frame < count; frame++) {
          grid.scrollTop += step
          await new Promise((resolve) => requestAnimationFrame(resolve))
          const box = grid.getBoundingClientRect()
          if (!cellAt(box.top + 20) || !cellAt(box.bottom - 20)) missed++
        }
        return missed
      },
      { count: COVERAGE_FRAMES, step: SCROLL_STEP_PX },
    )
    expect(frames.durations.length === SCROLL_FRAMES, `${frames.durations.length} frames timed, not ${SCROLL_FRAMES}`)
    expect(
      frames.travelled === SCROLL_FRAMES * SCROLL_STEP_PX,
      `the grid scrolled ${frames.travelled} px, not ${SCROLL_FRAMES * SCROLL_STEP_PX} (it reached an end or ignored a step)`,
    )
    expect(frames.tiles > 0, 'no tile in the DOM after scrolling')
    const p95 = percentile(frames.durations, 0.95)
    const idleP95 = percentile(idle, 0.95)
    console.log(
      `scrolling ${SCROLL_FRAMES} frames        ${percentile(frames.durations, 0.5).toFixed(1)} ms p50, ${p95.toFixed(1)} ms p95, ${Math.max(...frames.durations).toFixed(1)} ms worst per frame (${SCROLL_STEP_PX} px a frame); ${frames.tiles} tiles in the DOM after`,
    )
    console.log(
      `  p95 against one frame      ${p95.toFixed(1)} / ${FRAME_GOAL_MS.toFixed(1)} ms = ${(p95 / FRAME_GOAL_MS).toFixed(2)}x (goal 1.00x)${p95 > FRAME_GOAL_MS + FRAME_SLACK_MS ? '  OVER' : ''}`,
    )
    console.log(
      `  floor: idle frames         ${percentile(idle, 0.5).toFixed(1)} ms p50, ${idleP95.toFixed(1)} ms p95; scrolling p95 ${(p95 / idleP95).toFixed(2)}x the idle p95`,
    )
    console.log(`  frames drawn with an edge of the view not covered by a tile: ${uncovered} of ${COVERAGE_FRAMES} more`)
  } finally {
    await browser.close()
    server.child.stdin.end()
    server.child.kill('SIGTERM')
  }
}

try {
  await main()
} catch (error) {
  if (!(error instanceof NotMeasured)) throw error
  console.error(`bench/page-gallery: NOT MEASURED: ${error.message}`)
  process.exit(1)
}
