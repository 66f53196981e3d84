// The preview requests of the Adjust panel: a server preview is asked for a moment after the last change, a newer
// request supersedes an older one, and every preview that is no longer shown (or never will be) is removed from the
// server, so the page leaves no rendered copies behind.
import type { AdjustmentPreview, Adjustments } from '../../api/images'

export const PREVIEW_DELAY_MS = 300

export type PreviewState =
  | { kind: 'original' }
  | { kind: 'approximate' }
  // Rendering on the server (`url` null), or rendered and loading into the page.
  | { kind: 'rendering'; url: string | null }
  | { kind: 'preview'; url: string }

export interface PreviewFlowDeps {
  render: (values: Adjustments) => Promise<AdjustmentPreview>
  discard: (url: string) => void
  onState: (state: PreviewState) => void
  onError: (error: unknown) => void
}

export function isNeutral(values: Adjustments): boolean {
  return values.brightness === 0 && values.contrast === 0 && values.gamma === 0
}

export class PreviewFlow {
  private timer: ReturnType<typeof setTimeout> | null = null
  private generation = 0
  private shown: string | null = null
  private loading: string | null = null

  constructor(private deps: PreviewFlowDeps) {}

  // The page's latest callbacks (they may close over a fresher record of the same item).
  connect(deps: PreviewFlowDeps): void {
    this.deps = deps
  }

  // The values changed: the approximation shows now, the server is asked once they rest.
  change(values: Adjustments): void {
    this.cancel()
    if (isNeutral(values)) {
      this.dropAll()
      this.deps.onState({ kind: 'original' })
      return
    }
    this.deps.onState({ kind: 'approximate' })
    const generation = this.generation
    this.timer = setTimeout(() => {
      this.timer = null
      this.request(values, generation)
    }, PREVIEW_DELAY_MS)
  }

  // The page finished loading the picture at `url`: it replaces the preview shown before.
  loaded(url: string): void {
    if (url !== this.loading) return
    this.loading = null
    if (this.shown !== null) this.deps.discard(this.shown)
    this.shown = url
    this.deps.onState({ kind: 'preview', url })
  }

  // Reset, Apply, closing the panel, another item: nothing stays on the server.
  clear(): void {
    this.cancel()
    this.dropAll()
    this.deps.onState({ kind: 'original' })
  }

  private request(values: Adjustments, generation: number): void {
    this.deps.onState({ kind: 'rendering', url: null })
    this.deps.render(values).then(
      (answer) => {
        if (generation !== this.generation) {
          this.deps.discard(answer.preview_url)
          return
        }
        if (this.loading !== null) this.deps.discard(this.loading)
        this.loading = answer.preview_url
        this.deps.onState({ kind: 'rendering', url: answer.preview_url })
      },
      (error: unknown) => {
        if (generation === this.generation) this.deps.onError(error)
      },
    )
  }

  private cancel(): void {
    this.generation += 1
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
    if (this.loading !== null) this.deps.discard(this.loading)
    this.loading = null
  }

  private dropAll(): void {
    if (this.shown !== null) this.deps.discard(this.shown)
    this.shown = null
  }
}
