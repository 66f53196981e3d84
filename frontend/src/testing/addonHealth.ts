// The Auto Tagger's health answer right after its start, nothing loaded and nothing run, for the add-on cards'
// tests to vary.
export const TAGGER_FRESH = {
  status: 'ok',
  model_loaded: false,
  requested_device: 'cpu',
  requested_provider: 'cpu',
  available_providers: ['CPUExecutionProvider'],
  registered_providers: [],
  execution_state: 'not_run',
  execution_verified: false,
  active_provider: null,
  provider_node_counts: {},
  provider_duration_ms: {},
  last_timings_ms: null,
  provider_warning: null,
  profile_warning: null,
  model_identity: null,
  runtime_diagnostics: {},
  cuda_failure: null,
}
