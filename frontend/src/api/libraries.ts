// The libraries (GET /libraries): the primary one and the registered ones, mounted or not. Views use the hooks;
// the key and path stay here.
import { useQuery } from '@tanstack/react-query'
import { apiRequest } from './client'

export interface LibrarySummary {
  uuid: string
  name: string
  is_primary: boolean
  mounted: boolean
}

export const libraryKeys = {
  list: ['libraries'] as const,
}

export const listLibraries = () => apiRequest<{ libraries: LibrarySummary[] }>('GET', '/libraries')

// Every view reads the same list; libraries come and go rarely.
const LIBRARIES_STALE_MS = 60_000

// The mounted libraries; a failure reads as none beyond the primary (the music picker then stays hidden).
export function useMountedLibraries() {
  return useQuery({
    queryKey: libraryKeys.list,
    queryFn: async () => (await listLibraries()).libraries.filter((library) => library.mounted),
    staleTime: LIBRARIES_STALE_MS,
  })
}

// The primary library's id as directory records carry it, or null until the list is known. Routes that act on
// "the library" act on this one, and directory ids repeat across libraries: a folder is the primary library's
// only when its library id is this one.
export function usePrimaryLibraryId(): string | null {
  const libraries = useMountedLibraries()
  return libraries.data?.find((library) => library.is_primary)?.uuid ?? null
}
