// Adjusting one picture: the stage shows the original under an approximate browser filter while the values move,
// then the server's rendering of them; Apply rewrites the file. Every preview the panel asked for is removed from
// the server once it is no longer shown, including when the panel or the lightbox closes.
import { useEffect, useId, useLayoutEffect, useState } from 'react'
import { mediaUrl } from '../../api/client'
import {
  discardPreview,
  displayName,
  NO_ADJUSTMENTS,
  previewAdjustments,
  useApplyAdjustments,
  type Adjustments,
  type ImageRecord,
} from '../../api/images'
import { errorMessage } from '../../errors'
import { useToast } from '../Toasts'
import { isNeutral, PreviewFlow, type PreviewState } from './adjustFlow'
import './AdjustPanel.css'

const ADJUSTABLE = /\.(jpe?g|png|bmp|tiff?|webp)$/i

// Only the formats the server writes back can be adjusted (not videos, not GIFs).
export function canAdjust(filename: string): boolean {
  return ADJUSTABLE.test(filename)
}

export const APPLY_NOTE = 'Apply rewrites the file on disk. It cannot be undone.'
const STALE_TEXT = 'Image changed since the adjustment operation started'

const SLIDERS: { key: keyof Adjustments; label: string; limit: number }[] = [
  { key: 'brightness', label: 'Brightness', limit: 200 },
  { key: 'contrast', label: 'Contrast', limit: 100 },
  { key: 'gamma', label: 'Gamma', limit: 100 },
]

function clamp(value: number, limit: number): number {
  return Number.isFinite(value) ? Math.max(-limit, Math.min(limit, Math.round(value))) : 0
}

interface AdjustPanelProps {
  item: ImageRecord
  onClose: () => void
  // The item's record is no longer current: read it again.
  onStale: () => void
}

export function AdjustPanel({ item, onClose, onStale }: AdjustPanelProps) {
  const toast = useToast()
  const filterId = useId().replace(/:/g, '')
  const [values, setValues] = useState<Adjustments>(NO_ADJUSTMENTS)
  const [state, setState] = useState<PreviewState>({ kind: 'original' })
  // One flow for the panel's life (the panel is made anew for another item); a fresher record of the same item
  // (a list read again) does not drop the preview on screen.
  const [flow] = useState(
    () =>
      new PreviewFlow({
        render: (next) => previewAdjustments(item, next),
        discard: (url) => void discardPreview(item, url).catch(() => {}),
        onState: setState,
        onError: (error) => toast(errorMessage(error), 'error'),
      }),
  )
  useLayoutEffect(() => {
    flow.connect({
      render: (next) => previewAdjustments(item, next),
      discard: (url) => void discardPreview(item, url).catch(() => {}),
      onState: setState,
      onError: (error) => toast(errorMessage(error), 'error'),
    })
  }, [flow, item, toast])
  // Another item, the panel or the lightbox closing: the previews go with it.
  useEffect(() => () => flow.clear(), [flow])

  const apply = useApplyAdjustments({
    onSuccess: (answer) => {
      flow.clear()
      if (answer.adjusted) toast('Adjustments applied', 'success')
      else if (answer.message) toast(answer.message, 'info')
      onClose()
    },
    onError: (error) => {
      toast(errorMessage(error), 'error')
      if (errorMessage(error) === STALE_TEXT) onStale()
    },
  })

  const change = (next: Adjustments) => {
    setValues(next)
    flow.change(next)
  }
  const set = (key: keyof Adjustments, value: number, limit: number) => change({ ...values, [key]: clamp(value, limit) })

  const factor = (value: number) => Math.max(0, 1 + value / 100)
  const exponent = Math.pow(3, -values.gamma / 100)
  const filter = `brightness(${factor(values.brightness)}) contrast(${factor(values.contrast)})${values.gamma ? ` url(#${filterId})` : ''}`
  const previewUrl = state.kind === 'preview' ? state.url : null
  const loadingUrl = state.kind === 'rendering' ? state.url : null

  return (
    <div className="adjust-session" data-testid="adjust-session">
      <figure className="adjust-stage" data-testid="adjust-stage">
        <svg className="adjust-filters" aria-hidden="true" width="0" height="0">
          <filter id={filterId} colorInterpolationFilters="sRGB">
            <feComponentTransfer>
              <feFuncR type="gamma" amplitude="1" exponent={exponent} offset="0" />
              <feFuncG type="gamma" amplitude="1" exponent={exponent} offset="0" />
              <feFuncB type="gamma" amplitude="1" exponent={exponent} offset="0" />
            </feComponentTransfer>
          </filter>
        </svg>
        {previewUrl !== null ? (
          <img data-testid="adjust-preview-image" src={mediaUrl(previewUrl)} alt={displayName(item)} />
        ) : (
          <img
            data-testid="adjust-original-image"
            src={mediaUrl(item.url)}
            alt={displayName(item)}
            style={isNeutral(values) ? undefined : { filter }}
          />
        )}
        {loadingUrl !== null && (
          <img className="adjust-loading" src={mediaUrl(loadingUrl)} alt="" onLoad={() => flow.loaded(loadingUrl)} />
        )}
        <figcaption className="adjust-status" data-testid="adjust-status" role="status">
          {(state.kind === 'approximate' || (state.kind === 'original' && !isNeutral(values))) && 'Approximate'}
          {state.kind === 'rendering' && 'Approximate · Rendering preview…'}
          {state.kind === 'preview' && 'Preview'}
        </figcaption>
      </figure>
      <form className="adjust-panel" data-testid="adjust-panel" aria-label="Adjust" onSubmit={(event) => event.preventDefault()}>
        {SLIDERS.map(({ key, label, limit }) => (
          <div className="adjust-row" key={key}>
            <label htmlFor={`${filterId}-${key}`}>{label}</label>
            <input
              id={`${filterId}-${key}`}
              type="range"
              data-testid={`adjust-${key}`}
              min={-limit}
              max={limit}
              step={1}
              value={values[key]}
              onChange={(event) => set(key, Number(event.target.value), limit)}
              onDoubleClick={() => set(key, 0, limit)}
              title="Double-click to reset"
            />
            <input
              type="number"
              className="adjust-number"
              data-testid={`adjust-${key}-value`}
              aria-label={`${label} value`}
              min={-limit}
              max={limit}
              step={1}
              value={values[key]}
              onChange={(event) => set(key, Number(event.target.value), limit)}
            />
            <span className="adjust-range">
              {-limit}…+{limit}
            </span>
          </div>
        ))}
        <p className="adjust-note">{APPLY_NOTE}</p>
        <div className="adjust-buttons">
          <button
            type="button"
            className="button"
            data-testid="adjust-reset"
            disabled={apply.isPending}
            onClick={() => {
              setValues(NO_ADJUSTMENTS)
              flow.clear()
            }}
          >
            Reset
          </button>
          <button type="button" className="button" data-testid="adjust-cancel" onClick={onClose}>
            Close
          </button>
          <button
            type="button"
            className="button button-primary"
            data-testid="adjust-apply"
            disabled={isNeutral(values) || apply.isPending}
            onClick={() => apply.mutate({ target: item, values })}
          >
            Apply
          </button>
        </div>
      </form>
    </div>
  )
}
