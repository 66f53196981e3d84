// The studio page's own script (the controller's assets/tarvo-create.js) and the controller's bootstrap, run in
// a fresh jsdom window per case whose address is the studio's. The library page is a stand-in parent window that
// records what the studio posts to it; the editor is a stand-in adapter (the bridge's rules) or a stand-in
// editor application with a recorded fetch (the default adapter's requests).
import { execFileSync } from 'node:child_process'
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { TextDecoder } from 'node:util'
import { afterEach, describe, expect, it, vi } from 'vitest'

type StudioWindow = Window &
  typeof globalThis & {
    __QRV_CREATE__?: unknown
    __QRV_CREATE_ADAPTER__?: unknown
    app?: unknown
    eval(code: string): unknown
  }

interface JsdomOptions {
  url: string
  runScripts: 'dangerously'
  beforeParse?: (window: StudioWindow) => void
}
interface Jsdom {
  window: StudioWindow
}
const { JSDOM } = createRequire(resolve('package.json'))('jsdom') as {
  JSDOM: new (html: string, options: JsdomOptions) => Jsdom
}

// Vitest runs with the page's folder as working directory.
const CONTROLLER = resolve('../src/addons/sidecars/tarvo-create')
const SCRIPT = readFileSync(join(CONTROLLER, 'assets/tarvo-create.js'), 'utf8')
const CHANNEL = 'tarvo-create-basic-v1'
const SID = 'Zq8Vb1_xY2-kLm3Np4Qr5St6Uv7Wx8Yz9Ab0Cd1Ef2'
const PREFIX = `/api/create/studio/${SID}/`
const ORIGIN = 'http://127.0.0.1:8790'
const STUDIO_URL = ORIGIN + PREFIX
// The library page shares the studio's origin (the program proxies the studio); another origin must not be
// answered once the library page has spoken.
const LIBRARY = ORIGIN
const STRANGER = 'http://127.0.0.1:8791'
const DROP_REFUSED = 'Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.'
const MIB = 1024 * 1024

interface Snapshot {
  sessionId: string
  revision: number | null
  workflow: unknown
  result: unknown
  [member: string]: unknown
}
interface Post {
  channel: string
  sessionId: string
  requestId?: string
  ok?: boolean
  snapshot?: Snapshot
  error?: string
  event?: string
  files?: unknown[]
}
interface Studio {
  window: StudioWindow
  posts: Post[]
  origins: string[]
  // A message from the library page (or, with `source: null`, from somewhere else).
  send(data: unknown, origin?: string, source?: unknown): void
  request(requestId: string, action: string, payload?: unknown, origin?: string): void
}

// Every wait below ends as soon as its condition holds; the generous bounds only matter on a machine busy
// with other suites.
vi.setConfig({ testTimeout: 120_000 })

const opened: Jsdom[] = []
afterEach(() => {
  for (const dom of opened.splice(0)) dom.window.close()
})

function until(check: () => void): Promise<void> {
  return vi.waitFor(check, { timeout: 60_000, interval: 5 })
}

function page(setup: (window: StudioWindow) => void, head = `<base href="${PREFIX}">`): Jsdom {
  const dom = new JSDOM(`<!doctype html><html><head>${head}</head><body></body></html>`, {
    url: STUDIO_URL,
    runScripts: 'dangerously',
    beforeParse: setup,
  })
  opened.push(dom)
  return dom
}

// A studio page framed by a stand-in library page, with the script loaded after `setup` prepared the window.
function openStudio(setup: (window: StudioWindow) => void = () => {}): Studio {
  const posts: Post[] = []
  const origins: string[] = []
  const parent = {
    postMessage(message: Post, origin: string) {
      posts.push(message)
      origins.push(origin)
    },
  }
  const { window } = page((w) => {
    Object.defineProperty(w, 'parent', { value: parent, configurable: true })
    w.__QRV_CREATE__ = { prefix: PREFIX, sessionId: SID, backendKey: 'backend-key', profile: 'workflow' }
    // What every browser has and jsdom lacks.
    Object.assign(w, { TextDecoder })
    setup(w)
  })
  window.eval(SCRIPT)
  const send = (data: unknown, origin = LIBRARY, source: unknown = parent) =>
    window.dispatchEvent(new window.MessageEvent('message', { data, origin, source: source as Window }))
  return {
    window,
    posts,
    origins,
    send,
    request: (requestId, action, payload, origin) =>
      send({ channel: CHANNEL, sessionId: SID, requestId, action, payload }, origin),
  }
}

// The stand-in editor adapter: records each call, answers from `answers`, and lets a case hold a call open.
const ADAPTER_METHODS = [
  'snapshot',
  'patch',
  'generate',
  'uploadReference',
  'uploadMask',
  'uploadImage',
  'loadPreset',
  'loadLatest',
  'loadWorkflow',
] as const
type AdapterMethod = (typeof ADAPTER_METHODS)[number]

interface StandIn {
  calls: Array<{ method: AdapterMethod; argument: unknown }>
  log: string[]
  answers: Partial<Record<AdapterMethod, (argument: unknown) => unknown>>
}

function standInAdapter(): { adapter: Record<AdapterMethod, (argument: unknown) => Promise<unknown>>; state: StandIn } {
  const state: StandIn = { calls: [], log: [], answers: {} }
  const adapter = Object.fromEntries(
    ADAPTER_METHODS.map((method) => [
      method,
      async (argument: unknown) => {
        state.calls.push({ method, argument })
        state.log.push(`${method}:start`)
        const answer = state.answers[method]
        const result = answer
          ? await answer(argument)
          : method === 'snapshot'
            ? { revision: 3, workflow: { nodes: [{ id: 9 }] } }
            : { [method]: 'done' }
        state.log.push(`${method}:end`)
        return result
      },
    ]),
  ) as Record<AdapterMethod, (argument: unknown) => Promise<unknown>>
  return { adapter, state }
}

function studioWithStandIn(): Studio & { state: StandIn } {
  const { adapter, state } = standInAdapter()
  const studio = openStudio((w) => {
    w.__QRV_CREATE_ADAPTER__ = adapter
  })
  return { ...studio, state }
}

// Starts a bridge: the library page's first snapshot, answered.
async function connected(): Promise<Studio & { state: StandIn }> {
  const studio = studioWithStandIn()
  studio.request('hello', 'snapshot')
  await until(() => expect(studio.posts).toHaveLength(1))
  studio.state.calls.length = 0
  studio.state.log.length = 0
  return studio
}

function fileInfo(value: unknown): { name: string; type: string; size: number } | unknown {
  if (value && typeof value === 'object' && 'size' in value && 'name' in value && 'type' in value) {
    const file = value as { name: string; type: string; size: number }
    return { name: file.name, type: file.type, size: file.size }
  }
  return value
}

const workflowBytes = (workflow: unknown) => Array.from(new TextEncoder().encode(JSON.stringify(workflow)))

describe('the message bridge', () => {
  it('answers a first snapshot, then only requests from its origin', async () => {
    const studio = studioWithStandIn()
    studio.request('too-early', 'load-preset')
    studio.request('opaque', 'snapshot', undefined, 'null')
    studio.request('first', 'snapshot')
    studio.request('stranger-snapshot', 'snapshot', undefined, STRANGER)
    studio.request('stranger-patch', 'patch', { nodes: { 3: { seed: 1 } } }, STRANGER)
    studio.request('second', 'load-preset')

    // Requests are answered in the order they came, so an accepted stranger would have been answered before.
    await until(() => expect(studio.posts).toHaveLength(2))
    expect(studio.posts.map((post) => post.requestId)).toEqual(['first', 'second'])
    expect(studio.origins).toEqual([LIBRARY, LIBRARY])
    expect(studio.state.calls.map((call) => call.method)).toEqual(['snapshot', 'loadPreset', 'snapshot'])
    expect(studio.posts[0]).toEqual({
      channel: CHANNEL,
      sessionId: SID,
      requestId: 'first',
      ok: true,
      snapshot: { sessionId: SID, revision: 3, workflow: { nodes: [{ id: 9 }] }, result: null },
    })
    expect(studio.posts[1].snapshot?.result).toEqual({ loadPreset: 'done' })
  })

  it('ignores requests that are not for this studio', async () => {
    const studio = studioWithStandIn()
    const valid = { channel: CHANNEL, sessionId: SID, requestId: 'r', action: 'snapshot' }
    const ignored: Array<[string, unknown, unknown?]> = [
      ['another channel', { ...valid, channel: 'tarvo-create-basic-v2' }],
      ['another session', { ...valid, sessionId: SID.slice(0, -1) + 'x' }],
      ['no session', { ...valid, sessionId: undefined }],
      ['an empty request id', { ...valid, requestId: '' }],
      ['a request id of 257 characters', { ...valid, requestId: 'x'.repeat(257) }],
      ['a request id of 257 characters outside the basic plane', { ...valid, requestId: '🎨'.repeat(257) }],
      ['a numeric request id', { ...valid, requestId: 7 }],
      ['an unknown action', { ...valid, action: 'delete-everything' }],
      ['not an object', JSON.stringify(valid)],
      ['not from the parent window', valid, null],
    ]
    for (const [, data, source] of ignored) studio.send(data, LIBRARY, source === null ? null : undefined)
    // 256 characters is the longest id, whether or not they fit one UTF-16 unit each.
    const longest = 'y'.repeat(256)
    const wide = '🎨'.repeat(256)
    studio.request(longest, 'snapshot')
    studio.request(wide, 'load-latest')

    await until(() => expect(studio.posts).toHaveLength(2))
    expect(studio.posts.map((post) => post.requestId)).toEqual([longest, wide])
  })

  it('handles one request at a time, in the order received', async () => {
    const studio = await connected()
    let finishPatch = () => {}
    studio.state.answers.patch = () => new Promise<void>((resolve) => (finishPatch = resolve))
    studio.request('slow', 'patch', { nodes: { 5: { steps: 30 } } })
    studio.request('next', 'generate', {})
    studio.request('last', 'load-preset')

    await until(() => expect(studio.state.log).toContain('patch:start'))
    expect(studio.state.log).toEqual(['patch:start'])
    finishPatch()
    await until(() => expect(studio.posts).toHaveLength(4))
    expect(studio.posts.slice(1).map((post) => [post.requestId, post.ok])).toEqual([
      ['slow', true],
      ['next', true],
      ['last', true],
    ])
    expect(studio.state.log).toEqual([
      ...['patch:start', 'patch:end', 'snapshot:start', 'snapshot:end'],
      ...['generate:start', 'generate:end', 'snapshot:start', 'snapshot:end'],
      ...['loadPreset:start', 'loadPreset:end', 'snapshot:start', 'snapshot:end'],
    ])
  })

  const png = { name: 'ref.png', mime: 'image/png', bytes: [137, 80, 78, 71] }
  const workflow = { nodes: [{ id: 1, type: 'TarvoText' }], links: [], extra: {} }
  const cases: Array<[string, unknown, AdapterMethod, unknown]> = [
    ['snapshot', undefined, 'snapshot', undefined],
    ['patch', { nodes: { 12: { seed: 7, steps: 20 } } }, 'patch', { 12: { seed: 7, steps: 20 } }],
    ['generate', {}, 'generate', {}],
    ['generate', { destination: 'comfy' }, 'generate', { destination: 'comfy' }],
    ['upload-reference', png, 'uploadReference', { name: 'ref.png', type: 'image/png', size: 4 }],
    ['upload-mask', { ...png, name: 'mask.webp', mime: 'image/webp' }, 'uploadMask', {
      name: 'mask.webp',
      type: 'image/webp',
      size: 4,
    }],
    ['load-preset', undefined, 'loadPreset', undefined],
    ['load-latest', undefined, 'loadLatest', undefined],
    ['load-workflow', { workflow }, 'loadWorkflow', workflow],
    ['drop-file', { name: 'run.json', mime: 'application/json', bytes: workflowBytes(workflow) }, 'loadWorkflow', workflow],
    ['drop-file', { name: 'run.json', mime: '', bytes: new Uint8Array(workflowBytes(workflow)) }, 'loadWorkflow', workflow],
    ['drop-file', { name: 'photo.JPG', mime: 'image/jpeg', bytes: new Uint8Array(3).buffer }, 'uploadImage', {
      name: 'photo.JPG',
      type: 'image/jpeg',
      size: 3,
    }],
    // Base64 text, and a type told only by the name.
    ['drop-file', { name: 'still.webp', mime: '', bytes: btoa('RIFF') }, 'uploadImage', {
      name: 'still.webp',
      type: 'image/webp',
      size: 4,
    }],
  ]
  it.each(cases)('hands %s to the editor adapter', async (action, payload, method, argument) => {
    const studio = await connected()
    studio.request('act', action, payload)
    await until(() => expect(studio.posts).toHaveLength(2))
    expect(studio.posts[1]).toMatchObject({ channel: CHANNEL, sessionId: SID, requestId: 'act', ok: true })
    expect(studio.posts[1].snapshot).toMatchObject({ sessionId: SID, revision: 3, workflow: { nodes: [{ id: 9 }] } })
    expect(studio.state.calls[0].method).toBe(method)
    expect(fileInfo(studio.state.calls[0].argument)).toEqual(argument)
  })

  const refusals: Array<[string, string, unknown, string]> = [
    ['a text file', 'drop-file', { name: 'notes.txt', mime: 'text/plain', bytes: [65] }, DROP_REFUSED],
    ['a workflow over 4 MiB', 'drop-file', { name: 'big.json', mime: 'application/json', bytes: new Uint8Array(4 * MIB + 1) }, DROP_REFUSED],
    ['an image over 32 MiB', 'drop-file', { name: 'big.png', mime: 'image/png', bytes: new ArrayBuffer(32 * MIB + 1) }, DROP_REFUSED],
    ['an empty image', 'drop-file', { name: 'empty.png', mime: 'image/png', bytes: [] }, DROP_REFUSED],
    ['JSON that is no workflow', 'drop-file', { name: 'list.json', mime: 'application/json', bytes: workflowBytes([1]) }, DROP_REFUSED],
    ['broken JSON', 'drop-file', { name: 'bad.json', mime: 'application/json', bytes: [123, 255] }, DROP_REFUSED],
    ['a drop without bytes', 'drop-file', { name: 'run.json', mime: 'application/json' }, DROP_REFUSED],
    ['a reference that is no image', 'upload-reference', { name: 'a.json', mime: 'application/json', bytes: [1] }, 'Provide one image up to 32 MiB.'],
    ['a mask over 32 MiB', 'upload-mask', { name: 'm.png', mime: 'image/png', bytes: new ArrayBuffer(32 * MIB + 1) }, 'Provide one image up to 32 MiB.'],
    ['a patch without nodes', 'patch', { seed: 4 }, 'Give the settings to change by node id.'],
    ['another destination', 'generate', { destination: 'disk' }, 'Choose a valid output destination.'],
    ['a workflow without nodes', 'load-workflow', { workflow: { links: [] } }, 'Provide an editor workflow with its nodes.'],
  ]
  it.each(refusals)('refuses %s', async (_, action, payload, error) => {
    const studio = await connected()
    studio.request('bad', action, payload)
    await until(() => expect(studio.posts).toHaveLength(2))
    expect(studio.posts[1]).toEqual({ channel: CHANNEL, sessionId: SID, requestId: 'bad', ok: false, error })
    expect(studio.state.calls).toEqual([])
  })

  it("answers the editor's failure with its text and goes on with the next request", async () => {
    const studio = await connected()
    studio.state.answers.generate = () => {
      throw new Error('ComfyUI is unavailable. Check the backend and retry.')
    }
    studio.request('fails', 'generate')
    studio.request('then', 'snapshot')
    await until(() => expect(studio.posts).toHaveLength(3))
    expect(studio.posts[1]).toEqual({
      channel: CHANNEL,
      sessionId: SID,
      requestId: 'fails',
      ok: false,
      error: 'ComfyUI is unavailable. Check the backend and retry.',
    })
    expect(studio.posts[2]).toMatchObject({ requestId: 'then', ok: true })
  })

  it('announces files dropped on the studio to the library page', async () => {
    const studio = studioWithStandIn()
    const { window } = studio
    const drop = (...files: File[]) => {
      const event = new window.Event('drop', { bubbles: true, cancelable: true })
      Object.defineProperty(event, 'dataTransfer', { value: { files } })
      window.document.body.dispatchEvent(event)
    }
    const image = new window.File(['abc'], 'cat.png', { type: 'image/png' })
    const graph = new window.File(['{"nodes":[]}'], 'graph.json', { type: 'application/json' })

    // Before the library page has spoken there is nobody to tell.
    drop(image)
    studio.request('hello', 'snapshot')
    await until(() => expect(studio.posts).toHaveLength(1))
    drop()
    drop(image, graph)
    expect(studio.posts.slice(1)).toEqual([
      {
        channel: CHANNEL,
        sessionId: SID,
        event: 'file-drop',
        files: [
          { name: 'cat.png', type: 'image/png', size: 3 },
          { name: 'graph.json', type: 'application/json', size: 12 },
        ],
      },
    ])
    expect(studio.origins).toEqual([LIBRARY, LIBRARY])
  })
})

// A stand-in for the editor's application object, as the default adapter finds it on the window.
interface Widget {
  name: string
  value: unknown
}
interface EditorNode {
  id: number
  type: string
  title: string
  widgets: Widget[]
}
function standInEditor() {
  const nodes: EditorNode[] = [
    {
      id: 3,
      type: 'TarvoSampler',
      title: 'Sampler',
      widgets: [
        { name: 'seed', value: 1 },
        { name: 'steps', value: 20 },
      ],
    },
    { id: 9, type: 'SaveImage', title: 'Save', widgets: [{ name: 'filename_prefix', value: 'bar' }] },
  ]
  const graph = {
    _nodes: nodes,
    extra: {} as Record<string, unknown>,
    serialize: () => ({
      nodes: nodes.map((node) => ({ id: node.id, type: node.type, widgets_values: node.widgets.map((w) => w.value) })),
      links: [],
      extra: { ...graph.extra },
    }),
    setDirtyCanvas: vi.fn(),
  }
  return {
    graph,
    loaded: [] as unknown[],
    graphToPrompt() {
      const workflow = graph.serialize()
      const output = Object.fromEntries(
        nodes.map((node) => [
          String(node.id),
          { class_type: node.type, inputs: Object.fromEntries(node.widgets.map((w) => [w.name, w.value])) },
        ]),
      )
      return Promise.resolve({ workflow, output })
    },
    loadGraphData(workflow: unknown) {
      this.loaded.push(workflow)
      return Promise.resolve()
    },
  }
}

interface Fetched {
  url: string
  method: string
  body: unknown
}

// The backend as the default adapter sees it through the studio prefix: answers by route below the prefix.
function editorStudio(routes: Record<string, unknown>, editorLoaded = true) {
  const fetched: Fetched[] = []
  const editor = standInEditor()
  const studio = openStudio((w) => {
    if (editorLoaded) w.app = editor
    w.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input)
      const body = init?.body
      fetched.push({
        url,
        method: init?.method ?? 'GET',
        body:
          typeof body === 'string'
            ? JSON.parse(body)
            : body instanceof w.FormData
              ? [...body.entries()].map(([name, value]) => [name, fileInfo(value)])
              : body,
      })
      const route = url.startsWith(PREFIX) ? url.slice(PREFIX.length) : url
      const answer = routes[route] ?? { detail: 'This backend route is outside the creation studio.' }
      const status = route in routes ? 200 : 403
      return new Response(JSON.stringify(answer), { status })
    }
  })
  return { ...studio, fetched, editor }
}

describe('the default editor adapter', () => {
  const preset = { nodes: [{ id: 1, type: 'TarvoText' }], links: [], extra: {} }
  const latest = { nodes: [{ id: 2, type: 'TarvoSampler' }], links: [], extra: {} }
  const routes = {
    'qrv/workflow?revision_only=1': { revision: 4 },
    'qrv/workflow': { revision: 5, workflow: latest },
    'workflow.json': preset,
    prompt: { prompt_id: '3f1c8a2e-9d4b-4e71-8a65-2b7c9e0d1f34', number: 1, qrv_workflow_revision: 6 },
    'tarvo/edit-studio/reference': { reference_id: 'a'.repeat(64) },
    'tarvo/edit-studio/subject-mask': { mask_id: 'b'.repeat(64) },
    'upload/image': { name: 'tarvo-create-x.png', subfolder: '', type: 'input' },
  }
  const image = { name: 'face.png', mime: 'image/png', bytes: [1, 2, 3, 4, 5] }
  const posted = (name: string) => [['image', { name, type: 'image/png', size: 5 }]]

  it('snapshots the graph, its settings and the latest run revision', async () => {
    const studio = editorStudio(routes)
    studio.request('hello', 'snapshot')
    await until(() => expect(studio.posts).toHaveLength(1))
    expect(studio.fetched).toEqual([{ url: PREFIX + 'qrv/workflow?revision_only=1', method: 'GET', body: undefined }])
    expect(studio.posts[0].snapshot).toEqual({
      sessionId: SID,
      ready: true,
      revision: 4,
      workflow: studio.editor.graph.serialize(),
      nodes: [
        { id: 3, type: 'TarvoSampler', title: 'Sampler', widgets: { seed: 1, steps: 20 } },
        { id: 9, type: 'SaveImage', title: 'Save', widgets: { filename_prefix: 'bar' } },
      ],
      result: null,
    })
  })

  const requests: Array<[string, unknown, Fetched | null, (studio: ReturnType<typeof editorStudio>) => void]> = [
    [
      'generate',
      { destination: 'comfy' },
      {
        url: PREFIX + 'prompt',
        method: 'POST',
        body: {
          client_id: `tarvo-create-${SID}`,
          prompt: {
            3: { class_type: 'TarvoSampler', inputs: { seed: 1, steps: 20 } },
            9: { class_type: 'SaveImage', inputs: { filename_prefix: 'bar' } },
          },
          extra_data: {
            extra_pnginfo: {
              workflow: {
                nodes: [
                  { id: 3, type: 'TarvoSampler', widgets_values: [1, 20] },
                  { id: 9, type: 'SaveImage', widgets_values: ['bar'] },
                ],
                links: [],
                extra: { qrv_output_destination: 'comfy' },
              },
            },
          },
        },
      },
      (studio) => expect(studio.posts[1].snapshot?.result).toEqual(routes.prompt),
    ],
    [
      'patch',
      { nodes: { 3: { seed: 42 }, 9: { filename_prefix: 'portrait' } } },
      null,
      (studio) =>
        expect(studio.posts[1].snapshot?.nodes).toEqual([
          { id: 3, type: 'TarvoSampler', title: 'Sampler', widgets: { seed: 42, steps: 20 } },
          { id: 9, type: 'SaveImage', title: 'Save', widgets: { filename_prefix: 'portrait' } },
        ]),
    ],
    [
      'load-preset',
      undefined,
      { url: PREFIX + 'workflow.json', method: 'GET', body: undefined },
      (studio) => expect(studio.editor.loaded).toEqual([preset]),
    ],
    [
      'load-latest',
      undefined,
      { url: PREFIX + 'qrv/workflow', method: 'GET', body: undefined },
      (studio) => expect(studio.editor.loaded).toEqual([latest]),
    ],
    ['load-workflow', { workflow: latest }, null, (studio) => expect(studio.editor.loaded).toEqual([latest])],
    [
      'upload-reference',
      image,
      { url: PREFIX + 'tarvo/edit-studio/reference', method: 'POST', body: posted('face.png') },
      (studio) => expect(studio.posts[1].snapshot?.result).toEqual(routes['tarvo/edit-studio/reference']),
    ],
    [
      'upload-mask',
      image,
      { url: PREFIX + 'tarvo/edit-studio/subject-mask', method: 'POST', body: posted('face.png') },
      (studio) => expect(studio.posts[1].snapshot?.result).toEqual(routes['tarvo/edit-studio/subject-mask']),
    ],
    [
      'drop-file',
      image,
      { url: PREFIX + 'upload/image', method: 'POST', body: posted('face.png') },
      (studio) =>
        expect(studio.posts[1].snapshot?.result).toEqual({ kind: 'image', name: 'face.png', upload: routes['upload/image'] }),
    ],
  ]
  it.each(requests)('carries out %s', async (action, payload, request, check) => {
    const studio = editorStudio(routes)
    studio.request('hello', 'snapshot')
    await until(() => expect(studio.posts).toHaveLength(1))
    studio.fetched.length = 0
    studio.request('act', action, payload)
    await until(() => expect(studio.posts).toHaveLength(2))
    expect(studio.posts[1]).toMatchObject({ requestId: 'act', ok: true })
    // Every answer ends with a fresh snapshot, which asks for the latest run revision.
    const revisionAsk = { url: PREFIX + 'qrv/workflow?revision_only=1', method: 'GET', body: undefined }
    expect(studio.fetched).toEqual(request ? [request, revisionAsk] : [revisionAsk])
    check(studio)
  })

  const { prompt: _, ...withoutPrompt } = routes
  const failures: Array<[string, string, unknown, Record<string, unknown>, string]> = [
    ['a patch of a missing node', 'patch', { nodes: { 77: { seed: 1 } } }, routes, 'Node 77 is not in the studio workflow.'],
    // Nothing changes when one of the settings is missing.
    ['a patch of a missing setting', 'patch', { nodes: { 3: { seed: 5, cfg: 2 } } }, routes, 'Node 3 has no setting named cfg.'],
    ['a refused prompt', 'generate', {}, withoutPrompt, 'This backend route is outside the creation studio.'],
    ['a studio without a run', 'load-latest', undefined, { ...routes, 'qrv/workflow': { revision: 0, workflow: null } }, 'No workflow has run in this studio yet.'],
  ]
  it.each(failures)('answers %s with the reason', async (_, action, payload, table, error) => {
    const studio = editorStudio(table)
    studio.request('hello', 'snapshot')
    studio.request('act', action, payload)
    await until(() => expect(studio.posts).toHaveLength(2))
    expect(studio.posts[1]).toEqual({ channel: CHANNEL, sessionId: SID, requestId: 'act', ok: false, error })
    expect(studio.editor.graph._nodes[0].widgets[0].value).toBe(1)
  })

  it('waits for an editor that is still loading', async () => {
    const studio = editorStudio(routes, false)
    studio.request('hello', 'snapshot')
    await until(() => expect(studio.posts).toHaveLength(1))
    expect(studio.posts[0].snapshot).toMatchObject({ ready: false, revision: 4, workflow: null, nodes: [] })
    const polls = vi.spyOn(studio.window, 'setInterval')
    studio.request('load', 'load-workflow', { workflow: latest })
    await until(() => expect(polls).toHaveBeenCalled())
    studio.window.app = studio.editor
    await until(() => expect(studio.posts).toHaveLength(2))
    expect(studio.posts[1]).toMatchObject({ requestId: 'load', ok: true, snapshot: { ready: true } })
    expect(studio.editor.loaded).toEqual([latest])
  })
})

describe('the studio page', () => {
  it('keeps locations of this origin below the studio and hides links to other sites', async () => {
    const opens: unknown[][] = []
    const { window } = openStudio((w) => {
      w.open = (...args: unknown[]) => {
        opens.push(args)
        return null
      }
    })
    const document = window.document
    document.body.innerHTML = [
      '<a id="root" href="/queue?x=1#top">queue</a>',
      `<a id="inside" href="${PREFIX}view?filename=a.png">view</a>`,
      '<a id="relative" href="history">history</a>',
      '<a id="away" href="https://docs.example.org/guide">guide</a>',
      '<a id="blob" href="blob:http://127.0.0.1:8790/5d1e">export</a>',
      '<img id="image" src="/view?filename=b.png&type=temp">',
      `<a id="absolute" href="${ORIGIN}/extensions/tarvonodes/x.js">script</a>`,
    ].join('')
    const attribute = (id: string, name = 'href') => document.getElementById(id)?.getAttribute(name)
    await until(() => expect(attribute('root')).toBe(`${PREFIX}queue?x=1#top`))
    expect(attribute('image', 'src')).toBe(`${PREFIX}view?filename=b.png&type=temp`)
    expect(attribute('absolute')).toBe(`${PREFIX}extensions/tarvonodes/x.js`)
    expect(attribute('inside')).toBe(`${PREFIX}view?filename=a.png`)
    expect(attribute('relative')).toBe('history')
    expect(attribute('blob')).toBe('blob:http://127.0.0.1:8790/5d1e')
    expect(document.getElementById('away')?.classList.contains('qrv-create-outside')).toBe(true)

    // Later changes too.
    document.getElementById('inside')?.setAttribute('href', '/settings')
    await until(() => expect(attribute('inside')).toBe(`${PREFIX}settings`))

    expect(window.open('https://github.com/somewhere')).toBeNull()
    window.open('/userdata/file.json', '_blank')
    expect(opens).toEqual([[`${PREFIX}userdata/file.json`, '_blank', undefined]])

    window.history.pushState(null, '', '/?workflow=1')
    expect(window.location.pathname + window.location.search).toBe(`${PREFIX}?workflow=1`)
  })
})

// The controller's bootstrap, from a temporary copy of its folder (nothing new may appear in the source).
function controllerBootstrap(prefix: string, sessionId: string, backendKey: string, profile: string): string {
  const folder = mkdtempSync(join(tmpdir(), 'tarvo-create-bootstrap-'))
  try {
    const source = join(folder, 'tarvo-create')
    cpSync(CONTROLLER, source, { recursive: true })
    return execFileSync(
      '/usr/bin/python3',
      [
        '-B',
        '-c',
        'import sys; sys.path.insert(0, sys.argv[1]); import app; sys.stdout.write(app.studio_bootstrap(*sys.argv[2:6]))',
        source,
        prefix,
        sessionId,
        backendKey,
        profile,
      ],
      {
        cwd: folder,
        encoding: 'utf8',
        timeout: 120_000,
        env: { ...process.env, PYTHONDONTWRITEBYTECODE: '1', QUILLMARSH_CREATE_STATE_DIR: join(folder, 'state') },
      },
    )
  } finally {
    rmSync(folder, { recursive: true, force: true })
  }
}

describe('the bootstrap', () => {
  it('scopes fetch, XHR and WebSocket addresses under the studio prefix', () => {
    const bootstrap = controllerBootstrap(PREFIX, SID, 'backend-key', 'workflow')
    const fetched: string[] = []
    const opened: string[] = []
    const sockets: string[] = []
    const { window } = page(
      (w) => {
        w.fetch = async (input: RequestInfo | URL) => {
          fetched.push(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url)
          return new Response('{}')
        }
        class RecordedRequest {
          open(_method: string, url: string | URL) {
            opened.push(String(url))
          }
        }
        class RecordedSocket {
          constructor(url: string | URL) {
            sockets.push(String(url))
          }
        }
        Object.assign(w, { XMLHttpRequest: RecordedRequest, WebSocket: RecordedSocket })
      },
      // Where the controller puts it: right after <head>, behind the base element.
      `<base href="${PREFIX}">${bootstrap}`,
    )
    expect(window.__QRV_CREATE__).toEqual({ prefix: PREFIX, sessionId: SID, backendKey: 'backend-key', profile: 'workflow' })

    const sameOrigin = ['/object_info', `${ORIGIN}/queue?max_items=5`, `${PREFIX}history`, 'prompt']
    const scoped = [`${PREFIX}object_info`, `${PREFIX}queue?max_items=5`, `${PREFIX}history`, `${PREFIX}prompt`]
    const resolved = (url: string) => {
      const parsed = new URL(url, STUDIO_URL)
      return parsed.protocol === 'http:' && parsed.origin === ORIGIN ? parsed.pathname + parsed.search : parsed.href
    }
    // Object URLs (an exported workflow, a dropped image) carry this origin too but are no server path.
    const untouched = ['https://elsewhere.example/x', `blob:${ORIGIN}/0b4c7e2a-5f1d-4c3b-9a8e-7d6f5e4c3b2a`]
    for (const url of [...sameOrigin, ...untouched]) void window.fetch(url)
    expect(fetched.map(resolved)).toEqual([...scoped, ...untouched])

    for (const url of sameOrigin) new window.XMLHttpRequest().open('GET', url)
    expect(opened.map(resolved)).toEqual(scoped)

    new window.WebSocket(`ws://127.0.0.1:8790/ws?clientId=${'someone-else'}`)
    expect(sockets).toHaveLength(1)
    const socket = new URL(sockets[0], STUDIO_URL)
    expect([socket.protocol, socket.host, socket.pathname]).toEqual(['ws:', '127.0.0.1:8790', `${PREFIX}ws`])
    expect(socket.searchParams.getAll('clientId')).toEqual([`tarvo-create-${SID}`])
  })
})
