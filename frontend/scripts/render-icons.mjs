// Renders the page icons from their SVG sources into public/, where the build picks them up.
import { Resvg } from '@resvg/resvg-js'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const icons = [
  { source: 'brand/icon.svg', target: 'public/icon.png', width: 512 },
  { source: 'brand/logo.svg', target: 'public/logo.png', width: 265 },
]

mkdirSync(join(root, 'public'), { recursive: true })
for (const { source, target, width } of icons) {
  const svg = readFileSync(join(root, source))
  const png = new Resvg(svg, { fitTo: { mode: 'width', value: width }, font: { loadSystemFonts: false } })
    .render()
    .asPng()
  writeFileSync(join(root, target), png)
}
