// The real program for the page tests: started on its own data directory, on a port the kernel chooses (a port
// probed free here could be taken by another test before the program binds it), with one wait helper and the
// desktop window's bridge as the page finds it there.
import { spawn } from 'node:child_process'
import { createWriteStream, readdirSync } from 'node:fs'
import { connect } from 'node:net'
import { join } from 'node:path'

// Starts `program`; `port` resolves to the port it logs, or rejects when the program ends first.
export function startProgram(program, dataDir, logFile) {
  const log = createWriteStream(logFile)
  const child = spawn(program, [], {
    env: {
      ...process.env,
      QUILLMARSH_PORTABLE_DATA: dataDir,
      QUILLMARSH_TEST_ANY_PORT: '1',
      QUILLMARSH_DISABLE_SINGLE_INSTANCE: '1',
      QUILLMARSH_TASK_QUEUE_WORKERS: '2',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  })
  child.stdout.pipe(log)
  child.stderr.pipe(log)
  let output = ''
  const port = new Promise((resolve, reject) => {
    const seen = (chunk) => {
      output += chunk
      const listening = /\[Server\] Listening on [0-9.]+:(\d+)/.exec(output)
      if (listening) resolve(Number(listening[1]))
    }
    child.stdout.on('data', seen)
    child.stderr.on('data', seen)
    child.on('exit', (code) => reject(new Error(`the program ended before it listened (status ${code}):\n${output}`)))
  })
  port.catch(() => {})
  return { child, port }
}

// Waits until the program started by startProgram listens (`listening`, its port promise) and answers; its port,
// address and a caller of its API that answers the status with the JSON body (null when there is none).
export async function serving(listening, timeoutMs = 60_000) {
  let timer
  const port = await Promise.race([
    listening,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('timed out waiting for the program to listen')), timeoutMs)
    }),
  ]).finally(() => clearTimeout(timer))
  const base = `http://127.0.0.1:${port}`
  const api = async (path, init) => {
    const response = await fetch(`${base}/api${path}`, init)
    return { status: response.status, body: await response.json().catch(() => null) }
  }
  await waitFor('the server', async () => (await fetch(`${base}/health`)).ok, timeoutMs)
  return { port, base, api }
}

// Adds each folder as a watched directory of the primary library; a refusal ends the test.
export async function addFolders(api, paths) {
  for (const path of paths) {
    const added = await api('/directories', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path }),
    })
    if (added.status !== 200) throw new Error(`adding ${path}: ${JSON.stringify(added.body)}`)
  }
}

// Polls `probe` until it gives a truthy value (returned) or `timeoutMs` passes (thrown).
export async function waitFor(what, probe, timeoutMs = 30_000) {
  const start = Date.now()
  for (;;) {
    const value = await probe().catch(() => undefined)
    if (value) return value
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

// Whether `probe` comes true within the time a loaded machine may need to redraw.
export async function holds(probe, timeoutMs = 10_000) {
  try {
    await waitFor('', probe, timeoutMs)
    return true
  } catch {
    return false
  }
}

// The window shell's bridge as the page finds it inside the desktop window, answering the few commands the page
// uses; `window.__shellCalls` records the commands with their arguments.
export function fakeShellScript(port) {
  return `window.__shellCalls = []
    window.webkit = { messageHandlers: { quillmarsh: { postMessage: async (text) => {
      const { cmd, args } = JSON.parse(text)
      window.__shellCalls.push({ cmd, args })
      const answers = {
        backend_health_check: true,
        backend_get_port: ${port},
        get_app_version: '2.1.0',
        take_startup_media_file: null,
        show_in_folder: null,
        'plugin:window|is_maximized': false,
      }
      return JSON.stringify(cmd in answers ? { ok: true, value: answers[cmd] } : { ok: false, error: cmd + ' is not available here' })
    } } } }`
}

// Ends the program started by startProgram with its process group.
export function stopProgram(child) {
  try {
    process.kill(-child.pid, 'SIGTERM')
  } catch {
    // Already gone.
  }
}

// Whether something accepts connections on the loopback port.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port })
    socket.once('connect', () => {
      socket.destroy()
      resolve(true)
    })
    socket.once('error', () => resolve(false))
  })
}

// The folder holding the primary library's library.db (the data directory or a folder below it).
export function libraryRoot(dataDir) {
  const pending = [dataDir]
  while (pending.length > 0) {
    const folder = pending.shift()
    const entries = readdirSync(folder, { withFileTypes: true })
    if (entries.some((entry) => entry.name === 'library.db')) return folder
    for (const entry of entries) if (entry.isDirectory()) pending.push(join(folder, entry.name))
  }
  throw new Error(`no library.db below ${dataDir}`)
}
