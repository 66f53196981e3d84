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
    console.log(`library: ${total.total.toLocaleString('en-US')} items; window 1280 x 800; ${RUNS} runs\n`)

    await firstPage(page, base)
    const runs = []
    for (let run = 0; run < RUNS; run++) runs.push(await firstPage(page, base))
    const perPage = await page.evaluate(() => {
      const list = performance.getEntriesByType('resource').find((entry) => entry.name.includes('/api/images?'))
      return new URL(list.name).searchParams.get('per_page')
    })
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
    console.log(`jump to tile ${TARGET_TILE.toLocaleString('en-US')}            ${ms(jump.elapsed)} until it shows; ${jump.tiles} tiles in the DOM (${jump.elements} elements in all)`)

    const frames = await page.evaluate(async () => {
      const grid = document.querySelector('[data-testid="virtual-grid"]')
      const durations = []
      let last = performance.now()
      for (let step = 0; step < 240; step++) {
        grid.scrollTop += 120
        await new Promise((resolve) => requestAnimationFrame(resolve))
        const now = performance.now()
        durations.push(now - last)
        last = now
      }
      return { durations, tiles: document.querySelectorAll('.virtual-grid-cell').length }
    })
    console.log(
      `scrolling 240 frames        ${percentile(frames.durations, 0.5).toFixed(1)} ms p50, ${percentile(frames.durations, 0.95).toFixed(1)} ms p95, ${Math.max(...frames.durations).toFixed(1)} ms worst per frame; ${frames.tiles} tiles in the DOM after`,
    )
  } finally {
    await browser.close()
    server.child.stdin.end()
    server.child.kill('SIGTERM')
  }
}

await main()
