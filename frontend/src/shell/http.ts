// Requests to other servers sent by the program (the shell's HTTP fetch), outside the page's origin rules.
import { invoke } from './core'

export const PAIRING_TIMEOUT_MS = 10_000

export interface ShellResponse {
  status: number
  statusText: string
  body: unknown
}

function toBase64(text: string): string {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  for (const byte of bytes) binary += String.fromCharCode(byte)
  return btoa(binary)
}

function fromBase64(text: string): string {
  const binary = atob(text)
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  return new TextDecoder().decode(bytes)
}

// A JSON request through the shell; the body is parsed when it is JSON, else kept as text.
export async function shellFetchJson(method: string, url: string, body?: unknown): Promise<ShellResponse> {
  const headers: [string, string][] = [['Content-Type', 'application/json']]
  const opened = (await invoke<{ rid: number }>('plugin:http|fetch', {
    clientConfig: {
      method,
      url,
      headers,
      data: body === undefined ? null : toBase64(JSON.stringify(body)),
      connectTimeout: PAIRING_TIMEOUT_MS,
    },
  })) ?? { rid: -1 }
  const rid = opened.rid
  let timer: ReturnType<typeof setTimeout> | undefined
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      void invoke('plugin:http|fetch_cancel', { rid }).catch(() => {})
      reject(new Error(`timeout of ${PAIRING_TIMEOUT_MS}ms exceeded`))
    }, PAIRING_TIMEOUT_MS)
  })
  try {
    const head = await Promise.race([invoke<{ status: number; statusText?: string }>('plugin:http|fetch_send', { rid }), timeout])
    const raw = fromBase64(await invoke<string>('plugin:http|fetch_read_body', { rid }))
    let parsed: unknown = raw
    try {
      parsed = raw === '' ? null : JSON.parse(raw)
    } catch {
      // Not JSON: the caller reads the status alone.
    }
    return { status: head.status, statusText: head.statusText ?? '', body: parsed }
  } finally {
    clearTimeout(timer)
  }
}
