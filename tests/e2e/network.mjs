// Settings › Network in Chromium against the real program, in a network namespace where this computer is 10.1.2.3
// on the home network (also 100.64.0.7 and 203.0.113.5): the form with its defaults, a refused port, a save that
// asks for a manual restart in a browser and restarts the server in the desktop window, the addresses, the port test
// of the server's own port and of a free one. With the fake gateway in the namespace: Find router, Open port, the
// mapping in the list, Close.
// Screenshots of the section go to the output folder.
//   tests/netns/run with-display node network.mjs <quillmarsh> <frontend dir> <output dir>
import { spawn } from 'node:child_process'
import { createWriteStream, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { browserTest } from './browserTest.mjs'
import { inNamespace, LAN_ADDRESS } from './netnsPeer.mjs'
import { fakeShellScript, waitFor } from './program.mjs'

const { check, outputDir, run } = browserTest('network')

const RESTART_MANUALLY = 'Please restart the application manually for changes to take effect.'
const FAKE_IGD = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'fake_igd.py')

// A port nothing listens on: the kernel's choice for a socket that is then closed (in the namespace nothing else
// takes it meanwhile).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '0.0.0.0', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

async function prepare() {
  if (!(await inNamespace())) throw new Error(`this test runs in tests/netns/run (no ${LAN_ADDRESS} here)`)
  return {}
}

async function formScenario({ page, context, base, port, api }, pageErrors) {
  const shot = (name, on = page) => on.screenshot({ path: join(outputDir, `${name}.png`), fullPage: true })

  // 1. The defaults, the addresses of this computer.
  await page.goto(`${base}/settings/network`)
  await page.getByTestId('network-form').waitFor()
  check('local network access is off at first', !(await page.getByTestId('network-local-enabled').isChecked()))
  check('the ports read their defaults',
    (await page.getByTestId('network-local-port').inputValue()) === '8790' &&
      (await page.getByTestId('network-public-port').inputValue()) === '8791')
  check('the note of the settings switch shows', (await page.getByText("Paired devices may then change this computer's settings").count()) === 1)
  check('the values kept only for paired apps say so', (await page.getByText('Stored for paired apps; the program does not act on it').count()) === 1)
  check('this computer reads as 10.1.2.3', (await page.getByTestId('network-local-ip').textContent())?.includes(LAN_ADDRESS))
  const listedIps = await page.getByTestId('network-all-ips').textContent()
  check('every address of this computer is listed', ['10.1.2.3', '100.64.0.7', '203.0.113.5'].every((ip) => listedIps?.includes(ip)), listedIps)
  await shot('network-defaults')

  // 2. A port out of range is refused in the server's words, and nothing changes.
  await page.getByTestId('network-local-port').fill('70000')
  await page.getByTestId('network-save').click()
  const refusal = page.getByTestId('network-save-error')
  await refusal.waitFor()
  check('a port out of range is refused', (await refusal.textContent())?.startsWith('Failed to deserialize the JSON body'), await refusal.textContent())
  check('the refusal changes nothing', (await api('/network')).body?.settings?.local_port === 8790)
  check('a refusal needs no restart', (await page.getByTestId('network-restart').count()) === 0)

  // 3. A save, in a browser: a manual restart.
  await page.getByTestId('network-local-port').fill('8790')
  await page.getByTestId('network-local-enabled').check()
  await page.getByTestId('network-save').click()
  await page.getByTestId('network-restart-manually').filter({ hasText: RESTART_MANUALLY }).waitFor()
  check('a browser is asked to restart by hand', (await page.getByTestId('network-restart-server').count()) === 0)
  const saved = (await api('/network')).body
  check('the server holds the change', saved?.settings?.local_network_enabled === true, JSON.stringify(saved))
  await page.getByTestId('network-local-url').filter({ hasText: `http://${LAN_ADDRESS}:8790` }).waitFor()
  check('the address for other devices shows once access is on', true)
  await shot('network-saved')

  // 4. The port test: the server's own port is taken, a free one is free.
  await page.getByTestId('network-test-port-number').fill(String(port))
  await page.getByTestId('network-test-port').click()
  const result = page.getByTestId('network-test-port-result')
  await waitFor('the test of the own port', async () => (await result.textContent())?.startsWith(`Port ${port}: `))
  check("the server's own port is in use", (await result.textContent())?.includes('os error'), await result.textContent())
  const free = await freePort()
  await page.getByTestId('network-test-port-number').fill(String(free))
  await page.getByTestId('network-test-port').click()
  await page.getByTestId('network-test-port-result').filter({ hasText: `Port ${free} is free` }).waitFor()
  check('a free port is free', true)
  await shot('network-port-test')

  // 5. In the desktop window (its bridge played by the test) the program restarts its server.
  const desktop = await context.newPage()
  desktop.on('pageerror', (error) => pageErrors.push(error.message))
  await desktop.addInitScript(fakeShellScript(port).replace('backend_health_check: true,', 'backend_health_check: true, backend_restart: null,'))
  await desktop.goto(`${base}/settings/network`)
  await desktop.getByTestId('network-form').waitFor()
  await desktop.getByTestId('network-upnp-enabled').check()
  await desktop.getByTestId('network-save').click()
  await desktop.getByTestId('network-restart-server').click()
  await waitFor('the restart asked for', () => desktop.evaluate(() => window.__shellCalls.some((call) => call.cmd === 'backend_restart')))
  check('the desktop window restarts the server', (await desktop.getByText(RESTART_MANUALLY).count()) === 0)
  check('the UPnP switch is stored', (await api('/network')).body?.upnp_status?.gateway_found === false)
  await shot('network-restart-window', desktop)
  await desktop.close()
}

async function routerScenario({ page, base }) {
  check('the fake gateway is at hand', existsSync(FAKE_IGD), FAKE_IGD)
  // The gateway's own process, answering SSDP on the namespace's loopback.
  const log = createWriteStream(join(outputDir, 'fake_igd.log'))
  const gateway = spawn('python3', [FAKE_IGD, '--address', LAN_ADDRESS], { stdio: ['ignore', 'pipe', 'pipe'] })
  gateway.stdout.pipe(log)
  gateway.stderr.pipe(log)
  try {
    await page.goto(`${base}/settings/network`)
    await page.getByTestId('network-router').waitFor()
    await page.getByTestId('upnp-discover').click()
    const found = page.getByTestId('upnp-discover-result')
    await waitFor('the router', async () => /^Router at 10\.1\.2\.3:\d+$/.test((await found.textContent()) ?? ''), 30_000)
    check('Find router names the gateway', true)
    await page.getByTestId('upnp-open').click()
    await page.getByTestId('toast').filter({ hasText: 'Opened TCP port' }).waitFor({ timeout: 30_000 })
    await page.getByTestId('upnp-list').click()
    const mapping = page.getByTestId('upnp-mapping').filter({ hasText: 'Hollowmere' })
    await mapping.waitFor({ timeout: 30_000 })
    check('the opened port is listed, permanent', (await mapping.textContent())?.includes('permanent'), await mapping.textContent())
    await page.screenshot({ path: join(outputDir, 'network-router.png'), fullPage: true })
    await mapping.getByTestId('upnp-close').click()
    await mapping.waitFor({ state: 'detached', timeout: 30_000 })
    check('Close removes the mapping', true)
  } finally {
    gateway.kill('SIGTERM')
  }
}

async function scenario(context) {
  const pageErrors = []
  context.page.on('pageerror', (error) => pageErrors.push(error.message))
  await formScenario(context, pageErrors)
  await routerScenario(context)
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await run({ prepare, scenario, timeoutMs: 30_000 })
