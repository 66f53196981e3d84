// Test-only: the desktop window's script message handler, answering each command from a table of bodies (a body
// that throws answers the command's error) and keeping every call. A command without a body answers as the program
// does for one it does not have yet.
export interface BridgeCall {
  cmd: string
  args: Record<string, unknown>
}

export type CommandBodies = Record<string, (args: Record<string, unknown>) => unknown>

export function installFakeBridge(bodies: CommandBodies) {
  const calls: BridgeCall[] = []
  window.webkit = {
    messageHandlers: {
      quillmarsh: {
        postMessage: async (message: string) => {
          const call = JSON.parse(message) as BridgeCall
          calls.push(call)
          const body = bodies[call.cmd]
          if (!body) return JSON.stringify({ ok: false, error: `Command ${call.cmd} is not available yet` })
          try {
            return JSON.stringify({ ok: true, value: (await body(call.args)) ?? null })
          } catch (error) {
            return JSON.stringify({ ok: false, error: (error as Error).message })
          }
        },
      },
    },
  }
  const named = (cmd: string) => calls.filter((call) => call.cmd === cmd)
  return { calls, named }
}
