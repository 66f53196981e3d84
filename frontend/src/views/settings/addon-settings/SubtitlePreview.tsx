// A subtitle cue drawn with the panel's style values as they stand (typed, not yet saved), over a stand-in picture.
import type { CSSProperties } from 'react'
import './AddonPanels.css'

export interface SubtitleLook {
  font: unknown
  size: unknown
  style: unknown
  color: unknown
  outline: unknown
  opacity: unknown
}

const text = (value: unknown, fallback: string) => (typeof value === 'string' && value !== '' ? value : fallback)
const number = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback)

// The cue's CSS: the font at its size in em of the picture's text, the colour, an outline or a drop shadow in the
// outline colour, and a black box behind it at the background opacity.
export function cueStyle(look: SubtitleLook): CSSProperties {
  const outline = text(look.outline, '#000000')
  const shadow =
    look.style === 'outline'
      ? [`-1px -1px 0 ${outline}`, `1px -1px 0 ${outline}`, `-1px 1px 0 ${outline}`, `1px 1px 0 ${outline}`].join(', ')
      : look.style === 'shadow'
        ? `2px 2px 3px ${outline}`
        : 'none'
  return {
    fontFamily: `"${text(look.font, 'Trebuchet MS').replaceAll('"', '')}", sans-serif`,
    fontSize: `${Math.min(4, Math.max(0.3, number(look.size, 1.3)))}em`,
    color: text(look.color, '#ffffff'),
    textShadow: shadow,
    backgroundColor: `rgba(0, 0, 0, ${Math.min(1, Math.max(0, number(look.opacity, 0.75)))})`,
  }
}

export function SubtitlePreview({ look }: { look: SubtitleLook }) {
  return (
    <div className="subtitle-preview" data-testid="subtitle-preview" aria-label="Subtitle preview">
      <span className="subtitle-preview-cue" data-testid="subtitle-preview-cue" style={cueStyle(look)}>
        This is how subtitles will look
      </span>
    </div>
  )
}
