// A stand-in for the backend's editor script (served as scripts/app.js by the fake when a test asks for it): it
// publishes the application object the studio's adapter drives, with one save node and a prompt shaped like the
// bundled workflow (its sampler runs seed 42, 20 steps at CFG 7 with euler), shows each status event its socket
// receives, and shows the last workflow the library page loaded into it. The controller's bootstrap sends the
// socket to the studio's own address.
const prompt = {
  1: { class_type: 'UNETLoader', inputs: { unet_name: 'tarvo-base.safetensors', weight_dtype: 'default' } },
  2: { class_type: 'CLIPLoader', inputs: { clip_name: 'tarvo-text.safetensors', type: 'stable_diffusion' } },
  3: { class_type: 'VAELoader', inputs: { vae_name: 'tarvo-vae.safetensors' } },
  4: { class_type: 'TarvoSeedPlan', inputs: { text_seed: 1, sampler_seed: 42, filename_seed: 3 } },
  5: { class_type: 'TarvoText', inputs: { prefix: '', text: 'a lighthouse', suffix: '', seed: ['4', 0] } },
  6: {
    class_type: 'TarvoPromptConditioning',
    inputs: { clip: ['2', 0], face: ['5', 0], scene: 'coast', separator: ', ', negative: 'blurry', prompt_sets_json: '[]', prompt_set_index: 0 },
  },
  7: {
    class_type: 'TarvoSampler',
    inputs: { model: ['1', 0], positive: ['6', 0], negative: ['6', 1], seed: ['4', 1], steps: 20, cfg: 7, sampler_name: 'euler' },
  },
  8: { class_type: 'VAEDecode', inputs: { samples: ['7', 0], vae: ['3', 0] } },
  9: { class_type: 'TarvoImageSave', inputs: { images: ['8', 0], filename_prefix: 'tarvo', overwrite_mode: true } },
}
const nodes = [{ id: 9, type: 'TarvoImageSave', title: 'Save', widgets: [], properties: { qrv_final_output: true } }]
const workflow = () => ({ nodes: nodes.map((node) => ({ id: node.id, type: node.type, properties: node.properties })), links: [], extra: {} })

// The workflows loaded into the editor ("load-workflow", or a dropped workflow file): the last one as JSON text
// and how many came.
const loaded = document.createElement('pre')
loaded.id = 'loaded-workflow'
loaded.textContent = 'none'
loaded.dataset.count = '0'
loaded.style.cssText = 'font: 12px monospace; padding: 16px; color: #9cd; white-space: pre-wrap; word-break: break-all'
window.app = {
  graph: { nodes, serialize: workflow },
  graphToPrompt: async () => ({ output: JSON.parse(JSON.stringify(prompt)), workflow: workflow() }),
  loadGraphData: async (graph) => {
    loaded.textContent = JSON.stringify(graph)
    loaded.dataset.count = String(Number(loaded.dataset.count) + 1)
  },
}

const shown = document.createElement('pre')
shown.id = 'socket-events'
shown.textContent = 'no events'
shown.style.cssText = 'font: 16px sans-serif; padding: 16px; color: #9cd'
document.body.append(shown)
document.body.append(loaded)
const socket = new WebSocket('/ws?clientId=x')
socket.addEventListener('open', () => {
  shown.dataset.open = 'yes'
})
socket.addEventListener('message', (event) => {
  if (typeof event.data !== 'string') return
  const message = JSON.parse(event.data)
  if (message.type === 'status') shown.textContent = 'queue_remaining ' + message.data?.status?.exec_info?.queue_remaining
})

// The files the library page handed over with "drop-file", as "<name> <size>" lines, in the order they came.
const drops = document.createElement('pre')
drops.id = 'dropped-files'
drops.textContent = 'no drops'
drops.style.cssText = 'font: 16px sans-serif; padding: 16px; color: #9cd'
document.body.append(drops)
const dropped = []
const sizeOf = (bytes) => (bytes && typeof bytes.size === 'number' ? bytes.size : bytes?.byteLength ?? bytes?.length ?? -1)
window.addEventListener('message', (event) => {
  const data = event.data
  if (event.source !== window.parent || data?.channel !== 'tarvo-create-basic-v1' || data.action !== 'drop-file') return
  dropped.push(`${data.payload?.name} ${sizeOf(data.payload?.bytes)}`)
  drops.textContent = dropped.join('\n')
})

// The test reads this page through the library page, which cannot look into a frame of another origin: it asks
// for an element's text by message and gets it back the same way.
window.addEventListener('message', (event) => {
  const data = event.data
  if (event.source !== window.parent || data?.channel !== 'quillmarsh-test-frame' || typeof data.selector !== 'string') return
  const element = document.querySelector(data.selector)
  window.parent.postMessage({ channel: 'quillmarsh-test-frame', id: data.id, text: element ? element.textContent : null }, '*')
})
