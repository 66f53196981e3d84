// The page's event catalogue against the program's (src/services/event_catalogue.h), and the program's sources
// against naming an event anywhere else: a change on one side fails here until the other follows.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { EVENT_CATALOGUE, type MemberKind } from './events'

// The test runs in a browser-like environment, where the module's own URL is no file path.
const SOURCES = join(__dirname, '..', '..', '..', 'src')
const HEADER = join(SOURCES, 'services', 'event_catalogue.h')

const KINDS: Record<string, MemberKind> = {
  Integer: 'integer',
  Text: 'text',
  Boolean: 'boolean',
  IntegerOrNull: 'integer or null',
  TextOrNull: 'text or null',
  TextList: 'text list',
}

// type -> member -> kind, as the header declares them.
function programCatalogue(): Record<string, Record<string, MemberKind>> {
  const header = readFileSync(HEADER, 'utf8')
  const types = new Map([...header.matchAll(/constexpr std::string_view (k\w+) = "(\w+)";/g)].map((m) => [m[1], m[2]]))
  const members = new Map(
    [...header.matchAll(/constexpr EventMember (k\w+)\[\] = \{([\s\S]*?)\};/g)].map((m) => [
      m[1],
      Object.fromEntries([...m[2].matchAll(/\{"(\w+)", (\w+)\}/g)].map(([, name, kind]) => [name, KINDS[kind] ?? kind])),
    ]),
  )
  const records = [...header.matchAll(/EventRecord\{(k\w+), catalogue::(k\w+)\}/g)]
  expect(records.length).toBeGreaterThan(0)
  return Object.fromEntries(records.map(([, type, data]) => [types.get(type) ?? type, members.get(data) ?? {}]))
}

function sourceFiles(): string[] {
  return (readdirSync(SOURCES, { recursive: true }) as string[])
    .filter((name) => /\.(cpp|h)$/.test(name))
    .map((name) => join(SOURCES, name))
}

describe('the event catalogue', () => {
  it('lists the types and data members the program declares, of the same kinds', () => {
    const sorted = (catalogue: Record<string, Record<string, string>>) =>
      Object.fromEntries(
        Object.entries(catalogue)
          .sort(([a], [b]) => a.localeCompare(b))
          .map(([type, members]) => [type, Object.fromEntries(Object.entries(members).sort())]),
      )
    expect(sorted(EVENT_CATALOGUE)).toEqual(sorted(programCatalogue()))
  })

  it('is the only place of the program that spells an event type', () => {
    const quoted = Object.keys(EVENT_CATALOGUE).map((type) => `"${type}"`)
    // The settings document's section of the same name, not the event.
    const settingsSection = (file: string, literal: string) =>
      literal === '"family_mode"' && /[\\/](config|routes[\\/]settings)[\\/]/.test(file)
    const strays = sourceFiles()
      .filter((file) => file !== HEADER)
      .flatMap((file) => {
        const text = readFileSync(file, 'utf8')
        return quoted
          .filter((literal) => text.includes(literal) && !settingsSection(file, literal))
          .map((literal) => `${file}: ${literal}`)
      })
    expect(strays).toEqual([])
  })
})
