import type { Rating } from '../../api/images'

export const RATING_LABELS: Record<Rating, string> = { pg: 'PG', pg13: 'PG-13', r: 'R', x: 'X', xxx: 'XXX' }
