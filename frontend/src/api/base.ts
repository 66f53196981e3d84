import type { PageEnvironment } from '../env'

// Where API requests and media paths go.
export interface ApiTarget {
  // Prefix of every API path ("/api" relative, or absolute in the desktop shell).
  base: string
  // Origin that media paths returned by the server are made absolute against; null keeps them relative.
  mediaOrigin: string | null
}

export const BROWSER_TARGET: ApiTarget = { base: '/api', mediaOrigin: null }

// The program's own server as the desktop shell reaches it: the page's origin is the shell's scheme, so
// every request names the loopback address and the port the program reports.
export function localServerTarget(port: number): ApiTarget {
  const origin = `http://127.0.0.1:${port}`
  return { base: `${origin}/api`, mediaOrigin: origin }
}

// Another server's library through the program's relay: API paths under /remote/api and media paths under
// /remote, both on the loopback server, which adds the server's token.
export function remoteServerTarget(port: number): ApiTarget {
  const origin = `http://127.0.0.1:${port}`
  return { base: `${origin}/remote/api`, mediaOrigin: `${origin}/remote` }
}

export function isRemoteTarget(target: ApiTarget): boolean {
  return target.base.endsWith('/remote/api')
}

export function selectApiTarget(env: PageEnvironment, port: number | null, remote = false): ApiTarget {
  if (env.devServer || !env.inShell) return BROWSER_TARGET
  if (port === null) throw new Error('The program has not reported its port yet')
  return remote ? remoteServerTarget(port) : localServerTarget(port)
}

// The answer of `backend_get_port`, checked.
export function validatePort(value: unknown): number {
  if (typeof value !== 'number' || !Number.isInteger(value) || value < 1024 || value > 65535)
    throw new Error('The local pairing service reported an invalid port')
  return value
}
