// The one-time exchange of a user name and password for the server's own token; only the token is kept.
import { errorText } from '../api/client'
import { shellFetchJson, type ShellResponse } from '../shell/http'

const LOOPBACK = /^https?:\/\/(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?(\/|$)/i

export type JsonPost = (url: string, body: unknown) => Promise<ShellResponse>

// Loopback addresses are reached by the page itself; others through the program, outside the page's origin rules.
export const postJson: JsonPost = async (url, body) => {
  if (!LOOPBACK.test(url)) return shellFetchJson('POST', url, body)
  const response = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  const textBody = await response.text()
  let parsed: unknown = textBody
  try {
    parsed = textBody === '' ? null : JSON.parse(textBody)
  } catch {
    // Not JSON: only the status is read.
  }
  return { status: response.status, statusText: response.statusText, body: parsed }
}

export async function exchangePassword(address: string, username: string, password: string, post: JsonPost = postJson): Promise<string> {
  const answer = await post(`${address}/api/users/login`, { username, password })
  if (answer.status < 200 || answer.status >= 300)
    throw new Error(errorText(answer.body, `Server returned ${answer.status}`))
  const token = (answer.body as { token?: unknown } | null)?.token
  if (typeof token !== 'string' || token === '') throw new Error('The server did not issue a device credential')
  return token
}
