// A helper process driven over its standard input and output, one JSON value a line: its first line announces it
// (a stand-in backend's origin, say), and each command written after that gets the next line as its answer.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

// Resolves with { child, first, ask } once the first line came; rejects when the process ends before it.
export function startLineProcess(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const waiting = []
  let settleFirst = null
  const firstLine = new Promise((resolvePromise, reject) => {
    settleFirst = resolvePromise
    child.once('exit', (code) => reject(new Error(`${command} ended (status ${code})`)))
  })
  lines.on('line', (line) => {
    if (settleFirst) {
      const settle = settleFirst
      settleFirst = null
      settle(JSON.parse(line))
    } else waiting.shift()?.(JSON.parse(line))
  })
  const ask = (value) =>
    new Promise((resolvePromise) => {
      waiting.push(resolvePromise)
      child.stdin.write(`${JSON.stringify(value)}\n`)
    })
  return firstLine.then((first) => ({ child, first, ask }))
}
