// The stand-in package index of the add-on tests (tests/support/package_index/index.py), with wheels made at test
// time: `uvicorn` is the test sidecar (tests/support/fixture_sidecar), the other packages empty modules.
import { execFile, spawn } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'

const run = promisify(execFile)
const SUPPORT = join(dirname(fileURLToPath(import.meta.url)), '..', 'support')
const INDEX_SCRIPT = join(SUPPORT, 'package_index', 'index.py')

// A package whose wheel holds only its module, with a version to tell it by.
export const moduleOnly = (name, version, module) => ({ name, version, files: { [`${module}/__init__.py`]: `__version__ = "${version}"\n` } })

// The test sidecar, installed as the add-ons' web server.
export const FIXTURE_UVICORN = { name: 'uvicorn', version: '0.30.0', package_dir: [join(SUPPORT, 'fixture_sidecar', 'uvicorn'), 'uvicorn'], extras: ['standard'] }

// What the cast list asks for, with the test sidecar as its web server.
export const CAST_PACKAGES = [
  FIXTURE_UVICORN,
  moduleOnly('fastapi', '0.110.0', 'fastapi'),
  moduleOnly('pychromecast', '14.0.10', 'pychromecast'),
  moduleOnly('async-upnp-client', '0.40.0', 'async_upnp_client'),
  moduleOnly('aiohttp', '3.9.0', 'aiohttp'),
]

// Builds the wheels of `packages` under `root` with `python` (no byte code left in the source tree) and serves them;
// resolves to the index's port once it listens. The server ends with the test.
export async function startIndex(root, packages, python = 'python3') {
  mkdirSync(root, { recursive: true })
  const wanted = join(root, 'packages.json')
  writeFileSync(wanted, JSON.stringify(packages))
  await run(python, ['-B', INDEX_SCRIPT, 'build', wanted, root])
  const server = spawn(python, ['-B', INDEX_SCRIPT, 'serve', root], { stdio: ['ignore', 'pipe', 'inherit'] })
  process.once('exit', () => server.kill('SIGKILL'))
  return new Promise((resolve, reject) => {
    let output = ''
    server.stdout.on('data', (chunk) => {
      output += chunk
      const port = /PORT (\d+)/.exec(output)
      if (port) resolve(Number(port[1]))
    })
    server.once('exit', (code) => reject(new Error(`the package index ended (status ${code}): ${output}`)))
  })
}
