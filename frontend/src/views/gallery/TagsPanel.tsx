// The Tags panel beside a gallery's grid: an overview of the library's tags (how many, how many per category, the
// ten most used), then the tags themselves a page at a time, searched, narrowed to one category and sorted. A
// click on a tag adds it to the gallery's required tags, "exclude" to its excluded ones; each tag's category can
// be changed here. It is read again each time it opens, after a category change and when the family-mode lock
// changes what may be seen.
import { useQueryClient } from '@tanstack/react-query'
import { useEffect, useRef, useState } from 'react'
import { useLibraryEvents } from '../../api/events'
import {
  isTagCategory,
  refreshTags,
  TAG_CATEGORIES,
  TAG_SORTS,
  TAGS_PER_PAGE,
  useSetTagCategory,
  useTagList,
  useTagOverview,
  type TagListFilters,
  type TagSort,
} from '../../api/tags'
import { DebouncedInput } from '../../components/DebouncedInput'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatCount, formatNumber } from '../../format'
import '../../components/tags/tagCategory.css'
import './TagsPanel.css'

const FAMILY_EVENTS = ['family_mode'] as const

interface TagsPanelProps {
  onRequire: (name: string) => void
  onExclude: (name: string) => void
  onClose: () => void
}

const FIRST_PAGE: TagListFilters = { q: '', category: '', sort: 'count', page: 1 }

// Shows each new failure of a read once.
function useErrorToast(error: Error | null) {
  const toast = useToast()
  const shown = useRef<Error | null>(null)
  useEffect(() => {
    if (error && error !== shown.current) toast(errorMessage(error), 'error')
    shown.current = error
  }, [error, toast])
}

export function TagsPanel({ onRequire, onExclude, onClose }: TagsPanelProps) {
  const toast = useToast()
  const client = useQueryClient()
  const [filters, setFilters] = useState<TagListFilters>(FIRST_PAGE)
  // A new search, category or order starts at the first page.
  const change = (next: Partial<Omit<TagListFilters, 'page'>>) => setFilters((current) => ({ ...current, ...next, page: 1 }))
  const overview = useTagOverview()
  const list = useTagList(filters)
  useErrorToast(overview.error)
  useErrorToast(list.error)
  useLibraryEvents(FAMILY_EVENTS, () => refreshTags(client))
  const category = useSetTagCategory({ onError: (error) => toast(errorMessage(error), 'error') })

  const page = list.data
  const pages = page ? Math.max(1, Math.ceil(page.total / (page.per_page || TAGS_PER_PAGE))) : 1
  const byCategory = overview.data?.by_category ?? {}

  return (
    <aside className="tags-panel" data-testid="tags-panel" aria-label="Tags">
      <header className="tags-panel-head">
        <h2 className="tags-panel-heading">Tags</h2>
        <button className="tags-panel-close" aria-label="Close the Tags panel" data-testid="tags-panel-close" onClick={onClose}>
          ×
        </button>
      </header>
      <section className="tags-overview" data-testid="tags-overview" aria-label="Overview">
        <p className="tags-total" data-testid="tags-total">
          {overview.data ? formatCount(overview.data.total, 'tag', 'tags') : ' '}
        </p>
        <ul className="tags-by-category">
          {TAG_CATEGORIES.map((name) => (
            <li key={name} data-category={name} data-testid={`tags-count-${name}`}>
              <span className="tag-swatch" />
              {name} <span className="tags-dim">{formatNumber(byCategory[name] ?? 0)}</span>
            </li>
          ))}
        </ul>
        {overview.data && overview.data.top_tags.length > 0 && (
          <ol className="tags-top" aria-label="Most used" data-testid="tags-top">
            {overview.data.top_tags.slice(0, 10).map((tag) => (
              <li key={tag.name}>
                <button className="tags-top-tag" title={`Show images tagged ${tag.name}`} onClick={() => onRequire(tag.name)}>
                  {tag.name} <span className="tags-dim">{formatNumber(tag.count)}</span>
                </button>
              </li>
            ))}
          </ol>
        )}
      </section>
      <div className="tags-controls">
        <DebouncedInput
          type="search"
          placeholder="Search tags"
          aria-label="Search tags"
          data-testid="tags-search"
          value={filters.q}
          onCommit={(q) => change({ q })}
        />
        <select
          aria-label="Category"
          data-testid="tags-category"
          value={filters.category}
          onChange={(event) => change({ category: isTagCategory(event.target.value) ? event.target.value : '' })}
        >
          <option value="">All categories</option>
          {TAG_CATEGORIES.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
        <select
          aria-label="Order"
          data-testid="tags-sort"
          value={filters.sort}
          onChange={(event) => change({ sort: event.target.value as TagSort })}
        >
          {TAG_SORTS.map((sort) => (
            <option key={sort.value} value={sort.value}>
              {sort.label}
            </option>
          ))}
        </select>
      </div>
      <ul className="tags-list" data-testid="tags-list" aria-busy={list.isFetching}>
        {page && page.tags.length === 0 && <li className="tags-empty">No tags</li>}
        {page?.tags.map((tag) => (
          <li key={tag.id} className="tags-row" data-testid="tags-row" data-category={tag.category}>
            <button className="tags-name" title={`Show images tagged ${tag.name}`} data-testid="tags-row-name" onClick={() => onRequire(tag.name)}>
              {tag.name}
            </button>
            <span className="tags-count">{formatNumber(tag.post_count)}</span>
            {/* The category badge is its own control: choosing another category sends the change. */}
            <select
              className="tag-badge tags-row-category"
              aria-label={`Category of ${tag.name}`}
              data-testid="tags-row-category"
              value={tag.category}
              disabled={category.isPending && category.variables?.name === tag.name}
              onChange={(event) => {
                const value = event.target.value
                if (isTagCategory(value)) category.mutate({ name: tag.name, category: value })
              }}
            >
              {!isTagCategory(tag.category) && <option value={tag.category}>{tag.category}</option>}
              {TAG_CATEGORIES.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
            <button
              className="tags-exclude"
              title={`Hide images tagged ${tag.name}`}
              aria-label={`Exclude ${tag.name}`}
              data-testid="tags-row-exclude"
              onClick={() => onExclude(tag.name)}
            >
              exclude
            </button>
          </li>
        ))}
      </ul>
      <nav className="tags-pages" aria-label="Pages">
        <button
          className="button-quiet"
          data-testid="tags-previous"
          disabled={filters.page <= 1}
          onClick={() => setFilters((current) => ({ ...current, page: current.page - 1 }))}
        >
          ‹ Previous
        </button>
        <span data-testid="tags-page">
          {page ? `Page ${filters.page} of ${formatNumber(pages)}` : ' '}
        </span>
        <button
          className="button-quiet"
          data-testid="tags-next"
          disabled={filters.page >= pages}
          onClick={() => setFilters((current) => ({ ...current, page: current.page + 1 }))}
        >
          Next ›
        </button>
      </nav>
    </aside>
  )
}
