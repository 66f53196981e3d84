// Settings › Mobile in Chromium against the real program, in a network namespace where this computer is 10.1.2.3 on
// the home network and local-network access is on: the QR code shows with its time left; a phone's handshake with
// the code's nonce (sent from 10.1.2.3) pairs it, and the phone appears in the list with a toast; its token reaches
// the addresses; Revoke asks, the row reads revoked and the token is refused at its next request. The companion
// package is offered once placed in `updates` beside the data folder.
// Screenshots of the section go to the output folder.
//   tests/netns/run with-display node mobile.mjs <quillmarsh> <frontend dir> <output dir>
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { browserTest } from './browserTest.mjs'
import { fromAddress, inNamespace, LAN_ADDRESS } from './netnsPeer.mjs'
import { waitFor } from './program.mjs'

const { check, outputDir, run } = browserTest('mobile')

const NO_PACKAGE = "No package: place Hollowmere.apk in the folder updates beside the program's data folder"
const REVOKE_QUESTION = 'Revoke Android device? It loses access at once; pair it again to restore it.'

async function prepare(work) {
  if (!(await inNamespace())) throw new Error(`this test runs in tests/netns/run (no ${LAN_ADDRESS} here)`)
  mkdirSync(join(work, 'data'), { recursive: true })
  writeFileSync(join(work, 'data', 'settings.json'), JSON.stringify({ network: { local_network_enabled: true } }))
  return {}
}

async function scenario({ page, base, port, api, work }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const shot = (name) => page.screenshot({ path: join(outputDir, `${name}.png`), fullPage: true })

  // 1. The code, its time left, nothing to warn about.
  await page.goto(`${base}/settings/mobile`)
  const code = page.getByTestId('pair-qr')
  await code.locator('svg').waitFor()
  const nonce = await code.getAttribute('data-nonce')
  check('the code carries a nonce', /^[0-9a-f-]{36}$/.test(nonce ?? ''), String(nonce))
  await waitFor('the countdown', async () => /^Code valid for (5:00|4:[0-5]\d)$/.test((await page.getByTestId('pair-countdown').textContent()) ?? ''))
  check('the countdown reads m:ss', true)
  check('no warning while the computer has an address and local access is on',
    (await page.getByTestId('pair-no-address').count()) === 0 && (await page.getByTestId('pair-local-off').count()) === 0)
  await page.getByTestId('companion-app-state').filter({ hasText: NO_PACKAGE }).waitFor()
  check('without a package the section says where it goes', true)
  await shot('pair-a-phone')

  // 2. A phone on the home network sends the nonce back.
  const handshake = await fromAddress(LAN_ADDRESS, port, 'POST', '/api/network/verify-handshake', { body: { nonce } })
  check('the handshake from the home network is accepted',
    handshake.status === 200 && handshake.body?.success === true && typeof handshake.body?.token === 'string', JSON.stringify(handshake))
  const token = handshake.body?.token
  const row = page.getByTestId('paired-device').filter({ hasText: 'QR pairing' })
  await row.waitFor()
  check('the phone appears in the list while the code shows', (await row.getByTestId('paired-device-status').textContent()) === 'Active')
  await page.getByTestId('toast').filter({ hasText: 'Paired: Android device' }).waitFor()
  check('a toast tells of the new phone', true)
  await shot('paired-phone')
  const reached = await fromAddress(LAN_ADDRESS, port, 'GET', '/api/network/addresses', { headers: { Authorization: `Bearer ${token}` } })
  check('the phone reaches the addresses with its token', reached.status === 200, JSON.stringify(reached))

  // 3. Revoke asks first, then the phone is locked out at its next request.
  await row.getByTestId('paired-device-revoke').click()
  const dialog = page.getByTestId('revoke-device-dialog')
  await dialog.waitFor()
  check('revoking asks first', (await dialog.textContent())?.includes(REVOKE_QUESTION), await dialog.textContent())
  await shot('revoke-question')
  await dialog.getByRole('button', { name: 'Revoke', exact: true }).click()
  await dialog.waitFor({ state: 'detached' })
  await waitFor('the row to read revoked', async () => /^Revoked /.test((await row.getByTestId('paired-device-status').textContent()) ?? ''))
  check('the row reads revoked', (await row.getByTestId('paired-device-revoke').count()) === 0)
  const refused = await fromAddress(LAN_ADDRESS, port, 'GET', '/api/network/addresses', { headers: { Authorization: `Bearer ${token}` } })
  check('the revoked token is refused', refused.status === 401, JSON.stringify(refused))
  const listed = (await api('/device-pairing/devices')).body?.devices ?? []
  check('the server lists the phone as revoked', listed.length === 1 && listed[0].revokedAt !== null, JSON.stringify(listed))
  await shot('revoked-phone')

  // 4. A new code is a new nonce; the used one is gone.
  await page.getByTestId('pair-new-code').click()
  await waitFor('a new code', async () => {
    const next = await code.getAttribute('data-nonce')
    return next !== null && next !== nonce
  })
  const again = await fromAddress(LAN_ADDRESS, port, 'POST', '/api/network/verify-handshake', { body: { nonce } })
  check('the used nonce is refused', again.status === 400, JSON.stringify(again))

  // 5. The companion package, once placed beside the data folder.
  mkdirSync(join(work, 'updates'), { recursive: true })
  writeFileSync(join(work, 'updates', 'Hollowmere.apk'), Buffer.alloc(4096, 7))
  await page.reload()
  await page.getByTestId('companion-app-state').filter({ hasText: 'The companion app package (version 2.1.0) is offered to phones' }).waitFor()
  check('a placed package is offered', true)
  await shot('companion-app')

  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await run({ prepare, scenario })
