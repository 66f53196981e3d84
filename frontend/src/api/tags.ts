// The library's tags: the paged list with its filters, suggestions for a typed word, the overview, one tag's
// record and a change of its category. Views use the hooks; the keys, paths and request forms stay here.
import { keepPreviousData, useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { apiRequest, queryString } from './client'
import type { MutationCallbacks } from './queryClient'

export const TAG_CATEGORIES = ['general', 'character', 'copyright', 'artist', 'meta'] as const
export type TagCategory = (typeof TAG_CATEGORIES)[number]

export const TAG_SORTS = [
  { value: 'count', label: 'Most used' },
  { value: 'newest', label: 'Newest' },
  { value: 'name', label: 'Name' },
] as const
export type TagSort = (typeof TAG_SORTS)[number]['value']

export interface TagItem {
  id: number
  name: string
  category: string
  post_count: number
}

export interface TagPage {
  tags: TagItem[]
  total: number
  page: number
  per_page: number
}

export interface TagSuggestion {
  name: string
  category: string
  post_count: number
}

export interface TagOverview {
  total: number
  by_category: Record<string, number>
  top_tags: { name: string; count: number }[]
}

export interface TagRecord extends TagItem {
  created_at: string
}

// The browser's filters; an empty search or "all categories" is not sent.
export interface TagListFilters {
  q: string
  category: TagCategory | ''
  sort: TagSort
  page: number
}

export const TAGS_PER_PAGE = 100
export const SUGGESTION_LIMIT = 10

export function isTagCategory(value: unknown): value is TagCategory {
  return typeof value === 'string' && (TAG_CATEGORIES as readonly string[]).includes(value)
}

// The query of one list request, in the order it is sent.
export function tagListQuery(filters: TagListFilters): string {
  return queryString({
    q: filters.q.trim() === '' ? undefined : filters.q.trim(),
    category: filters.category === '' ? undefined : filters.category,
    sort: filters.sort,
    page: Math.max(1, Math.floor(filters.page)),
    per_page: TAGS_PER_PAGE,
  })
}

export const tagKeys = {
  all: ['tags'] as const,
  lists: ['tags', 'list'] as const,
  list: (filters: TagListFilters) => ['tags', 'list', filters] as const,
  suggestions: (word: string) => ['tags', 'autocomplete', word] as const,
  overview: ['tags', 'overview'] as const,
  tag: (name: string) => ['tags', 'tag', name] as const,
}

const tagPath = (name: string) => `/tags/${encodeURIComponent(name)}`

export const listTags = (filters: TagListFilters) => apiRequest<TagPage>('GET', `/tags${tagListQuery(filters)}`)
export const suggestTags = (word: string, signal?: AbortSignal) =>
  apiRequest<TagSuggestion[]>('GET', `/tags/autocomplete${queryString({ q: word, limit: SUGGESTION_LIMIT })}`, { signal })
export const getTagOverview = () => apiRequest<TagOverview>('GET', '/tags/stats/overview')
export const getTag = (name: string) => apiRequest<TagRecord>('GET', tagPath(name))
export const setTagCategory = (name: string, category: TagCategory) =>
  apiRequest<{ name: string; category: string }>('PATCH', `${tagPath(name)}/category${queryString({ category })}`)

// Who may see which tags changes with the family-mode lock: every tag answer is asked again.
export function refreshTags(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: tagKeys.all })
}

// A page of the list; the page shown stays while the next one loads, so the list does not jump.
export function useTagList(filters: TagListFilters) {
  return useQuery({ queryKey: tagKeys.list(filters), queryFn: () => listTags(filters), placeholderData: keepPreviousData })
}

export function useTagOverview() {
  return useQuery({ queryKey: tagKeys.overview, queryFn: getTagOverview })
}

export function useTag(name: string | null) {
  return useQuery({ queryKey: tagKeys.tag(name ?? ''), queryFn: () => getTag(name!), enabled: name !== null })
}

// The suggestions for one word; an empty word asks nothing. An answer is kept under its own word, so one that
// arrives after a later keystroke never shows for the later word.
export function useTagSuggestions(word: string) {
  return useQuery({
    queryKey: tagKeys.suggestions(word),
    queryFn: ({ signal }) => suggestTags(word, signal),
    enabled: word !== '',
    staleTime: 30_000,
  })
}

// The list shows the category the server answered at once; then every tag answer is asked again (the
// overview counts per category).
export function useSetTagCategory({
  onSuccess,
  onError,
}: MutationCallbacks<{ name: string; category: string }, { name: string; category: TagCategory }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ name, category }: { name: string; category: TagCategory }) => setTagCategory(name, category),
    onSuccess: (answer, variables) => {
      client.setQueriesData<TagPage>({ queryKey: tagKeys.lists }, (page) =>
        page && {
          ...page,
          tags: page.tags.map((tag) => (tag.name === answer.name ? { ...tag, category: answer.category } : tag)),
        },
      )
      refreshTags(client)
      onSuccess?.(answer, variables)
    },
    onError,
  })
}
