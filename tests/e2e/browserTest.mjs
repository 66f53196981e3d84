// What every page test against the real program repeats: its arguments, a deadline that ends a run that hangs,
// a work folder the test fills with its media, the program on a data directory there with the test's folders
// added, Chromium, and, whatever happens, the browser and the program stopped, the work folder removed and the
// report printed.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createReport, launchChromium } from './chromium.mjs'
import { addFolders, serving, startProgram, stopProgram, waitFor } from './program.mjs'

// Ends the program and waits for it to exit; one that has not ended after 30 s is killed with its process group.
async function stopped(child) {
  if (child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise((resolve) => child.once('exit', () => resolve(true)))
  stopProgram(child)
  let timer
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), 30_000)
  })
  const ended = await Promise.race([exited, late])
  clearTimeout(timer)
  if (ended) return
  try {
    process.kill(-child.pid, 'SIGKILL')
  } catch {
    // Already gone.
  }
  await exited
}

// The test `name` (<name>.mjs), run as `with-display node <name>.mjs <quillmarsh> <frontend dir> <output dir>`.
// Its `check` reports; `run` runs it once.
export function browserTest(name, limitMs = 270_000) {
  const [program, frontendDir, outputDir] = process.argv.slice(2)
  if (!program || !frontendDir || !outputDir) {
    console.error(`usage: with-display node ${name}.mjs <quillmarsh> <frontend dir> <output dir>`)
    process.exit(2)
  }
  const deadline = setTimeout(() => {
    console.log(`not ok - the ${name} test did not finish within ${limitMs / 1000} s`)
    process.exit(1)
  }, limitMs)
  deadline.unref()
  const { check, crashed, finish } = createReport()

  // `prepare(work)` makes the test's media in the work folder and answers `folders` (the folders to add) with
  // anything else the scenario needs; `scenario` gets that, the page, its browser context, the program's `port`
  // and address (`base`), a caller of its API (`api`), the `work` and `dataDir` folders, and `restart`, which ends
  // the program and starts it again on the same data directory (answering the new `port`, `base` and `api`). `timeoutMs` is Playwright's
  // default wait. With `imports`, the scenario starts once the library lists that many items and the queue is idle
  // (the first scans are done), waiting up to `importMs`.
  const run = async ({ prepare, scenario, timeoutMs = 20_000, imports, importMs = 60_000 }) => {
    mkdirSync(outputDir, { recursive: true })
    const work = mkdtempSync(join(tmpdir(), `quillmarsh-e2e-${name}-`))
    const dataDir = join(work, 'data')
    let child
    let browser
    try {
      const prepared = (await prepare(work)) ?? {}
      const started = startProgram(program, dataDir, join(outputDir, 'program.log'))
      child = started.child
      const { port, base, api } = await serving(started.port)
      let starts = 1
      const restart = async () => {
        const ended = new Promise((resolve) => child.once('exit', resolve))
        stopProgram(child)
        await ended
        starts += 1
        const again = startProgram(program, dataDir, join(outputDir, `program-${starts}.log`))
        child = again.child
        return serving(again.port)
      }
      await addFolders(api, prepared.folders ?? [])
      if (imports !== undefined)
        await waitFor(
          `the library to list ${imports} items`,
          async () => {
            const queue = (await api('/library/queue')).body?.by_status ?? {}
            const total = (await api('/images?per_page=1')).body?.total
            return total === imports && !queue.pending && !queue.processing
          },
          importMs,
        )
      browser = await launchChromium(frontendDir)
      browser.context.setDefaultTimeout(timeoutMs)
      await scenario({ ...prepared, page: browser.page, context: browser.context, port, base, api, work, dataDir, restart })
    } catch (error) {
      crashed(error)
    } finally {
      await browser?.close()
      // The work folder goes once the program has ended: it may still be writing there (thumbnails, databases).
      if (child) await stopped(child)
      rmSync(work, { recursive: true, force: true, maxRetries: 5 })
    }
    finish()
  }
  return { check, outputDir, run }
}
