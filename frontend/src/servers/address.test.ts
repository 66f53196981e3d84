import { describe, expect, it } from 'vitest'
import { advertisedAddresses, candidateAddresses, chooseAddresses, normalizeAddress } from './address'

describe('address normalisation', () => {
  it.each([
    ['192.168.1.20:8790', 'http://192.168.1.20:8790'],
    ['  nas.local:8790/ ', 'http://nas.local:8790'],
    ['https://nas.example:8443', 'https://nas.example:8443'],
    ['HTTPS://Nas.example', 'HTTPS://Nas.example'],
    ['http://10.0.0.2:8790//', 'http://10.0.0.2:8790'],
    ['', ''],
    ['   ', ''],
  ])('%j becomes %j', (input, expected) => {
    expect(normalizeAddress(input)).toBe(expected)
  })
})

const server = (overrides: Partial<Parameters<typeof chooseAddresses>[0]> = {}) => ({
  url: 'http://a:1',
  fallbackUrl: null,
  advertised: [],
  lastUrl: null,
  ...overrides,
})

describe('addresses tried', () => {
  it('lists the address, the fallback and the advertised ones, without duplicates', () => {
    expect(candidateAddresses(server({ fallbackUrl: 'b:2', advertised: ['http://c:3', 'http://a:1', 'http://b:2/'] }))).toEqual([
      'http://a:1',
      'http://b:2',
      'http://c:3',
    ])
  })

  it.each([
    // [what, server, addresses that answer, probed in order, chosen url, fallback]
    ['the last address that answered wins without probing', server({ fallbackUrl: 'http://b:2', lastUrl: 'http://b:2' }), ['http://a:1'], [], 'http://b:2', 'http://a:1'],
    ['one address is taken without probing', server(), [], [], 'http://a:1', null],
    ['the first that answers, in order', server({ fallbackUrl: 'http://b:2', advertised: ['http://c:3'] }), ['http://b:2', 'http://c:3'], ['http://a:1', 'http://b:2'], 'http://b:2', 'http://a:1'],
    ['none answers: the first, with the next as fallback', server({ fallbackUrl: 'http://b:2', advertised: ['http://c:3'] }), [], ['http://a:1', 'http://b:2', 'http://c:3'], 'http://a:1', 'http://b:2'],
    ['the address itself answers: the fallback stays', server({ fallbackUrl: 'http://b:2' }), ['http://a:1', 'http://b:2'], ['http://a:1'], 'http://a:1', 'http://b:2'],
  ] as [string, ReturnType<typeof server>, string[], string[], string, string | null][])('%s', async (_what, saved, answering, probedOrder, url, fallbackUrl) => {
    const probed: string[] = []
    const chosen = await chooseAddresses(saved, async (address) => {
      probed.push(address)
      return answering.includes(address)
    })
    expect(chosen).toEqual({ url, fallbackUrl })
    expect(probed).toEqual(probedOrder)
  })

  it('a probe that fails counts as no answer', async () => {
    const chosen = await chooseAddresses(server({ fallbackUrl: 'http://b:2' }), async (address) => {
      if (address === 'http://a:1') throw new Error('refused')
      return true
    })
    expect(chosen).toEqual({ url: 'http://b:2', fallbackUrl: 'http://a:1' })
  })

  it.each([
    [{ server_id: 'x', server_port: 8790, tailscale_url: 'http://100.64.0.2:8790', local_url: 'http://192.168.1.9:8790' }, ['http://100.64.0.2:8790', 'http://192.168.1.9:8790']],
    [{ tailscale_url: null, local_url: 'http://192.168.1.9:8790' }, ['http://192.168.1.9:8790']],
    [{ tailscale_url: 5, local_url: '' }, []],
    [null, []],
    ['text', []],
  ])('advertised addresses of %j', (body, expected) => {
    expect(advertisedAddresses(body)).toEqual(expected)
  })
})
