// What a running sidecar says about itself, in words: each bundled add-on answers GET /health with its own object,
// and each has its own reading of it here. A reading gives null for an object it does not recognise (an older or
// newer sidecar, a stand-in), and the card then shows the answer as it came.
import type { ProbeRun, RuntimeDiagnostic } from '../../../api/addons'
import { formatBytes } from '../../../format'

// 'good' and 'warning' colour a line; a warning is something the user may want to act on.
export type DetailTone = 'fact' | 'good' | 'warning'

export interface DetailLine {
  text: string
  tone: DetailTone
}

type Json = Record<string, unknown>

const fact = (text: string): DetailLine => ({ text, tone: 'fact' })
const warning = (text: string): DetailLine => ({ text, tone: 'warning' })

function isRecord(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function record(value: unknown): Json {
  return isRecord(value) ? value : {}
}

// A text worth showing: a non-empty string, else null.
function text(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null
}

function number(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

const SHORT_DIGEST = 12

function taggerModel(health: Json): string {
  const identity = record(health.model_identity)
  const name = text(identity.name)
  if (health.model_loaded !== true || name === null) return 'Model: not loaded yet (loads with the first image)'
  const bytes = number(identity.bytes)
  const sha256 = text(identity.sha256)
  // The sidecar records only the path and name when the file went away after the load.
  if (bytes === null || sha256 === null) return `Model: ${name} (its file is missing)`
  return `Model: ${name}, ${formatBytes(bytes)}, SHA-256 ${sha256.slice(0, SHORT_DIGEST)}`
}

function requestedDevice(value: unknown): string {
  const device = text(value)?.toLowerCase() ?? 'auto'
  if (device === 'auto') return 'Requested device: automatic (CUDA when it works, else CPU)'
  if (device === 'cuda') return 'Requested device: CUDA'
  if (device === 'cpu') return 'Requested device: CPU'
  // The sidecar takes any other word as CPU only.
  return `Requested device: ${device} (CPU only)`
}

const PROVIDER_NAMES: Record<string, string> = {
  CUDAExecutionProvider: 'CUDA',
  CPUExecutionProvider: 'CPU',
}

const EXECUTION_STATES: Record<string, string> = {
  cuda: 'CUDA',
  cpu: 'CPU',
  mixed: 'mixed CUDA and CPU',
  unknown: 'unknown',
}

function runsOn(health: Json): string {
  const state = text(health.execution_state) ?? 'unknown'
  let where = EXECUTION_STATES[state]
  if (where === undefined) {
    // Before the first image only the session's first choice is known, and it is not proven yet.
    const registered = Array.isArray(health.registered_providers) ? health.registered_providers : []
    where = PROVIDER_NAMES[String(registered[0])] ?? 'unknown'
  }
  return `Runs on ${where} (${health.execution_verified === true ? 'verified' : 'not verified yet'})`
}

const milliseconds = (value: number) => value.toFixed(1)

function lastTimings(value: unknown): string | null {
  const timings = record(value)
  const total = number(timings.total)
  if (total === null) return null
  const phases: string[] = []
  for (const phase of ['preprocess', 'inference', 'postprocess']) {
    const ms = number(timings[phase])
    if (ms !== null) phases.push(`${phase} ${milliseconds(ms)}`)
  }
  return `Last image: ${milliseconds(total)} ms${phases.length > 0 ? ` (${phases.join(', ')})` : ''}`
}

const FAILURE_STAGES: Record<string, string> = {
  session_creation: 'creating the session',
  session_verification: 'checking the session',
  first_inference: 'the first image',
  first_inference_verification: 'checking the first image',
}

function cudaFailure(value: unknown): string | null {
  if (!isRecord(value)) return null
  const stage = text(value.stage)
  const why = text(value.error) ?? text(value.reason)
  const when = stage === null ? '' : ` while ${FAILURE_STAGES[stage] ?? stage.replaceAll('_', ' ')}`
  return `CUDA failed${when}${why === null ? '' : `: ${why}`}; images run on CPU`
}

export function autoTaggerLines(health: unknown): DetailLine[] | null {
  if (!isRecord(health) || typeof health.model_loaded !== 'boolean' || typeof health.execution_state !== 'string') return null
  const lines = [fact(taggerModel(health)), fact(requestedDevice(health.requested_device)), fact(runsOn(health))]
  const timings = lastTimings(health.last_timings_ms)
  if (timings !== null) lines.push(fact(timings))
  const deployment = record(record(health.runtime_diagnostics).deployment)
  const runtime = text(deployment.runtime)
  if (runtime !== null) lines.push(fact(`Deployment runtime: ${runtime}`))
  for (const each of [text(health.provider_warning), text(health.profile_warning), cudaFailure(health.cuda_failure), text(deployment.warning)])
    if (each !== null) lines.push(warning(each))
  return lines
}

export function ageDetectorLines(health: unknown): DetailLine[] | null {
  const backends = isRecord(health) ? health.backends : undefined
  if (!isRecord(backends) || !['insightface', 'mivolo', 'opencv'].every((key) => typeof backends[key] === 'boolean')) return null
  const { insightface, mivolo, opencv } = backends
  // All three read false until the first image loads the models.
  if (!insightface && !mivolo && !opencv) return [fact('Models load with the first image')]
  const detector = insightface ? 'InsightFace' : opencv ? 'OpenCV' : null
  return [
    detector === null ? warning('Face detector: none') : fact(`Face detector: ${detector}`),
    fact(mivolo ? 'MiVOLO: loaded' : 'MiVOLO: not loaded'),
  ]
}

export function whisperLines(health: unknown): DetailLine[] | null {
  if (!isRecord(health) || typeof health.cuda_available !== 'boolean' || typeof health.model_loaded !== 'boolean') return null
  return [
    fact(health.cuda_available ? 'CUDA: available' : 'CUDA: not available (speech runs on CPU)'),
    fact(health.model_loaded ? 'Speech model: loaded' : 'Speech model: not loaded yet (loads with the first video)'),
  ]
}

export function castLines(health: unknown): DetailLine[] | null {
  if (!isRecord(health) || typeof health.chromecast !== 'boolean' || typeof health.dlna !== 'boolean') return null
  const support = (name: string, installed: boolean) => fact(`${name}: ${installed ? 'supported' : 'not installed'}`)
  return [support('Google Cast', health.chromecast), support('DLNA', health.dlna)]
}

const SVP_TOOLS = [
  ['VapourSynth', 'vapoursynth_available'],
  ['vspipe', 'vspipe_available'],
  ['SVPflow', 'svp_plugins_available'],
  ['NVENC', 'nvenc_available'],
] as const

export function svpLines(health: unknown): DetailLine[] | null {
  if (!isRecord(health) || typeof health.ready !== 'boolean') return null
  return [
    health.ready ? { text: 'Ready', tone: 'good' } : warning('Degraded'),
    ...SVP_TOOLS.map(([name, key]) => fact(`${name}: ${health[key] === true ? 'present' : 'missing'}`)),
  ]
}

const READINGS: Record<string, (health: unknown) => DetailLine[] | null> = {
  'auto-tagger': autoTaggerLines,
  'age-detector': ageDetectorLines,
  'whisper-subtitles': whisperLines,
  cast: castLines,
  svp: svpLines,
}

// The lines for an add-on's health answer, or null when the page has no reading of it.
export function healthLines(addonId: string, health: unknown): DetailLine[] | null {
  return READINGS[addonId]?.(health) ?? null
}

// The probe's runtime record: the inventory's when it printed one, else the main probe's (an inventory that timed
// out still leaves the main probe's own record of the same machine).
function probeRuntime(report: RuntimeDiagnostic): Json {
  for (const run of [report.inventory, report as ProbeRun]) {
    const runtime = record(record(run?.probe).runtime)
    if (Object.keys(runtime).length > 0) return runtime
  }
  return {}
}

function pythonLine(runtime: Json): DetailLine {
  const version = text(runtime.python)
  const executable = text(runtime.python_executable)
  if (version === null) return fact(`Python: ${executable ?? 'unknown'}`)
  return fact(`Python: ${version}${executable === null ? '' : ` (${executable})`}`)
}

function onnxRuntimeLine(runtime: Json): DetailLine {
  const version = text(runtime.onnxruntime)
  if (version !== null) return fact(`ONNX Runtime: ${version}`)
  if (runtime.ort_import === 'failed') return warning(`ONNX Runtime: cannot be imported (${text(runtime.ort_import_error) ?? 'no reason given'})`)
  const packages = record(runtime.packages)
  const installed = text(packages['onnxruntime-gpu']) ?? text(packages.onnxruntime)
  return fact(`ONNX Runtime: ${installed ?? 'unknown'}`)
}

function nvidiaSmiLine(runtime: Json): DetailLine {
  const smi = record(runtime.nvidia_smi)
  const output = text(smi.output)
  if (smi.available === true && output !== null) return fact(`nvidia-smi: ${output}`)
  return warning(`nvidia-smi: ${text(smi.error) ?? 'not available'}`)
}

export interface DiagnosticView {
  status: string
  // The lines above the highlights: the status, the exit code and why the check could not run, when it could not.
  summary: DetailLine[]
  highlights: string
  // The machine the check ran on: Python, ONNX Runtime and nvidia-smi.
  inventory: DetailLine[]
}

const STATUS_WORDS: Record<string, string> = { timed_out: 'timed out', invalid_output: 'invalid output' }

export function diagnosticView(report: RuntimeDiagnostic): DiagnosticView {
  const status = STATUS_WORDS[report.status] ?? report.status
  const exitCode = number(report.exit_code)
  const summary: DetailLine[] = [
    status === 'completed' ? { text: `Status: ${status}`, tone: 'good' } : warning(`Status: ${status}`),
    fact(`Exit code: ${exitCode === null ? 'none' : exitCode}`),
  ]
  const error = text(report.error)
  if (error !== null) summary.push(warning(error))
  const runtime = probeRuntime(report)
  return {
    status,
    summary,
    highlights: typeof report.highlights === 'string' ? report.highlights : '',
    inventory: [pythonLine(runtime), onnxRuntimeLine(runtime), nvidiaSmiLine(runtime)],
  }
}
