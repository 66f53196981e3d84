// The page's cache of server answers.
import { QueryClient } from '@tanstack/react-query'
import { ApiError } from './client'

const RETRIES = 2

// A refused request (4xx) is not asked again; a transport failure or a server error is, twice.
export function shouldRetry(failureCount: number, error: unknown): boolean {
  if (failureCount >= RETRIES) return false
  return !(error instanceof ApiError) || error.status === null || error.status >= 500
}

export function createQueryClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { retry: shouldRetry }, mutations: { retry: false } } })
}

// What a view adds to a mutation of an api module, after the module's own cache updates: telling the user.
export interface MutationCallbacks<TAnswer, TVariables = void> {
  onSuccess?: (answer: TAnswer, variables: TVariables) => void
  onError?: (error: Error) => void
}
