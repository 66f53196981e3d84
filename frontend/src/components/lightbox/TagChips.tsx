// The item's tags as chips under the lightbox's header, coloured by category and in category order, then by
// name. A click shows the gallery of that tag. The chips only show the tags: the program adds and removes them
// itself (imports, tag files and the tagging task). Where the detail says where a tag came from, the chip shows
// the tagger's confidence or a "manual" mark.
import { TAG_CATEGORIES } from '../../api/tags'
import type { ImageTag } from '../../api/images'
import '../tags/tagCategory.css'
import './TagChips.css'

// A category the page does not know (or none) comes after the known ones.
function categoryRank(category: string | null): number {
  const rank = (TAG_CATEGORIES as readonly (string | null)[]).indexOf(category)
  return rank < 0 ? TAG_CATEGORIES.length : rank
}

export function sortedTags(tags: readonly ImageTag[]): ImageTag[] {
  return [...tags].sort(
    (a, b) => categoryRank(a.category) - categoryRank(b.category) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0),
  )
}

// Where a tag came from, for its chip: the mark after the name ("87%", "manual") and the sentence of its title.
// Null for records that do not say (the gallery list's, an older program's).
export interface TagSource {
  mark: string | null
  title: string
}

export function tagSource(tag: ImageTag): TagSource | null {
  if (tag.is_manual === true) return { mark: 'manual', title: 'Added from a tag file or by hand' }
  if (tag.is_manual !== false) return null
  if (typeof tag.confidence !== 'number') return { mark: null, title: 'From the Auto Tagger' }
  const percent = `${Math.round(tag.confidence * 100)}%`
  return { mark: percent, title: `From the Auto Tagger, ${percent} confident` }
}

function chipTitle(tag: ImageTag, source: TagSource | null): string {
  const action = tag.category ? `${tag.category}: show the items tagged ${tag.name}` : `Show the items tagged ${tag.name}`
  return source ? `${source.title}\n${action}` : action
}

export function TagChips({ tags, onPick }: { tags: readonly ImageTag[]; onPick?: (name: string) => void }) {
  if (tags.length === 0) return null
  return (
    <ul className="tag-chips" aria-label="Tags" data-testid="lightbox-tags">
      {sortedTags(tags).map((tag) => {
        const source = tagSource(tag)
        return (
          <li key={tag.name} data-category={tag.category ?? undefined}>
            <button
              className="tag-chip"
              data-testid="tag-chip"
              data-source={source === null ? undefined : tag.is_manual ? 'manual' : 'tagger'}
              title={chipTitle(tag, source)}
              disabled={!onPick}
              onClick={() => onPick?.(tag.name)}
            >
              <span data-testid="tag-chip-name">{tag.name}</span>
              {source?.mark && (
                <>
                  {' '}
                  <span className={tag.is_manual ? 'tag-chip-mark tag-chip-manual' : 'tag-chip-mark'} data-testid="tag-chip-mark">
                    {source.mark}
                  </span>
                </>
              )}
            </button>
          </li>
        )
      })}
    </ul>
  )
}
