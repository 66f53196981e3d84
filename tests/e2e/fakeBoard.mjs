// The stand-in image board of the online tests (tests/support/fake_board.py) for the page tests: started on a
// loopback port the kernel chooses, scripted path by path through its control file, its request log read back
// (with what its publication intake received), stopped and started again on the same port. It ends with the test.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const BOARD_SCRIPT = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'fake_board.py')

// Resolves to the port of the board's first line ({"port": N}), or rejects when it ends first.
function launch(args) {
  const child = spawn('python3', ['-B', BOARD_SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'inherit'] })
  const port = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.once('line', (line) => resolve(JSON.parse(line).port))
    child.once('exit', (code) => reject(new Error(`the fake board ended early (status ${code})`)))
  })
  return { child, port }
}

// A board in `dir` serving the files of `filesDir` at http://127.0.0.1:<port>.
export async function startFakeBoard(dir, filesDir) {
  mkdirSync(dir, { recursive: true })
  const control = join(dir, 'control.json')
  const log = join(dir, 'requests.jsonl')
  let scripts = {}
  const writeControl = () => {
    // Read at every request, so it is replaced whole.
    writeFileSync(`${control}.new`, JSON.stringify(scripts))
    renameSync(`${control}.new`, control)
  }
  writeControl()
  const common = ['--control', control, '--log', log, '--files', filesDir, '--address', '127.0.0.1']
  let running = launch([...common, '--port', '0'])
  const port = await running.port
  const kill = () => running?.child.kill('SIGKILL')
  process.once('exit', kill)

  const ended = (child) =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve()
      else child.once('exit', () => resolve())
    })

  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    // Merges these paths' scripts into the board's.
    script(more) {
      scripts = { ...scripts, ...more }
      writeControl()
    },
    // Every request logged so far: {method, path, query, target, headers}.
    requests() {
      if (!existsSync(log)) return []
      return readFileSync(log, 'utf8')
        .split('\n')
        .filter((line) => line !== '')
        .map((line) => JSON.parse(line))
    },
    // What the publication intake received, one entry an upload: {complete, bytes, parts: [{name, filename,
    // content_type, size, sha256, headers}], snapshot_json, idempotency_key, authorization, x_api_key}.
    uploads() {
      return this.requests()
        .filter((request) => request.upload)
        .map((request) => request.upload)
    },
    // Ends the board; its port then refuses connections.
    async stop() {
      if (!running) return
      const { child } = running
      running = null
      child.kill('SIGTERM')
      await ended(child)
    },
    async start() {
      if (running) return
      running = launch([...common, '--port', String(port)])
      await running.port
    },
    kill,
  }
}
