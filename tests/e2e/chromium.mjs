// Debian's Chromium driven by playwright-core (taken from the page's npm packages), headless, with the
// flags a closed network needs, in a fresh profile that goes away with it.
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Videos start without a click.
  '--autoplay-policy=no-user-gesture-required',
]

// { context, page, close() }
export async function launchChromium(frontendDir, viewport = { width: 1280, height: 800 }) {
  const { chromium } = createRequire(join(resolve(frontendDir), 'package.json'))('playwright-core')
  const profile = mkdtempSync(join(tmpdir(), 'quillmarsh-chromium-'))
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport,
    })
    const page = context.pages()[0] ?? (await context.newPage())
    return {
      context,
      page,
      async close() {
        await context.close().catch(() => {})
        rmSync(profile, { recursive: true, force: true })
      },
    }
  } catch (error) {
    rmSync(profile, { recursive: true, force: true })
    throw error
  }
}

// TAP-like lines for ctest's log: one per check, then the tally; the process
// exit status says whether every check passed.
export function createReport() {
  let passed = 0
  let failed = 0
  const check = (name, condition, detail = '') => {
    if (condition) {
      passed++
      console.log(`ok - ${name}`)
    } else {
      failed++
      console.log(`not ok - ${name}${detail ? `: ${detail}` : ''}`)
    }
  }
  const crashed = (error) => check(error.stack ?? String(error), false)
  const finish = () => {
    console.log(`${passed} passed, ${failed} failed`)
    process.exit(failed === 0 ? 0 : 1)
  }
  return { check, crashed, finish }
}
