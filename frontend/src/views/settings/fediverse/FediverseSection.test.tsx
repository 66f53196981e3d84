import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { onlineRequest, REQUEST_FAILED, type RemoteItem, type RemotePage, type RemoteSource } from '../../../api/online'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'
import { deleteQuestion, staleBanner } from './text'

const DANBOORU_CAPABILITIES = {
  browse: true,
  search: true,
  fetch_detail: true,
  fetch_original: true,
  authenticate: false,
  upload: false,
  edit_metadata: false,
  delete_remote: false,
  favorite: false,
  moderation_state: false,
  byte_ranges: true,
}

function source(id: string, name: string, change: Partial<RemoteSource> = {}): RemoteSource {
  return {
    source_id: id,
    provider_family: 'danbooru',
    display_name: name,
    normalized_base_url: `http://127.0.0.1:9000/${id}`,
    policy_profile: 'unrestricted',
    enabled: true,
    allow_local_network: true,
    capabilities: { ...DANBOORU_CAPABILITIES },
    last_probe_at: null,
    ...change,
  }
}

function item(id: string, kinds: string[], change: Partial<RemoteItem> = {}): RemoteItem {
  return {
    source_id: 's1',
    remote_post_id: id,
    canonical_url: `http://127.0.0.1:9000/posts/${id}`,
    remote_revision: null,
    title: null,
    tags: ['cat', 'dog'],
    rating: 'g',
    source_url: null,
    width: 640,
    height: 480,
    duration: null,
    media: kinds.map((kind) => ({ kind, asset_url: `http://127.0.0.1:9000/media/${id}-${kind}.png`, mime_type: null, width: 640, height: 480 })),
    ...change,
  }
}

function page(items: RemoteItem[], change: Partial<RemotePage> = {}): RemotePage {
  return { items, page: 1, per_page: 40, total: null, stale: false, next_cursor: null, ...change }
}

interface Connection {
  connection_id: string
  account_display_name: string | null
  trust_state: string
  last_probe_at: string | null
  has_credential: boolean
}

// The online routes over an in-memory store: what the page sends is in fakeServer().requests.
// A probe waits for `probeHeld` before it is answered.
function serveBoards(initial: RemoteSource[], browse: (request: FakeRequest) => unknown = () => page([]), probeHeld: Promise<void> = Promise.resolve()) {
  const sources = [...initial]
  const connections: Record<string, Connection[]> = {}
  let made = 0
  fakeServer().answer({
    'GET /api/online/sources': () => ({ sources }),
    'POST /api/online/sources': ({ body }) => {
      const request = body as { display_name: string; base_url: string; provider_family: string }
      const created = source(`new-${++made}`, request.display_name.trim(), { normalized_base_url: request.base_url, provider_family: request.provider_family })
      sources.push(created)
      return jsonAnswer(201, created)
    },
    'DELETE /api/online/sources/*': ({ path }) => {
      const [, , , , id, , connectionId] = path.split('/')
      if (connectionId) connections[id] = connections[id].filter((entry) => entry.connection_id !== connectionId)
      else sources.splice(sources.findIndex((entry) => entry.source_id === id), 1)
      return new Response(null, { status: 204 })
    },
    'POST /api/online/sources/*': async (request) => {
      const [, , , , id, what] = request.path.split('/')
      if (what === 'probe') {
        await probeHeld
        const found = sources.find((entry) => entry.source_id === id)!
        found.last_probe_at = '2026-12-20T10:00:00Z'
        found.capabilities = { ...found.capabilities, upload: true }
        for (const connection of connections[id] ?? []) Object.assign(connection, { trust_state: 'verified', last_probe_at: found.last_probe_at })
        return { capabilities: found.capabilities, last_probe_at: found.last_probe_at, ok: true }
      }
      const body = request.body as { account_display_name: string | null }
      const connection = { connection_id: `c${++made}`, account_display_name: body.account_display_name, trust_state: 'unverified', last_probe_at: null, has_credential: true }
      ;(connections[id] ??= []).push(connection)
      return jsonAnswer(201, { ...connection, source_id: id })
    },
    'GET /api/online/sources/*': (request) => {
      const [, , , , id, what] = request.path.split('/')
      if (what === 'connections') return { connections: connections[id] ?? [] }
      return browse(request)
    },
  })
}

const entryOf = (name: string) =>
  screen.getAllByTestId('online-source').find((entry) => within(entry).getByTestId('online-source-name').textContent === name)!

const posted = (path: string) => fakeServer().requestsTo('POST', path).map((request) => request.body)

describe('Settings › Fediverse', () => {
  it.each([
    [
      'the defaults',
      {},
      { provider_family: 'tarvobooru', display_name: 'Board', base_url: 'https://board.example', policy_profile: 'unrestricted', allow_local_network: false },
    ],
    [
      'every field changed',
      { family: 'danbooru', policy: 'safe', local: true },
      { provider_family: 'danbooru', display_name: 'Board', base_url: 'https://board.example', policy_profile: 'safe', allow_local_network: true },
    ],
    [
      'hide adult content',
      { policy: 'adult-hidden' },
      { provider_family: 'tarvobooru', display_name: 'Board', base_url: 'https://board.example', policy_profile: 'adult-hidden', allow_local_network: false },
    ],
  ] as const)('adds a source with %s: the body the server gets, then the list read again', async (_, choices, body) => {
    serveBoards([])
    renderPage('/settings/fediverse')
    await screen.findByTestId('online-sources-empty')
    fireEvent.click(screen.getByTestId('online-add-source'))
    const options = (id: string) => [...screen.getByTestId(id).querySelectorAll('option')].map((option) => option.textContent)
    expect(options('online-source-form-family')).toEqual(['TarvoBooru', 'Danbooru'])
    expect(options('online-source-form-policy')).toEqual(['Everything', 'Safe only', 'Hide adult content'])
    expect(screen.getByText('On my local network or this computer (allows plain HTTP)')).toBeTruthy()
    if ('family' in choices) fireEvent.change(screen.getByTestId('online-source-form-family'), { target: { value: choices.family } })
    if ('policy' in choices) fireEvent.change(screen.getByTestId('online-source-form-policy'), { target: { value: choices.policy } })
    if ('local' in choices) fireEvent.click(screen.getByTestId('online-source-form-local'))
    fireEvent.change(screen.getByTestId('online-source-form-name'), { target: { value: 'Board' } })
    fireEvent.change(screen.getByTestId('online-source-form-url'), { target: { value: 'https://board.example' } })
    fireEvent.click(screen.getByTestId('online-source-form-save'))
    await waitFor(() => expect(screen.queryByTestId('online-source-form')).toBeNull())
    expect(posted('/api/online/sources')).toEqual([body])
    expect(screen.getAllByTestId('online-source-name').map((node) => node.textContent)).toEqual(['Board'])
    expect(fakeServer().requestsTo('GET', '/api/online/sources').length).toBe(2)
  })

  it("shows a refusal's detail and keeps the form", async () => {
    serveBoards([])
    fakeServer().answer({ 'POST /api/online/sources': () => jsonAnswer(400, { detail: 'Internet sources must use HTTPS' }) })
    renderPage('/settings/fediverse')
    fireEvent.click(await screen.findByTestId('online-add-source'))
    fireEvent.change(screen.getByTestId('online-source-form-url'), { target: { value: 'http://192.168.1.20:8080/' } })
    fireEvent.click(screen.getByTestId('online-source-form-save'))
    expect((await screen.findByTestId('online-source-form-error')).textContent).toBe('Internet sources must use HTTPS')
    expect(screen.getByTestId('online-source-form')).toBeTruthy()
  })

  it('lists a source with its family, address, flags, capabilities and probe time', async () => {
    serveBoards([
      source('s1', 'Local'),
      source('s2', 'Remote', { provider_family: 'tarvobooru', allow_local_network: false, enabled: false, last_probe_at: '2026-12-20T09:00:00Z' }),
    ])
    renderPage('/settings/fediverse')
    const local = await waitFor(() => entryOf('Local'))
    expect(within(local).getByTestId('online-source-family').textContent).toBe('Danbooru')
    expect(within(local).getByTestId('online-source-url').textContent).toBe('http://127.0.0.1:9000/s1')
    expect(within(local).getByTestId('online-source-local').textContent).toBe('Local network')
    expect(within(local).queryByTestId('online-source-disabled')).toBeNull()
    const chips = [...within(local).getByTestId('online-source-capabilities').querySelectorAll('[data-capability]')]
    expect(chips.map((chip) => chip.getAttribute('data-capability'))).toEqual(['browse', 'search', 'fetch_detail', 'fetch_original', 'byte_ranges'])
    expect(within(local).getByTestId('online-source-probed').textContent).toBe('Never probed')
    const remote = entryOf('Remote')
    expect(within(remote).getByTestId('online-source-family').textContent).toBe('TarvoBooru')
    expect(within(remote).queryByTestId('online-source-local')).toBeNull()
    expect(within(remote).getByTestId('online-source-disabled').textContent).toBe('Disabled')
    expect(within(remote).getByTestId('online-source-probed').textContent).toMatch(/^Probed /)
  })

  it('adds an account (the secret sent once and never shown), probes, and the account reads Verified', async () => {
    let finishProbe: () => void = () => {}
    const held = new Promise<void>((resolve) => (finishProbe = resolve))
    serveBoards([source('s1', 'Local')], undefined, held)
    renderPage('/settings/fediverse')
    const entry = await waitFor(() => entryOf('Local'))
    fireEvent.click(within(entry).getByTestId('online-add-account'))
    expect(within(entry).getByTestId('online-account-form-secret').getAttribute('type')).toBe('password')
    expect([...within(entry).getByTestId('online-account-form-kind').querySelectorAll('option')].map((option) => option.textContent)).toEqual([
      'Bearer token',
      'API key header',
    ])
    fireEvent.change(within(entry).getByTestId('online-account-form-name'), { target: { value: 'me' } })
    fireEvent.change(within(entry).getByTestId('online-account-form-kind'), { target: { value: 'api_key_header' } })
    fireEvent.change(within(entry).getByTestId('online-account-form-secret'), { target: { value: 'very-secret-key' } })
    fireEvent.click(within(entry).getByTestId('online-account-form-save'))
    await waitFor(() => expect(within(entry).getAllByTestId('online-account')).toHaveLength(1))
    expect(posted('/api/online/sources/s1/connections')).toEqual([{ account_display_name: 'me', auth_kind: 'api_key_header', secret: 'very-secret-key' }])
    expect(within(entry).queryByTestId('online-account-form')).toBeNull()
    expect(document.body.innerHTML).not.toContain('very-secret-key')
    expect(within(entry).getByTestId('online-account-name').textContent).toBe('me')
    expect(within(entry).getByTestId('online-account-trust').textContent).toBe('Not verified')
    expect(within(entry).getByTestId('online-account-probed').textContent).toBe('Never probed')

    // A second account without a name sends null; the bearer kind is the default.
    fireEvent.click(within(entry).getByTestId('online-add-account'))
    fireEvent.change(within(entry).getByTestId('online-account-form-secret'), { target: { value: 'tok' } })
    fireEvent.click(within(entry).getByTestId('online-account-form-save'))
    await waitFor(() => expect(within(entry).getAllByTestId('online-account')).toHaveLength(2))
    expect(posted('/api/online/sources/s1/connections')[1]).toEqual({ account_display_name: null, auth_kind: 'bearer', secret: 'tok' })

    fireEvent.click(within(entry).getByTestId('online-source-probe'))
    const probeButton = within(entry).getByTestId('online-source-probe') as HTMLButtonElement
    await waitFor(() => expect(probeButton.disabled).toBe(true))
    expect(probeButton.textContent).toBe('Probing…')
    await act(async () => finishProbe())
    await waitFor(() => expect(probeButton.disabled).toBe(false))
    expect(within(entry).getByTestId('online-source-probed').textContent).toMatch(/^Probed /)
    expect(within(entry).getByTestId('online-source-capabilities').querySelector('[data-capability="upload"]')).toBeTruthy()
    const texts = (id: string) => within(entry).getAllByTestId(id).map((node) => node.textContent)
    await waitFor(() => expect(texts('online-account-trust')).toEqual(['Verified', 'Verified']))
    expect(texts('online-account-probed').every((text) => text?.startsWith('Probed '))).toBe(true)
  })

  it('shows the error of a failed probe', async () => {
    serveBoards([source('s1', 'Local')])
    fakeServer().answer({ 'POST /api/online/sources/s1/probe': () => jsonAnswer(503, { detail: 'Remote source request failed: Connection refused' }) })
    renderPage('/settings/fediverse')
    const entry = await waitFor(() => entryOf('Local'))
    fireEvent.click(within(entry).getByTestId('online-source-probe'))
    expect((await within(entry).findByTestId('online-source-error')).textContent).toBe('Remote source request failed: Connection refused')
    expect(within(entry).getByTestId('online-source-probed').textContent).toBe('Never probed')
  })

  it('removes an account', async () => {
    serveBoards([source('s1', 'Local')])
    renderPage('/settings/fediverse')
    const entry = await waitFor(() => entryOf('Local'))
    fireEvent.click(within(entry).getByTestId('online-add-account'))
    fireEvent.change(within(entry).getByTestId('online-account-form-secret'), { target: { value: 'tok' } })
    fireEvent.click(within(entry).getByTestId('online-account-form-save'))
    fireEvent.click(await within(entry).findByTestId('online-account-remove'))
    await waitFor(() => expect(within(entry).queryByTestId('online-account')).toBeNull())
    expect(fakeServer().requestsTo('DELETE', '/api/online/sources/s1/connections/c1')).toHaveLength(1)
  })

  it('asks before deleting a source, then reads the list again', async () => {
    serveBoards([source('s1', 'Local'), source('s2', 'Other')])
    renderPage('/settings/fediverse')
    const entry = await waitFor(() => entryOf('Local'))
    fireEvent.click(within(entry).getByTestId('online-source-delete'))
    const dialog = screen.getByTestId('online-delete-dialog')
    expect(dialog.textContent).toContain(
      'Delete Local? Its accounts and saved keys are removed; images imported from it stay in your library.',
    )
    expect(deleteQuestion('Local')).toBe('Delete Local? Its accounts and saved keys are removed; images imported from it stay in your library.')
    fireEvent.click(within(dialog).getByTestId('dialog-cancel'))
    expect(fakeServer().requestsTo('DELETE', '/api/online/sources/s1')).toHaveLength(0)
    fireEvent.click(within(entry).getByTestId('online-source-delete'))
    fireEvent.click(within(screen.getByTestId('online-delete-dialog')).getByTestId('dialog-confirm'))
    await waitFor(() => expect(screen.getAllByTestId('online-source-name').map((node) => node.textContent)).toEqual(['Other']))
    expect(fakeServer().requestsTo('DELETE', '/api/online/sources/s1')).toHaveLength(1)
  })

  describe('the error chain', () => {
    it.each([
      ['detail', jsonAnswer(400, { detail: 'Remote source not found', error: 'ignored' }), 'Remote source not found'],
      ['error without detail', jsonAnswer(500, { error: 'Something broke' }), 'Something broke'],
      ['an empty detail', jsonAnswer(500, { detail: '', error: 'Something broke' }), 'Something broke'],
      ['neither', jsonAnswer(500, { message: 'no' }), REQUEST_FAILED],
      ['a plain text body', new Response('Bad Gateway', { status: 502 }), REQUEST_FAILED],
      ['an empty body', new Response(null, { status: 500 }), REQUEST_FAILED],
    ])('%s', async (_, answer, text) => {
      fakeServer().answer({ 'GET /api/online/sources': () => answer })
      await expect(onlineRequest('GET', '/online/sources')).rejects.toThrow(text)
    })

    it('no answer at all', async () => {
      vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
      await expect(onlineRequest('GET', '/online/sources')).rejects.toThrow(REQUEST_FAILED)
    })

    it('ends in "The request failed" on the page', async () => {
      fakeServer().answer({ 'GET /api/online/sources': () => new Response('upstream down', { status: 502 }) })
      renderPage('/settings/fediverse')
      expect((await screen.findByTestId('online-sources-error')).textContent).toBe('The request failed')
    })
  })

  describe('browsing', () => {
    it('shows the tiles through the asset URL, pages by 40 and searches by tags', async () => {
      serveBoards([source('s1', 'Local')], ({ query }) =>
        Number(query.get('page')) === 1
          ? page([item('1', ['original', 'sample', 'thumbnail']), item('2', ['original', 'sample']), item('3', ['original'])], { total: 85 })
          : page([item('41', ['thumbnail'])], { page: Number(query.get('page')), total: 85 }),
      )
      renderPage('/settings/fediverse')
      fireEvent.click(within(await waitFor(() => entryOf('Local'))).getByTestId('online-source-browse'))
      await screen.findByTestId('online-grid')
      expect(screen.getByTestId('online-browse-name').textContent).toBe('Local')
      expect(screen.getByTestId('online-browse-total').textContent).toBe('85 posts')
      expect(screen.getByTestId('online-page').textContent).toBe('Page 1')
      const sources = screen.getAllByTestId('online-tile').map((tile) => tile.querySelector('img')?.getAttribute('src') ?? null)
      expect(sources).toEqual([
        '/api/online/sources/s1/items/1/asset/thumbnail',
        '/api/online/sources/s1/items/2/asset/sample',
        null,
      ])
      const browses = () => fakeServer().requestsTo('GET', '/api/online/sources/s1/browse')
      expect(Object.fromEntries(browses()[0].query)).toEqual({ page: '1', per_page: '40' })
      expect((screen.getByTestId('online-previous') as HTMLButtonElement).disabled).toBe(true)

      fireEvent.click(screen.getByTestId('online-next'))
      await waitFor(() => expect(screen.getByTestId('online-grid').getAttribute('data-page')).toBe('2'))
      expect(screen.getByTestId('online-page').textContent).toBe('Page 2')
      expect(Object.fromEntries(browses().at(-1)!.query)).toEqual({ page: '2', per_page: '40' })

      fireEvent.change(screen.getByTestId('online-search-input'), { target: { value: 'cat dog' } })
      fireEvent.click(screen.getByTestId('online-search-submit'))
      await waitFor(() => expect(Object.fromEntries(browses().at(-1)!.query)).toEqual({ q: 'cat dog', page: '1', per_page: '40' }))
      await waitFor(() => expect(screen.getByTestId('online-page').textContent).toBe('Page 1'))
    })

    it.each([
      [true, 'Showing a saved copy: Local could not be reached.'],
      [false, null],
    ])('a page answered with stale %s', async (stale, banner) => {
      serveBoards([source('s1', 'Local')], () => page([item('1', ['sample'])], { stale }))
      renderPage('/settings/fediverse?browse=s1&page=1')
      await screen.findByTestId('online-grid')
      await waitFor(() => expect(screen.getByTestId('online-browse-name').textContent).toBe('Local'))
      expect(screen.queryByTestId('online-stale')?.textContent ?? null).toBe(banner)
      expect(staleBanner('Local')).toBe('Showing a saved copy: Local could not be reached.')
    })

    it('asks the board again when the same search is made again', async () => {
      let stale = true
      serveBoards([source('s1', 'Local')], () => page([item('1', ['thumbnail'])], { stale }))
      renderPage('/settings/fediverse?browse=s1&page=1&q=cat')
      await screen.findByTestId('online-stale')
      expect((screen.getByTestId('online-search-input') as HTMLInputElement).value).toBe('cat')
      stale = false
      fireEvent.click(screen.getByTestId('online-search-submit'))
      await waitFor(() => expect(screen.queryByTestId('online-stale')).toBeNull())
      const browses = fakeServer().requestsTo('GET', '/api/online/sources/s1/browse')
      expect(browses.map((request) => request.query.get('q'))).toEqual(['cat', 'cat'])
    })

    it("leaves a post's number where its picture does not load", async () => {
      serveBoards([source('s1', 'Local')], () => page([item('1', ['thumbnail'])], { stale: true }))
      renderPage('/settings/fediverse?browse=s1&page=1')
      const tile = await screen.findByTestId('online-tile')
      fireEvent.error(tile.querySelector('img')!)
      await waitFor(() => expect(tile.querySelector('img')).toBeNull())
      expect(tile.textContent).toBe('Post 1')
    })

    it("shows a failed browse's detail", async () => {
      serveBoards([source('s1', 'Local')], () => jsonAnswer(503, { detail: 'Remote source request failed: timed out' }))
      renderPage('/settings/fediverse?browse=s1&page=1')
      expect((await screen.findByTestId('online-browse-error')).textContent).toBe('Remote source request failed: timed out')
    })

    it('opens a post: its sample, tags, rating, size and link, then the original video', async () => {
      const video = item('7', ['original', 'sample', 'thumbnail'], { rating: 'q', width: 1280, height: 720, duration: 12 })
      video.media[0].asset_url = 'http://127.0.0.1:9000/media/7.mp4'
      serveBoards([source('s1', 'Local')], () => page([video]))
      renderPage('/settings/fediverse?browse=s1&page=1')
      fireEvent.click(await screen.findByTestId('online-tile'))
      const post = screen.getByTestId('online-post')
      expect(within(post).getByTestId('online-post-image').getAttribute('src')).toBe('/api/online/sources/s1/items/7/asset/sample')
      expect([...within(post).getByTestId('online-post-tags').querySelectorAll('li')].map((node) => node.textContent)).toEqual(['cat', 'dog'])
      expect(within(post).getByTestId('online-post-rating').textContent).toBe('q')
      expect(within(post).getByTestId('online-post-size').textContent).toBe('1280 × 720')
      expect(within(post).getByTestId('online-post-link').getAttribute('href')).toBe('http://127.0.0.1:9000/posts/7')
      fireEvent.click(within(post).getByTestId('online-post-original'))
      expect(within(post).getByTestId('online-post-video').getAttribute('src')).toBe('/api/online/sources/s1/items/7/asset/original')
      fireEvent.click(within(post).getByTestId('online-post-back'))
      expect(screen.getByTestId('online-grid')).toBeTruthy()
    })

    it('goes back to the sources', async () => {
      serveBoards([source('s1', 'Local')])
      renderPage('/settings/fediverse?browse=s1&page=1')
      fireEvent.click(await screen.findByTestId('online-browse-back'))
      await waitFor(() => expect(entryOf('Local')).toBeTruthy())
    })
  })
})
