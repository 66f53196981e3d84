// Commands to the desktop window shell: one message per call through the shell's script message handler,
// answered with the JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}.
import { errorMessage } from '../errors'

export class ShellCommandError extends Error {
  // True when the window refused the command itself (this page may not call it): asking again cannot help.
  readonly refused: boolean

  constructor(message: string, refused = false) {
    super(message)
    this.name = 'ShellCommandError'
    this.refused = refused
  }
}

export function isRefusal(error: unknown): boolean {
  return error instanceof ShellCommandError && error.refused
}

// The value of a reply, or a ShellCommandError with its error text.
export function decodeReply(reply: unknown): unknown {
  let parsed: unknown
  try {
    parsed = typeof reply === 'string' ? JSON.parse(reply) : reply
  } catch {
    throw new ShellCommandError('The window shell sent an unreadable reply')
  }
  if (parsed && typeof parsed === 'object' && 'ok' in parsed) {
    const answer = parsed as { ok: unknown; value?: unknown; error?: unknown; refused?: unknown }
    if (answer.ok === true) return answer.value ?? null
    if (answer.ok === false)
      throw new ShellCommandError(errorMessage(answer.error ?? 'Unknown error'), answer.refused === true)
  }
  throw new ShellCommandError('The window shell sent an unreadable reply')
}

export type CommandArgs = Record<string, unknown>

export async function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.quillmarsh
  if (!handler) throw new ShellCommandError('Not running inside the desktop window')
  let reply: unknown
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }))
  } catch (error) {
    throw new ShellCommandError(errorMessage(error))
  }
  return decodeReply(reply) as T
}

// A command whose failure must not disturb the page: the failure is logged under `tag` and `neutral` answered.
export async function invokeGuarded<T>(tag: string, cmd: string, args: CommandArgs, neutral: T): Promise<T> {
  try {
    return await invoke<T>(cmd, args)
  } catch (error) {
    console.warn(`[${tag}] ${cmd} failed: ${errorMessage(error)}`)
    return neutral
  }
}

// A local file path as a URL of the shell's asset scheme.
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`
}
