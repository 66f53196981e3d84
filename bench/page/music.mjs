// The music page in Chromium on a large music library: how long the first track rows and the first album covers
// take to show, and how many rows the DOM holds after a jump to the 50,000th track.
//   node music.mjs <quillmarsh_bench_serve_library> <library root> <frontend dir>
import { spawn } from 'node:child_process'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { launchChromium } from '../../tests/e2e/chromium.mjs'

const [serverProgram, libraryRoot, frontendDir] = process.argv.slice(2)
if (!serverProgram || !libraryRoot || !frontendDir) {
  console.error('usage: node music.mjs <quillmarsh_bench_serve_library> <library root> <frontend dir>')
  process.exit(2)
}
const RUNS = Number(process.env.BENCH_RUNS ?? 5)
const TARGET_ROW = 50_000
// The goals: first rows and covers within 1.5 s, fewer than 500 rows in the DOM anywhere in the list.
const FIRST_SHOWN_GOAL_MS = 1_500
const DOM_ROWS_GOAL = 500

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
const ms = (value) => `${value.toFixed(0)} ms`

// Time from the start of navigation until the first track rows are in the DOM.
async function firstRows(page, base) {
  await page.goto(`${base}/music`, { waitUntil: 'commit' })
  await page.waitForSelector('[data-testid="track-row"]', { timeout: 30_000 })
  return page.evaluate(() => {
    const list = performance.getEntriesByType('resource').find((entry) => entry.name.includes('/api/music/tracks?'))
    return { shown: performance.now(), list: list ? list.responseEnd - list.startTime : NaN }
  })
}

// Time from the start of navigation until the first album covers have loaded.
async function firstCovers(page, base) {
  await page.goto(`${base}/music?tab=albums`, { waitUntil: 'commit' })
  return page.evaluate(async () => {
    for (;;) {
      const covers = [...document.querySelectorAll('[data-testid="album-tile"] img')]
      if (covers.length > 0 && covers.slice(0, 4).every((image) => image.complete && image.naturalWidth > 0))
        return { shown: performance.now(), tiles: document.querySelectorAll('[data-testid="album-tile"]').length }
      if (performance.now() > 30_000) throw new Error('no album cover showed')
      await new Promise((resolve) => requestAnimationFrame(resolve))
    }
  })
}

let failed = false
const goal = (what, ok) => {
  if (!ok) failed = true
  return ok ? `${what}: met` : `${what}: MISSED`
}

async function main() {
  const server = startServer()
  const browser = await launchChromium(frontendDir)
  try {
    const base = `http://127.0.0.1:${await server.port}`
    const { page } = browser
    const tracks = await (await fetch(`${base}/api/music/tracks?per_page=1`)).json()
    const albums = await (await fetch(`${base}/api/music/albums?per_page=1`)).json()
    console.log(
      `library: ${tracks.total.toLocaleString('en-US')} tracks, ${albums.total.toLocaleString('en-US')} albums; window 1280 x 800; ${RUNS} runs\n`,
    )

    await firstRows(page, base)
    const rows = []
    for (let run = 0; run < RUNS; run++) rows.push(await firstRows(page, base))
    const rowsShown = median(rows.map((r) => r.shown))
    console.log(`first track rows shown      ${ms(rowsShown)} median, ${ms(Math.max(...rows.map((r) => r.shown)))} worst (navigation to rows in the DOM)`)
    console.log(`  of which the list request ${ms(median(rows.map((r) => r.list)))} median`)
    console.log(`  ${goal(`goal < ${FIRST_SHOWN_GOAL_MS} ms`, rowsShown < FIRST_SHOWN_GOAL_MS)}`)

    const jump = await page.evaluate(async (target) => {
      const scroller = document.querySelector('[data-testid="music-track-scroller"]')
      const row = document.querySelector('[data-testid="track-row"]')
      const rowHeight = row.getBoundingClientRect().height
      const start = performance.now()
      scroller.scrollTop = target * rowHeight
      // Rows are numbered from 2 (the header is row 1).
      const wanted = `[data-testid="track-row"][aria-rowindex="${target + 2}"]`
      for (;;) {
        await new Promise((resolve) => requestAnimationFrame(resolve))
        if (document.querySelector(wanted)) break
        if (performance.now() - start > 30_000) throw new Error(`row ${target} did not appear`)
      }
      return {
        elapsed: performance.now() - start,
        rows: document.querySelectorAll('[role="row"]').length,
        elements: document.getElementsByTagName('*').length,
      }
    }, Math.min(TARGET_ROW, tracks.total - 1))
    console.log(
      `jump to row ${TARGET_ROW.toLocaleString('en-US')}         ${ms(jump.elapsed)} until rows show; ${jump.rows} rows in the DOM (${jump.elements} elements in all)`,
    )
    console.log(`  ${goal(`goal < ${DOM_ROWS_GOAL} rows`, jump.rows < DOM_ROWS_GOAL)}`)

    await firstCovers(page, base)
    const covers = []
    for (let run = 0; run < RUNS; run++) covers.push(await firstCovers(page, base))
    const coversShown = median(covers.map((r) => r.shown))
    console.log(`first album covers shown    ${ms(coversShown)} median, ${ms(Math.max(...covers.map((r) => r.shown)))} worst; ${covers[0].tiles} tiles in the DOM`)
    console.log(`  ${goal(`goal < ${FIRST_SHOWN_GOAL_MS} ms`, coversShown < FIRST_SHOWN_GOAL_MS)}`)
  } finally {
    await browser.close()
    server.child.stdin.end()
    server.child.kill('SIGTERM')
  }
  process.exit(failed ? 1 : 0)
}

await main()
