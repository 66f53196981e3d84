// Test-only: an online board as GET /online/sources lists it, made from the few values a test cares about.
import type { RemoteSource } from '../api/online'

// An enabled TarvoBooru board on the local network that takes uploads, at http://127.0.0.1:9000/<id>; `fields`
// replace any of it.
export function remoteSource(id: string, fields: Partial<RemoteSource> = {}): RemoteSource {
  return {
    source_id: id,
    provider_family: 'tarvobooru',
    display_name: id,
    normalized_base_url: `http://127.0.0.1:9000/${id}`,
    policy_profile: 'unrestricted',
    enabled: true,
    allow_local_network: true,
    capabilities: {
      browse: true,
      search: true,
      fetch_detail: true,
      fetch_original: true,
      authenticate: true,
      upload: true,
      edit_metadata: false,
      delete_remote: false,
      favorite: false,
      moderation_state: false,
      byte_ranges: true,
    },
    last_probe_at: null,
    ...fields,
  }
}
