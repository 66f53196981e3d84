// This desktop's one set of pairing keys: an ECDSA P-256 key that signs the grant's challenge and an RSA-OAEP key
// that opens the sealed grants. The private halves are made non-extractable and live only in the web view's
// IndexedDB, so no script can read them out; the same keys every time mean that pairing again with a server
// replaces this desktop's device entry there instead of adding another.
import { toBase64, toBase64Url } from './base64'
import { RSA_OAEP_256 } from './envelope'

export interface DesktopKeys {
  signing: CryptoKeyPair
  encryption: CryptoKeyPair
  // Standard base64 of the DER SubjectPublicKeyInfo.
  signingSpki: string
  encryptionSpki: string
  fingerprint: string
}

export interface StoredKeyPairs {
  signing: CryptoKeyPair
  encryption: CryptoKeyPair
}

export interface KeyStore {
  load(): Promise<StoredKeyPairs | null>
  save(keys: StoredKeyPairs): Promise<void>
}

const RSA_KEY = { ...RSA_OAEP_256, modulusLength: 2048, publicExponent: Uint8Array.of(1, 0, 1) }

// SHA-256 over the signing key's text, one zero byte and the encryption key's text (the base64 texts as sent, not
// the decoded keys), base64url: the name both servers give this key set.
export async function keyFingerprint(signingSpki: string, encryptionSpki: string): Promise<string> {
  const bytes = new TextEncoder().encode(`${signingSpki}\0${encryptionSpki}`)
  return toBase64Url(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))
}

async function spkiText(key: CryptoKey): Promise<string> {
  return toBase64(new Uint8Array(await crypto.subtle.exportKey('spki', key)))
}

export async function generateKeyPairs(): Promise<StoredKeyPairs> {
  const signing = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify'])
  const encryption = await crypto.subtle.generateKey(RSA_KEY, false, ['encrypt', 'decrypt'])
  return { signing, encryption }
}

export async function describeKeys(pairs: StoredKeyPairs): Promise<DesktopKeys> {
  const signingSpki = await spkiText(pairs.signing.publicKey)
  const encryptionSpki = await spkiText(pairs.encryption.publicKey)
  return { ...pairs, signingSpki, encryptionSpki, fingerprint: await keyFingerprint(signingSpki, encryptionSpki) }
}

// ---- IndexedDB

const DATABASE = 'quillmarsh-pairing'
const STORE = 'keys'
const ENTRY = 'desktop'

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error ?? new Error('IndexedDB request failed'))
  })
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  const open = factory.open(DATABASE, 1)
  open.onupgradeneeded = () => open.result.createObjectStore(STORE)
  return request(open)
}

interface Entry {
  signingPrivate: CryptoKey
  signingPublic: CryptoKey
  encryptionPrivate: CryptoKey
  encryptionPublic: CryptoKey
}

export function indexedDbKeyStore(factory: IDBFactory = indexedDB): KeyStore {
  return {
    async load() {
      const db = await openDatabase(factory)
      try {
        const entry = (await request(db.transaction(STORE, 'readonly').objectStore(STORE).get(ENTRY))) as Entry | undefined
        if (!entry?.signingPrivate || !entry.signingPublic || !entry.encryptionPrivate || !entry.encryptionPublic) return null
        return {
          signing: { privateKey: entry.signingPrivate, publicKey: entry.signingPublic },
          encryption: { privateKey: entry.encryptionPrivate, publicKey: entry.encryptionPublic },
        }
      } finally {
        db.close()
      }
    },
    async save(keys) {
      const db = await openDatabase(factory)
      try {
        const entry: Entry = {
          signingPrivate: keys.signing.privateKey,
          signingPublic: keys.signing.publicKey,
          encryptionPrivate: keys.encryption.privateKey,
          encryptionPublic: keys.encryption.publicKey,
        }
        const transaction = db.transaction(STORE, 'readwrite')
        transaction.objectStore(STORE).put(entry, ENTRY)
        await new Promise<void>((resolve, reject) => {
          transaction.oncomplete = () => resolve()
          transaction.onerror = () => reject(transaction.error ?? new Error('IndexedDB write failed'))
          transaction.onabort = () => reject(transaction.error ?? new Error('IndexedDB write aborted'))
        })
      } finally {
        db.close()
      }
    },
  }
}

// The stored keys, or a new set made and stored on first use. One promise per store, so two views asking at
// once get the same keys.
const pending = new WeakMap<KeyStore, Promise<DesktopKeys>>()

export function desktopKeys(store: KeyStore): Promise<DesktopKeys> {
  let keys = pending.get(store)
  if (!keys) {
    keys = (async () => {
      const stored = await store.load()
      if (stored) return describeKeys(stored)
      const fresh = await generateKeyPairs()
      await store.save(fresh)
      return describeKeys(fresh)
    })()
    keys.catch(() => pending.delete(store))
    pending.set(store, keys)
  }
  return keys
}

// Keys kept only while the page lives: the fallback when the web view has no IndexedDB for the page's origin.
export function memoryKeyStore(): KeyStore {
  let kept: StoredKeyPairs | null = null
  return {
    load: async () => kept,
    save: async (keys) => {
      kept = keys
    },
  }
}

let defaultStore: KeyStore | null = null
let fallbackStore: KeyStore | null = null

// This desktop's keys from IndexedDB. Without a usable IndexedDB the keys last until the page is reloaded: pairing
// still works, but pairing the same server again later adds a device entry there instead of renewing this one.
export async function thisDesktopKeys(): Promise<DesktopKeys> {
  if (!fallbackStore) {
    try {
      defaultStore ??= indexedDbKeyStore()
      return await desktopKeys(defaultStore)
    } catch (error) {
      console.warn(`[Pairing] the desktop keys cannot be kept in IndexedDB: ${error instanceof Error ? error.message : String(error)}`)
      fallbackStore = memoryKeyStore()
    }
  }
  return desktopKeys(fallbackStore)
}
