// The tile menu and Settings › Servers in Chromium against the real program: in a browser the menu offers Open
// and Share… and the Servers section says where other servers are used; with the desktop window's bridge (a fake that
// records the commands) the menu offers Copy image and Show in folder, answers "Copied to clipboard!", and the
// Servers section lists "This device" and adds a server. The menu is driven by the pointer and by the keyboard
// (Shift+F10, the context-menu key, the arrows, Enter and Escape). Screenshots go to the output folder.
//   with-display node tile_menu.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { fakeShellScript, holds, waitFor } from './program.mjs'

const run = promisify(execFile)
const { check, outputDir, run: runTest } = browserTest('tile_menu')

async function prepare(work) {
  const folder = join(work, 'media')
  mkdirSync(folder, { recursive: true })
  for (let i = 0; i < 3; i++)
    await run('vips', ['gaussnoise', join(folder, `pic-${i}.png`), '96', '64', '--mean', String(60 + i * 40), '--sigma', '30', '--seed', String(i)])
  return { folder, folders: [folder] }
}

// Answers of the commands this test adds to the fake bridge; each call is still recorded in window.__shellCalls.
const MORE_ANSWERS = `{
  const post = window.webkit.messageHandlers.quillmarsh.postMessage
  const more = {
    copy_image_to_clipboard: { success: true },
    show_image_context_menu: null,
    load_paired_server_credentials: {},
    store_paired_server_credentials: null,
    set_remote_proxy: null,
    test_remote_server: { success: true },
  }
  window.webkit.messageHandlers.quillmarsh.postMessage = async (text) => {
    const { cmd, args } = JSON.parse(text)
    if (!(cmd in more)) return post(text)
    window.__shellCalls.push({ cmd, args })
    return JSON.stringify({ ok: true, value: more[cmd] })
  }
}`

async function scenario({ context, page, base, port, folder }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const shot = (name, target = page) =>
    target.screenshot({ path: join(outputDir, `${name}.png`), animations: 'disabled', caret: 'hide' })
  const entries = (target) => target.getByRole('menu').getByRole('menuitem').allTextContents()
  const focusedTestId = (target) => target.evaluate(() => document.activeElement?.dataset?.testid ?? null)

  // In a browser.
  await page.goto(`${base}/`)
  const tile = page.getByTestId('gallery-tile').first()
  await tile.waitFor()
  await tile.click({ button: 'right' })
  check('a right-click opens the page’s own menu', await page.getByRole('menu').isVisible())
  // Share… joins once the page knows the primary library, whose items these are; the open menu follows.
  const browserEntries = await holds(async () => JSON.stringify(await entries(page)) === '["Open","Share…"]')
  check('in a browser the menu offers Open and Share…', browserEntries, JSON.stringify(await entries(page)))
  await shot('browser-menu')
  await page.mouse.click(5, 700)
  await waitFor('the menu to close on a click outside', async () => !(await page.getByRole('menu').isVisible()))
  await waitFor('the keyboard back on the tile after a click outside', async () => (await focusedTestId(page)) === 'gallery-tile')
  check('a click outside gives the keyboard back to the tile', true)

  await tile.focus()
  await page.keyboard.press('Shift+F10')
  await page.getByRole('menu').waitFor()
  check('Shift+F10 opens it with Open focused', (await page.evaluate(() => document.activeElement?.textContent)) === 'Open')
  await page.keyboard.press('Escape')
  await waitFor('Escape to close the menu', async () => !(await page.getByRole('menu').isVisible()))
  check('Escape gives the keyboard back to the tile', (await focusedTestId(page)) === 'gallery-tile')
  await page.keyboard.press('ContextMenu')
  await page.getByRole('menu').waitFor()
  await page.keyboard.press('Enter')
  await page.getByTestId('media-lightbox').waitFor()
  check('the context-menu key and Enter open the item', true)
  await shot('browser-open-from-menu')

  await page.goto(`${base}/settings/servers`)
  const note = page.getByTestId('servers-browser-note')
  await note.waitFor()
  check('in a browser Settings › Servers says where other servers are used',
    (await note.textContent()) === 'Other servers are used from the desktop program')
  await shot('browser-servers')

  // With the desktop window's bridge.
  const desktop = await context.newPage()
  desktop.on('pageerror', (error) => pageErrors.push(error.message))
  await desktop.addInitScript(fakeShellScript(port))
  await desktop.addInitScript(MORE_ANSWERS)
  await desktop.goto(`${base}/`)
  const desktopTile = desktop.getByTestId('gallery-tile').first()
  await desktopTile.waitFor()
  const filename = await desktopTile.getAttribute('data-filename')
  await desktopTile.click({ button: 'right' })
  const desktopEntries = await holds(
    async () => JSON.stringify(await entries(desktop)) === '["Open","Copy image","Show in folder","Share…"]',
  )
  check('in the desktop window the menu adds Copy image and Show in folder', desktopEntries, JSON.stringify(await entries(desktop)))
  await shot('desktop-menu', desktop)
  await desktop.keyboard.press('ArrowDown')
  check('an arrow moves to Copy image', (await desktop.evaluate(() => document.activeElement?.textContent)) === 'Copy image')
  await desktop.keyboard.press('Enter')
  await desktop.getByText('Copied to clipboard!').waitFor()
  await shot('desktop-copied', desktop)
  const calls = await desktop.evaluate(() => window.__shellCalls)
  const menuCall = calls.find((call) => call.cmd === 'show_image_context_menu')
  const copyCall = calls.find((call) => call.cmd === 'copy_image_to_clipboard')
  check('the program is told of the menu with the file’s path',
    menuCall?.args.options.filePath === join(folder, filename) && menuCall.args.options.isVideo === false, JSON.stringify(menuCall))
  check('Copy image sends the item’s absolute file URL on the program’s server',
    typeof copyCall?.args.imageUrl === 'string' && copyCall.args.imageUrl.startsWith(`http://127.0.0.1:${port}/api/images/`),
    JSON.stringify(copyCall))
  await desktopTile.click({ button: 'right' })
  await desktop.getByTestId('tile-menu-show-in-folder').click()
  const shown = (await desktop.evaluate(() => window.__shellCalls)).filter((call) => call.cmd === 'show_in_folder')
  check('Show in folder sends the record’s file path', shown.length === 1 && shown[0].args.path === join(folder, filename),
    JSON.stringify(shown))

  await desktop.goto(`${base}/settings/servers`)
  await desktop.getByTestId('server-add').click()
  await desktop.getByTestId('server-address').fill('192.0.2.10:8790')
  await desktop.getByTestId('server-way-token').check()
  await desktop.getByTestId('server-secret').fill('pasted-token')
  await desktop.getByTestId('server-save').click()
  await waitFor('the added server in the list', async () => (await desktop.getByTestId('server-name').allTextContents()).length === 2)
  const names = await desktop.getByTestId('server-name').allTextContents()
  check('the list shows This device and the added server', JSON.stringify(names) === '["This device","http://192.0.2.10:8790"]',
    JSON.stringify(names))
  const stored = (await desktop.evaluate(() => window.__shellCalls)).filter((call) => call.cmd === 'store_paired_server_credentials')
  check('the token goes to the keyring command', stored.length === 1 && JSON.stringify(Object.values(stored[0].args.credentials)) === '[{"token":"pasted-token"}]',
    JSON.stringify(stored))
  const storage = await desktop.evaluate(() => JSON.stringify({ ...localStorage }))
  check('local storage holds no token', !storage.includes('pasted-token'), storage)
  check('the title bar offers the server switch', (await desktop.getByTestId('title-bar-server').textContent()) === 'This device')
  await shot('desktop-servers', desktop)

  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await runTest({ prepare, imports: 3, scenario })
