// A model download from Settings › Add-on settings in Chromium against the real HTTP server's copy of the page,
// whose catalogue points vit-v3's two files at a loopback HTTPS hub (started by the test server, with its test
// authority trusted) that drips them out slowly, pinned to the bytes it serves. Download on vit-v3: the badge reads
// "Downloading N%" with N strictly between 0 and 100 and a progress bar at N, then "Downloaded" and "On disk"; the
// model's folder holds both files and no *.part. Screenshots of the download under way and done go to the output
// folder.
//   node model_downloads.mjs <quillmarsh_serve_for_tests> <frontend dir> <output dir>
import { readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { testServerTest } from './testServer.mjs'

// The test server's own sizes (serve_for_tests.cpp): the files must arrive whole.
const MODEL_SIZE = 8 * 1024 * 1024 + 17
const TAGS_SIZE = 'tag_id,name,category,count\n'.length + 512 * 1024 + 1

async function run(page, base, { check, outputDir }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))

  await page.goto(`${base}/settings`)
  await page.getByTestId('settings-nav').getByRole('link', { name: 'Add-on settings' }).click()
  await page.waitForURL(`${base}/settings/addon-settings`)
  const row = page.locator('[data-testid="model-row"][data-model="vit-v3"]')
  const badge = row.getByTestId('model-badge')
  await badge.waitFor()
  check('vit-v3 starts Not downloaded', (await badge.textContent()) === 'Not downloaded', await badge.textContent())
  const folder = await row.getByTestId('model-dir').textContent()

  await row.getByTestId('model-download').click()
  // Watched in the page at every frame, so any percentage the page draws counts.
  const under_way = await page.waitForFunction(
    () => {
      const shown = document.querySelector('[data-testid="model-row"][data-model="vit-v3"]')
      const text = shown?.querySelector('[data-testid="model-badge"]')?.textContent ?? ''
      const match = /^Downloading (\d+)%$/.exec(text)
      if (!match || Number(match[1]) <= 0 || Number(match[1]) >= 100) return null
      const bar = shown.querySelector('[data-testid="model-progress"]')
      return { text, percent: Number(match[1]), bar: bar?.getAttribute('aria-valuenow') ?? null }
    },
    null,
    { timeout: 60_000, polling: 'raf' },
  )
  const seen = await under_way.jsonValue()
  check('the badge reads "Downloading N%" with N between 0 and 100', seen.percent > 0 && seen.percent < 100, seen.text)
  check('with a progress bar at N', seen.bar === String(seen.percent), `bar ${seen.bar}, ${seen.text}`)
  await page.screenshot({ path: join(outputDir, 'downloading.png'), fullPage: true })

  await page.waitForFunction(
    () =>
      document.querySelector('[data-testid="model-row"][data-model="vit-v3"] [data-testid="model-badge"]')?.textContent ===
      'Downloaded',
    null,
    { timeout: 90_000 },
  )
  check('then it reads Downloaded', (await badge.textContent()) === 'Downloaded')
  const disk = row.getByTestId('model-disk')
  check('and On disk', (await disk.count()) === 1 && (await disk.textContent()) === 'On disk')
  check('the progress bar is gone', (await row.getByTestId('model-progress').count()) === 0)
  check('no download is offered', (await row.getByTestId('model-download').count()) === 0)
  await page.screenshot({ path: join(outputDir, 'downloaded.png'), fullPage: true })

  const names = readdirSync(folder).sort()
  check('no *.part is left in the model folder', !names.some((name) => name.endsWith('.part')), names.join(', '))
  check('both files are there, whole', names.join(',') === 'model.onnx,selected_tags.csv' &&
    statSync(join(folder, 'model.onnx')).size === MODEL_SIZE && statSync(join(folder, 'selected_tags.csv')).size === TAGS_SIZE,
    names.join(', '))
  check('the page raised no script errors', pageErrors.length === 0, pageErrors.join('; '))
}

await testServerTest('model_downloads', { serverArgs: ['--model-hub', 'drip'], limitMs: 170_000, run })
