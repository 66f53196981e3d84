// Requests as another device of the home network makes them: inside the test's network namespace (tests/netns/run)
// this computer also has 10.1.2.3 (the local network) and 203.0.113.5 (a public address), and a request sent from
// one of them reaches the program as coming from that address.
import { request } from 'node:http'

export const LAN_ADDRESS = '10.1.2.3'
export const PUBLIC_ADDRESS = '203.0.113.5'

// `method` `path` on the program's `port` at `address`, sent from `address`; { status, body } (body: parsed JSON,
// else the text).
export function fromAddress(address, port, method, path, { headers = {}, body } = {}) {
  const text = body === undefined ? undefined : JSON.stringify(body)
  return new Promise((resolve, reject) => {
    const outgoing = request(
      {
        host: address,
        port,
        method,
        path,
        localAddress: address,
        headers: { ...(text === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
      },
      (response) => {
        let answer = ''
        response.setEncoding('utf8')
        response.on('data', (chunk) => (answer += chunk))
        response.on('end', () => {
          let parsed = answer
          try {
            parsed = JSON.parse(answer)
          } catch {
            // Plain text stays text.
          }
          resolve({ status: response.statusCode, body: parsed })
        })
      },
    )
    outgoing.on('error', reject)
    if (text !== undefined) outgoing.write(text)
    outgoing.end()
  })
}

// Whether the test runs in the namespace: this computer must have the local-network address.
export async function inNamespace() {
  const { networkInterfaces } = await import('node:os')
  return Object.values(networkInterfaces())
    .flat()
    .some((entry) => entry?.address === LAN_ADDRESS)
}
