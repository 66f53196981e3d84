import { describe, expect, it, vi } from 'vitest'
import { desktopKeys, type KeyStore, type StoredKeyPairs } from './desktopKeys'

function memoryStore(): KeyStore & { saved: StoredKeyPairs[] } {
  const saved: StoredKeyPairs[] = []
  return {
    saved,
    load: vi.fn(async () => saved.at(-1) ?? null),
    save: vi.fn(async (keys: StoredKeyPairs) => {
      saved.push(keys)
    }),
  }
}

describe('desktopKeys', () => {
  it('makes one set on first use and keeps it', async () => {
    const store = memoryStore()
    const [first, second] = await Promise.all([desktopKeys(store), desktopKeys(store)])
    expect(store.saved).toHaveLength(1)
    expect(second.fingerprint).toBe(first.fingerprint)
    expect((await desktopKeys(store)).fingerprint).toBe(first.fingerprint)
  })

  it('reads the stored set back after a restart of the page', async () => {
    const store = memoryStore()
    const made = await desktopKeys(store)
    const reopened: KeyStore = { load: async () => store.saved[0]!, save: vi.fn() }
    const read = await desktopKeys(reopened)
    expect(read.fingerprint).toBe(made.fingerprint)
    expect(reopened.save).not.toHaveBeenCalled()
  })

  it('tries again after a store that failed', async () => {
    let fail = true
    const store = memoryStore()
    const flaky: KeyStore = {
      load: async () => {
        if (fail) throw new Error('IndexedDB is closed')
        return store.load()
      },
      save: (keys) => store.save(keys),
    }
    await expect(desktopKeys(flaky)).rejects.toThrow('IndexedDB is closed')
    fail = false
    expect((await desktopKeys(flaky)).fingerprint).toHaveLength(43)
  })
})

describe('thisDesktopKeys', () => {
  it('keeps the keys for the page’s life when the web view has no IndexedDB', async () => {
    const { thisDesktopKeys } = await import('./desktopKeys')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(typeof indexedDB).toBe('undefined')
    const first = await thisDesktopKeys()
    expect((await thisDesktopKeys()).fingerprint).toBe(first.fingerprint)
    expect(warn).toHaveBeenCalledTimes(1)
  })
})
