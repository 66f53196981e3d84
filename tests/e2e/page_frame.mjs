// The page frame in Debian's Chromium against the real HTTP server's copy of the page: the loading screen
// until /health answers (retrying every 500 ms), client-side routes loaded directly through the server's
// single-page fallback, redirects, and no title bar in a browser. Screenshots go to the output folder.
//   node page_frame.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { join } from 'node:path'
import { holds } from './program.mjs'
import { testServerTest } from './testServer.mjs'

const HEALTH_FAILURES = 3

async function run(page, base, { check, outputDir }) {
  const pageErrors = []
  const failedRequests = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  page.on('response', (response) => {
    if (response.status() >= 400) failedRequests.push(`${response.status()} ${response.url()}`)
  })

  // 1. The server does not answer /health at first: the loading screen stays and the page retries.
  const healthRequests = []
  let healthAnswers = false
  await page.route('**/health', async (route) => {
    healthRequests.push(Date.now())
    if (healthAnswers) await route.continue()
    else await route.abort('connectionrefused')
  })
  await page.goto(`${base}/`)
  const loading = page.getByTestId('loading-screen')
  await loading.waitFor()
  check('the loading screen says it starts the backend', (await loading.textContent()).includes('Starting backend...'))
  await page.waitForFunction(
    (count) => document.querySelector('[data-testid="startup-log"]')?.textContent.includes(`attempt ${count}`),
    HEALTH_FAILURES,
  )
  await page.screenshot({ path: join(outputDir, 'loading-screen.png') })
  const gaps = healthRequests.slice(1).map((time, i) => time - healthRequests[i])
  check('failed health checks are retried about 500 ms apart', gaps.length >= HEALTH_FAILURES - 1 && gaps.every((gap) => gap >= 400), `gaps ${gaps}`)
  check('the page stays on the loading screen meanwhile', await loading.isVisible())

  healthAnswers = true
  const heading = page.getByTestId('view-heading')
  await heading.waitFor()
  check('the loading screen gives way once /health answers', !(await loading.isVisible()))
  check('"/" shows the gallery', (await heading.textContent()) === 'Images')
  check('a browser gets no title bar', (await page.getByTestId('title-bar').count()) === 0)
  await page.screenshot({ path: join(outputDir, 'gallery.png') })
  await page.unroute('**/health')

  // 2. Client-side routes loaded directly: the server answers them with the page shell.
  const routes = [
    ['/settings/network', '/settings/network', 'Settings', 'Network'],
    ['/settings', '/settings', 'Settings', 'Directories'],
    ['/online', '/settings/fediverse', 'Settings', 'Fediverse'],
    ['/directories', '/settings', 'Settings', 'Directories'],
    ['/collections', '/collections', 'Collections', null],
  ]
  for (const [path, finalPath, title, section] of routes) {
    const response = await page.goto(`${base}${path}`)
    check(`${path} is answered with the page shell`, response.status() === 200 && (await response.text()).includes('<div id="root"></div>'))
    await page.waitForURL(`${base}${finalPath}`)
    await heading.waitFor()
    check(`${path} shows ${title}`, (await heading.textContent()) === title)
    if (section) {
      const sectionHeading = page.getByTestId('settings-section-heading')
      check(`${path} shows the ${section} section`, (await sectionHeading.textContent()) === section)
    }
    if (path === '/settings/network') await page.screenshot({ path: join(outputDir, 'settings-network.png') })
  }

  // A share link's page stands alone: an unknown link says so, without the app's navigation.
  const response = await page.goto(`${base}/watch/abc123`)
  check('/watch/abc123 is answered with the page shell', response.status() === 200 && (await response.text()).includes('<div id="root"></div>'))
  const gone = page.getByTestId('watch-gone')
  await gone.waitFor()
  check('an unknown share link says it has expired or was revoked', (await gone.textContent()) === 'This link has expired or was revoked.')
  check('the watch page has no navigation', (await page.getByTestId('main-nav').count()) === 0)
  await page.goto(`${base}/collections`)
  await heading.waitFor()

  // 3. Navigation on the client.
  await page.getByRole('link', { name: 'Music' }).click()
  await page.waitForURL(`${base}/music`)
  // The router draws the new view in a transition, after the address has changed.
  check('the navigation opens the music view', await holds(async () => (await heading.textContent()) === 'Music'), await heading.textContent())

  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
  // The unknown share link's 404 is the answer the watch page reads, not a failure.
  const failures = failedRequests.filter((line) => line !== `404 ${base}/api/share/abc123/info`)
  check('no request failed', failures.length === 0, failures.join('; '))
}

await testServerTest('page_frame', { serverArgs: [], limitMs: 120_000, run })
