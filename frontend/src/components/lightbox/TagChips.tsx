// The item's tags as chips under the lightbox's header, coloured by category and in category order, then by
// name. A click shows the gallery of that tag. The chips only show the tags: the program adds and removes them
// itself (imports and the tagging task).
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

export function TagChips({ tags, onPick }: { tags: readonly ImageTag[]; onPick?: (name: string) => void }) {
  if (tags.length === 0) return null
  return (
    <ul className="tag-chips" aria-label="Tags" data-testid="lightbox-tags">
      {sortedTags(tags).map((tag) => (
        <li key={tag.name} data-category={tag.category ?? undefined}>
          <button
            className="tag-chip"
            data-testid="tag-chip"
            title={tag.category ? `${tag.category}: show the items tagged ${tag.name}` : `Show the items tagged ${tag.name}`}
            disabled={!onPick}
            onClick={() => onPick?.(tag.name)}
          >
            {tag.name}
          </button>
        </li>
      ))}
    </ul>
  )
}
