import { describe, expect, it } from 'vitest'
import type { RuntimeDiagnostic } from '../../../api/addons'
import { diagnosticView, healthLines, type DetailLine } from './addonHealthLines'
import { TAGGER_FRESH } from '../../../testing/addonHealth'

const SHA256 = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'

const DEPLOYMENT = { desired_revision: 'r2', installed_revision: 'r2', runtime: 'cuda', warning: null }

// After one image on CPU.
const TAGGER_ON_CPU = {
  ...TAGGER_FRESH,
  model_loaded: true,
  registered_providers: ['CPUExecutionProvider'],
  execution_state: 'cpu',
  execution_verified: true,
  active_provider: 'CPUExecutionProvider',
  provider_node_counts: { CPUExecutionProvider: 4 },
  last_timings_ms: { preprocess: 12.3456, inference: 40.05, postprocess: 0.2, total: 52.6 },
  model_identity: { path: '/data/models/tagger/vit-v3/model.onnx', name: 'vit-v3', sha256: SHA256, bytes: 1_572_864 },
  runtime_diagnostics: { python_version: '3.11.2', deployment: DEPLOYMENT },
}

// CUDA registered, the profile showed CPU nodes only: the sidecar moved to CPU and says why.
const TAGGER_CUDA_UNUSED = {
  ...TAGGER_ON_CPU,
  requested_device: 'auto',
  registered_providers: ['CPUExecutionProvider'],
  provider_warning: 'CUDA was registered but observed model execution used CPU only.',
  profile_warning: null,
  cuda_failure: { stage: 'first_inference_verification', error: 'completed inference recorded zero CUDA model nodes', observed_state: 'cpu' },
  runtime_diagnostics: { deployment: { ...DEPLOYMENT, warning: 'CUDA libraries were not installed; using the CPU build' } },
}

const fact = (text: string): DetailLine => ({ text, tone: 'fact' })
const warning = (text: string): DetailLine => ({ text, tone: 'warning' })

describe("a sidecar's health in words", () => {
  it.each<[string, string, unknown, DetailLine[] | null]>([
    [
      'the tagger before its first image',
      'auto-tagger',
      TAGGER_FRESH,
      [fact('Model: not loaded yet (loads with the first image)'), fact('Requested device: CPU'), fact('Runs on unknown (not verified yet)')],
    ],
    [
      'the tagger loaded on CUDA, not yet proven',
      'auto-tagger',
      {
        ...TAGGER_ON_CPU,
        requested_device: 'AUTO',
        registered_providers: ['CUDAExecutionProvider', 'CPUExecutionProvider'],
        execution_state: 'not_run',
        execution_verified: false,
        last_timings_ms: null,
        runtime_diagnostics: {},
      },
      [
        fact('Model: vit-v3, 1.5 MB, SHA-256 0123456789ab'),
        fact('Requested device: automatic (CUDA when it works, else CPU)'),
        fact('Runs on CUDA (not verified yet)'),
      ],
    ],
    [
      'the tagger after one image on CPU',
      'auto-tagger',
      TAGGER_ON_CPU,
      [
        fact('Model: vit-v3, 1.5 MB, SHA-256 0123456789ab'),
        fact('Requested device: CPU'),
        fact('Runs on CPU (verified)'),
        fact('Last image: 52.6 ms (preprocess 12.3, inference 40.0, postprocess 0.2)'),
        fact('Deployment runtime: cuda'),
      ],
    ],
    [
      'the tagger whose CUDA ran no node',
      'auto-tagger',
      TAGGER_CUDA_UNUSED,
      [
        fact('Model: vit-v3, 1.5 MB, SHA-256 0123456789ab'),
        fact('Requested device: automatic (CUDA when it works, else CPU)'),
        fact('Runs on CPU (verified)'),
        fact('Last image: 52.6 ms (preprocess 12.3, inference 40.0, postprocess 0.2)'),
        fact('Deployment runtime: cuda'),
        warning('CUDA was registered but observed model execution used CPU only.'),
        warning('CUDA failed while checking the first image: completed inference recorded zero CUDA model nodes; images run on CPU'),
        warning('CUDA libraries were not installed; using the CPU build'),
      ],
    ],
    [
      'the tagger running on both providers, its profile unreadable before',
      'auto-tagger',
      {
        ...TAGGER_ON_CPU,
        requested_device: 'cuda',
        execution_state: 'mixed',
        last_timings_ms: { total: 3 },
        profile_warning: 'Unable to read ONNX Runtime execution profile: bad json',
        cuda_failure: { stage: 'session_creation', error: 'libcudnn.so.9: cannot open shared object file' },
        runtime_diagnostics: {},
      },
      [
        fact('Model: vit-v3, 1.5 MB, SHA-256 0123456789ab'),
        fact('Requested device: CUDA'),
        fact('Runs on mixed CUDA and CPU (verified)'),
        fact('Last image: 3.0 ms'),
        warning('Unable to read ONNX Runtime execution profile: bad json'),
        warning('CUDA failed while creating the session: libcudnn.so.9: cannot open shared object file; images run on CPU'),
      ],
    ],
    [
      'the tagger whose model file went away, on an unidentified provider',
      'auto-tagger',
      {
        ...TAGGER_ON_CPU,
        requested_device: 'gpu',
        execution_state: 'unknown',
        execution_verified: false,
        last_timings_ms: null,
        model_identity: { path: '/gone/model.onnx', name: 'model.onnx' },
        runtime_diagnostics: { deployment: { runtime: null, warning: null } },
        profile_warning: 'ONNX Runtime profiling did not identify which provider executed model nodes.',
      },
      [
        fact('Model: model.onnx (its file is missing)'),
        fact('Requested device: gpu (CPU only)'),
        fact('Runs on unknown (not verified yet)'),
        warning('ONNX Runtime profiling did not identify which provider executed model nodes.'),
      ],
    ],
    ['the age detector before its first image', 'age-detector', { status: 'ok', backends: { insightface: false, mivolo: false, opencv: false } }, [fact('Models load with the first image')]],
    [
      'the age detector on InsightFace with MiVOLO',
      'age-detector',
      { status: 'ok', backends: { insightface: true, mivolo: true, opencv: false } },
      [fact('Face detector: InsightFace'), fact('MiVOLO: loaded')],
    ],
    [
      'the age detector on OpenCV alone',
      'age-detector',
      { status: 'ok', backends: { insightface: false, mivolo: false, opencv: true } },
      [fact('Face detector: OpenCV'), fact('MiVOLO: not loaded')],
    ],
    [
      'the age detector with MiVOLO and no face detector',
      'age-detector',
      { status: 'ok', backends: { insightface: false, mivolo: true, opencv: false } },
      [warning('Face detector: none'), fact('MiVOLO: loaded')],
    ],
    [
      'Whisper with CUDA and a model',
      'whisper-subtitles',
      { status: 'ok', cuda_available: true, model_loaded: true },
      [fact('CUDA: available'), fact('Speech model: loaded')],
    ],
    [
      'Whisper without either',
      'whisper-subtitles',
      { status: 'ok', cuda_available: false, model_loaded: false },
      [fact('CUDA: not available (speech runs on CPU)'), fact('Speech model: not loaded yet (loads with the first video)')],
    ],
    ['casting with both kinds', 'cast', { status: 'ok', chromecast: true, dlna: true }, [fact('Google Cast: supported'), fact('DLNA: supported')]],
    ['casting with DLNA only', 'cast', { status: 'ok', chromecast: false, dlna: true }, [fact('Google Cast: not installed'), fact('DLNA: supported')]],
    [
      'SVP ready without NVENC',
      'svp',
      { status: 'ok', ready: true, vapoursynth_available: true, vspipe_available: true, svp_plugins_available: true, nvenc_available: false },
      [{ text: 'Ready', tone: 'good' }, fact('VapourSynth: present'), fact('vspipe: present'), fact('SVPflow: present'), fact('NVENC: missing')],
    ],
    [
      'SVP still checking its tools',
      'svp',
      { status: 'degraded', ready: false, vapoursynth_available: true, vspipe_available: false, svp_plugins_available: false, nvenc_available: false },
      [warning('Degraded'), fact('VapourSynth: present'), fact('vspipe: missing'), fact('SVPflow: missing'), fact('NVENC: missing')],
    ],
    // Answers the page has no reading for: shown raw by the card.
    ['a sidecar that is not one of the bundled ones', 'tarvo-create', { status: 'ok' }, null],
    ['casting answered by something else', 'cast', { status: 'ok', pid: 4242 }, null],
    ['the tagger answering a list', 'auto-tagger', [1, 2], null],
    ['the age detector without its flags', 'age-detector', { status: 'ok', backends: { insightface: true } }, null],
    ['Whisper answering text', 'whisper-subtitles', 'ok', null],
    ['SVP answering null', 'svp', null, null],
  ])('%s', (_, id, health, lines) => {
    expect(healthLines(id, health)).toEqual(lines)
  })
})

// An inventory run of the probe, as the CUDA check answers it.
function inventory(runtime: Record<string, unknown>) {
  return { status: 'completed', exit_code: 0, probe: { inventory_only: true, runtime }, stdout: '', stderr: '', highlights: '' }
}

const INVENTORY_RUNTIME = {
  python: '3.12.8',
  python_executable: '/data/addons/auto-tagger/venv/bin/python',
  onnxruntime: '1.23.2',
  packages: { numpy: '2.1.0', 'onnxruntime-gpu': '1.23.2' },
  nvidia_smi: { available: false, output: null, error: 'nvidia-smi not found' },
}

describe("the CUDA check's answer in words", () => {
  it.each<[string, RuntimeDiagnostic, { status: string; summary: DetailLine[]; highlights: string; inventory: DetailLine[] }]>([
    [
      'a failed check on a machine without a GPU',
      {
        status: 'failed',
        exit_code: 1,
        highlights: 'CUDA failure 100: no CUDA-capable device is detected\nCUDAExecutionProvider failed',
        inventory: inventory(INVENTORY_RUNTIME),
        probe: { runtime: { python: 'not this one' } },
      },
      {
        status: 'failed',
        summary: [warning('Status: failed'), fact('Exit code: 1')],
        highlights: 'CUDA failure 100: no CUDA-capable device is detected\nCUDAExecutionProvider failed',
        inventory: [
          fact('Python: 3.12.8 (/data/addons/auto-tagger/venv/bin/python)'),
          fact('ONNX Runtime: 1.23.2'),
          warning('nvidia-smi: nvidia-smi not found'),
        ],
      },
    ],
    [
      'a completed check on a GPU',
      {
        status: 'completed',
        exit_code: 0,
        highlights: '',
        inventory: inventory({
          ...INVENTORY_RUNTIME,
          nvidia_smi: { available: true, output: 'NVIDIA GeForce RTX 4070, 550.54, 8.9, 12282 MiB', error: null },
        }),
      },
      {
        status: 'completed',
        summary: [{ text: 'Status: completed', tone: 'good' }, fact('Exit code: 0')],
        highlights: '',
        inventory: [
          fact('Python: 3.12.8 (/data/addons/auto-tagger/venv/bin/python)'),
          fact('ONNX Runtime: 1.23.2'),
          fact('nvidia-smi: NVIDIA GeForce RTX 4070, 550.54, 8.9, 12282 MiB'),
        ],
      },
    ],
    [
      'an inventory that could not import ONNX Runtime',
      {
        status: 'failed',
        exit_code: null,
        highlights: 'ImportError: libcublasLt.so.12',
        inventory: inventory({ python: '3.12.8', ort_import: 'failed', ort_import_error: 'ImportError: libcublasLt.so.12', nvidia_smi: { available: true, output: null, error: 'exit status 9' } }),
      },
      {
        status: 'failed',
        summary: [warning('Status: failed'), fact('Exit code: none')],
        highlights: 'ImportError: libcublasLt.so.12',
        inventory: [
          fact('Python: 3.12.8'),
          warning('ONNX Runtime: cannot be imported (ImportError: libcublasLt.so.12)'),
          warning('nvidia-smi: exit status 9'),
        ],
      },
    ],
    [
      'a timed-out inventory: the main probe tells the machine',
      {
        status: 'timed_out',
        exit_code: null,
        error: 'Runtime inventory consumed the diagnostic deadline',
        highlights: '',
        inventory: { status: 'timed_out', exit_code: null, probe: null },
        probe: { runtime: { python_executable: '/usr/bin/python3', packages: { onnxruntime: '1.20.0' } } },
      },
      {
        status: 'timed out',
        summary: [warning('Status: timed out'), fact('Exit code: none'), warning('Runtime inventory consumed the diagnostic deadline')],
        highlights: '',
        inventory: [fact('Python: /usr/bin/python3'), fact('ONNX Runtime: 1.20.0'), warning('nvidia-smi: not available')],
      },
    ],
    [
      'a launch failure with nothing known',
      { status: 'failed', exit_code: null, error: 'Failed to launch CUDA diagnostic: [Errno 2] No such file', highlights: '' },
      {
        status: 'failed',
        summary: [warning('Status: failed'), fact('Exit code: none'), warning('Failed to launch CUDA diagnostic: [Errno 2] No such file')],
        highlights: '',
        inventory: [fact('Python: unknown'), fact('ONNX Runtime: unknown'), warning('nvidia-smi: not available')],
      },
    ],
  ])('%s', (_, report, view) => {
    expect(diagnosticView(report)).toEqual(view)
  })
})
