// What every page test against the test server (quillmarsh_serve_for_tests) repeats: its arguments, the server
// started on a free port with the page's build, Chromium, a deadline that ends a run that hangs, and, whatever
// happens, the browser and the server stopped and the report printed.
import { spawn } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { createReport, launchChromium } from './chromium.mjs'

function startServer(serverProgram, serverArgs, frontendDir) {
  const child = spawn(serverProgram, [...serverArgs, join(resolve(frontendDir), 'dist')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  // What the server says before its port ("QUILLMARSH_<NAME>=<value>" lines), by name.
  const said = {}
  const port = new Promise((resolvePort, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.on('line', (line) => {
      const match = /^QUILLMARSH_TEST_PORT=(\d+)$/.exec(line)
      if (match) resolvePort(Number(match[1]))
      const other = /^QUILLMARSH_([A-Z_]+)=(.*)$/.exec(line)
      if (other && !match) said[other[1]] = other[2]
    })
    child.on('exit', (code) => reject(new Error(`the test server ended early (status ${code})`)))
  })
  return { child, port, said }
}

// The test `name` (<name>.mjs), run as `node <name>.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>`.
// `run(page, base, report)` drives the page against the server started with `serverArgs`; `report.server` holds
// what the server said before its port, by name (QUILLMARSH_CAST_RECORD=... as `CAST_RECORD`).
export async function testServerTest(name, { serverArgs = [], limitMs = 120_000, run }) {
  const [serverProgram, frontendDir, outputDir] = process.argv.slice(2)
  if (!serverProgram || !frontendDir || !outputDir) {
    console.error(`usage: node ${name}.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>`)
    process.exit(2)
  }
  const deadline = setTimeout(() => {
    console.log(`not ok - the browser test did not finish within ${limitMs / 1000} s`)
    process.exit(1)
  }, limitMs)
  deadline.unref()

  const report = createReport()
  mkdirSync(outputDir, { recursive: true })
  const server = startServer(serverProgram, serverArgs, frontendDir)
  let browser
  try {
    const port = await server.port
    browser = await launchChromium(frontendDir)
    const { page } = browser
    page.setDefaultTimeout(15_000)
    await run(page, `http://127.0.0.1:${port}`, { ...report, outputDir, server: server.said })
  } catch (error) {
    report.crashed(error)
  } finally {
    await browser?.close()
    server.child.stdin.end()
    server.child.kill('SIGTERM')
  }
  report.finish()
}

// As testServerTest, for a test of several scenarios that each need a server (and a browser) of their own:
// `scenarios` is a list of { name, serverArgs, run }, run in turn; one report covers them all, and a scenario that
// throws is reported without keeping the next from running; `cleanup` runs before the report ends the process.
export async function testServerScenarios(name, { scenarios, limitMs = 120_000, cleanup = () => {} }) {
  const [serverProgram, frontendDir, outputDir] = process.argv.slice(2)
  if (!serverProgram || !frontendDir || !outputDir) {
    console.error(`usage: node ${name}.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>`)
    process.exit(2)
  }
  const deadline = setTimeout(() => {
    console.log(`not ok - the browser test did not finish within ${limitMs / 1000} s`)
    process.exit(1)
  }, limitMs)
  deadline.unref()

  const report = createReport()
  mkdirSync(outputDir, { recursive: true })
  for (const scenario of scenarios) {
    const server = startServer(serverProgram, scenario.serverArgs ?? [], frontendDir)
    let browser
    try {
      const port = await server.port
      browser = await launchChromium(frontendDir)
      const { page } = browser
      page.setDefaultTimeout(15_000)
      await scenario.run(page, `http://127.0.0.1:${port}`, { ...report, outputDir, server: server.said })
    } catch (error) {
      report.check(`${scenario.name}: ran to its end`, false, error?.stack ?? String(error))
    } finally {
      await browser?.close()
      server.child.stdin.end()
      server.child.kill('SIGTERM')
    }
  }
  cleanup()
  report.finish()
}
