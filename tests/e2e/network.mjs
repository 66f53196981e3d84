// Settings › Network in Chromium against the real program, in a network namespace where this computer is 10.1.2.3
// on the home network (also 100.64.0.7 and 203.0.113.5): the form with its defaults, a refused port, a save that
// asks for a manual restart in a browser and restarts the server in the desktop window, the addresses, the port test
// of the server's own port and of a free one. With the fake gateway in the namespace: Find router, Open port, the
// mapping in the list, Close.
// Screenshots of the section go to the output folder.
//   tests/netns/run with-display node network.mjs <quillmarsh> <frontend dir> <output dir>
import { spawn } from 'node:child_process'
import { createWriteStream, existsSync, readFileSync, writeFileSync } from 'node:fs'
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

// The fake gateway's process, answering SSDP on the namespace's loopback as its control file says; resolves once it
// has joined the multicast group (its first line names its HTTP port).
async function startGateway(work, control) {
  const controlFile = join(work, 'igd-control.json')
  const requests = join(work, 'igd-requests.jsonl')
  writeFileSync(controlFile, JSON.stringify(control))
  const log = createWriteStream(join(outputDir, 'fake_igd.log'))
  const child = spawn('python3', [FAKE_IGD, '--control', controlFile, '--log', requests, '--address', LAN_ADDRESS], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  child.stderr.pipe(log)
  const port = await new Promise((resolve, reject) => {
    let output = ''
    child.stdout.on('data', (chunk) => {
      output += chunk
      const line = output.split('\n')[0]
      if (output.includes('\n')) resolve(JSON.parse(line).port)
    })
    child.once('exit', (code) => reject(new Error(`the fake gateway ended (status ${code})`)))
  })
  const logged = () =>
    existsSync(requests)
      ? readFileSync(requests, 'utf8').split('\n').filter((line) => line.trim() !== '').map((line) => JSON.parse(line))
      : []
  return { child, port, logged }
}

async function routerScenario({ page, base, work }) {
  check('the fake gateway is at hand', existsSync(FAKE_IGD), FAKE_IGD)
  const udp = {
    NewRemoteHost: '',
    NewExternalPort: 5000,
    NewProtocol: 'UDP',
    NewInternalPort: 5000,
    NewInternalClient: LAN_ADDRESS,
    NewEnabled: 1,
    NewPortMappingDescription: 'Game',
    NewLeaseDuration: 7200,
  }
  const gateway = await startGateway(work, { external_ip: '81.2.69.142', mappings: [udp] })
  try {
    await page.goto(`${base}/settings/network`)
    await page.getByTestId('network-router').waitFor()

    await page.getByTestId('upnp-discover').click()
    const found = page.getByTestId('upnp-discover-result')
    await waitFor('the router', async () => (await found.textContent()) === `Router at ${LAN_ADDRESS}:${gateway.port}`, 30_000)
    check('Find router names the gateway', true)
    await page.getByTestId('upnp-external-ip').click()
    await page.getByTestId('upnp-external-ip-result').filter({ hasText: /^81\.2\.69\.142$/ }).waitFor()
    check('the external address shows', true)

    const running = String(new URL(base).port)
    check('Open port offers the running port, TCP and "Hollowmere"',
      (await page.getByTestId('upnp-external-port').inputValue()) === running &&
        (await page.getByTestId('upnp-internal-port').inputValue()) === running &&
        (await page.getByTestId('upnp-protocol').inputValue()) === 'TCP' &&
        (await page.getByTestId('upnp-description').inputValue()) === 'Hollowmere')
    await page.getByTestId('upnp-open').click()
    await page.getByTestId('toast').filter({ hasText: `Opened TCP port ${running}` }).waitFor()
    const added = gateway.logged().find((entry) => entry.action === 'AddPortMapping')
    const argument = (name) => added?.arguments?.find(([key]) => key === name)?.[1]
    check('the gateway was asked to map the port to this computer',
      argument('NewExternalPort') === running && argument('NewInternalClient') === LAN_ADDRESS && argument('NewLeaseDuration') === '0',
      JSON.stringify(added))

    await page.getByTestId('upnp-list').click()
    const opened = page.getByTestId('upnp-mapping').filter({ hasText: 'Hollowmere' })
    await opened.waitFor()
    const game = page.getByTestId('upnp-mapping').filter({ hasText: 'Game' })
    check('the opened port is listed as permanent', (await opened.textContent())?.includes('permanent'), await opened.textContent())
    check('a UDP mapping offers no Close', (await game.getByTestId('upnp-close').count()) === 0)
    await page.screenshot({ path: join(outputDir, 'network-router.png'), fullPage: true })
    await opened.getByTestId('upnp-close').click()
    await opened.waitFor({ state: 'detached' })
    check('Close removes the mapping', gateway.logged().some((entry) => entry.action === 'DeletePortMapping'))
    check('the UDP mapping stays', (await game.count()) === 1)
  } finally {
    gateway.child.kill('SIGTERM')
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
