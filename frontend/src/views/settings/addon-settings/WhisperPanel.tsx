// Whisper Subtitles: the speech model, language and task, the recognition options, and the subtitles' style with a
// preview. The values apply from the next subtitle generation on.
import { useRef } from 'react'
import {
  WHISPER_COMPUTE_TYPES,
  WHISPER_DEVICES,
  WHISPER_MODEL_SIZES,
  WHISPER_STYLES,
  WHISPER_TASKS,
  useUpdateWhisper,
  useWhisperSettings,
  type WhisperSettings,
} from '../../../api/addonSettings'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { AddonPanelHeader } from './AddonPanelHeader'
import { NumberField, Select, SliderField, Switch } from './fields'
import { usePanelForm } from './panelForm'
import { SubtitlePreview } from './SubtitlePreview'
import { useScrolledToWhenTargeted } from './useTargeted'
import './AddonPanels.css'

const SWITCHES: { key: 'enabled' | 'auto_generate' | 'vad_filter' | 'suppress_nst' | 'cache_subtitles'; label: string }[] = [
  { key: 'enabled', label: 'Whisper subtitles' },
  { key: 'auto_generate', label: 'Generate automatically' },
  { key: 'vad_filter', label: 'Voice activity filter' },
  { key: 'suppress_nst', label: 'Suppress non-speech tokens' },
  { key: 'cache_subtitles', label: 'Keep finished subtitles beside the video' },
]

const TASK_LABELS: Record<(typeof WHISPER_TASKS)[number], string> = { transcribe: 'Transcribe', translate: 'Translate to English' }
const DEVICE_LABELS: Record<(typeof WHISPER_DEVICES)[number], string> = { auto: 'Automatic', cuda: 'CUDA', cpu: 'CPU' }
const STYLE_LABELS: Record<(typeof WHISPER_STYLES)[number], string> = { outline: 'Outline', shadow: 'Drop shadow', plain: 'Plain' }
const COMMON_LANGUAGES = ['ja', 'en', 'zh', 'ko', 'es', 'fr', 'de', 'it', 'pt', 'ru']
const COMMON_FONTS = ['Trebuchet MS', 'Arial', 'Verdana', 'Helvetica', 'Noto Sans', 'DejaVu Sans', 'Georgia']

// A colour field takes #rrggbb only; anything else stored shows as the default.
const colour = (value: unknown, fallback: string) => (typeof value === 'string' && /^#[0-9a-f]{6}$/i.test(value) ? value : fallback)

const yesNo = (value: boolean, yes: string, no: string) => (value ? yes : no)

function WhisperForm({ stored }: { stored: WhisperSettings }) {
  const toast = useToast()
  const form = usePanelForm(stored)
  const update = useUpdateWhisper({ onSuccess: () => form.reset(), onError: (error) => toast(errorMessage(error), 'error') })
  const busy = update.isPending
  const language = form.value('language')
  return (
    <>
      <div className="addon-panel-group">
        {SWITCHES.map(({ key, label }) => (
          <Switch key={key} label={label} testId={`whisper-${key}`} checked={form.value(key) === true} disabled={busy} onChange={(checked) => form.set(key, checked)} />
        ))}
      </div>
      <div className="addon-panel-grid">
        <Select
          label="Model size"
          testId="whisper-model_size"
          value={form.value('model_size')}
          options={WHISPER_MODEL_SIZES.map((size) => ({ value: size, label: size }))}
          disabled={busy}
          onChange={(value) => form.set('model_size', value)}
        />
        <Select
          label="Task"
          testId="whisper-task"
          value={form.value('task')}
          options={WHISPER_TASKS.map((task) => ({ value: task, label: TASK_LABELS[task] }))}
          disabled={busy}
          onChange={(value) => form.set('task', value)}
        />
        <Select
          label="Device"
          testId="whisper-device"
          value={form.value('device')}
          options={WHISPER_DEVICES.map((device) => ({ value: device, label: DEVICE_LABELS[device] }))}
          disabled={busy}
          onChange={(value) => form.set('device', value)}
        />
        <Select
          label="Compute type"
          testId="whisper-compute_type"
          value={form.value('compute_type')}
          options={WHISPER_COMPUTE_TYPES.map((type) => ({ value: type, label: type === 'auto' ? 'Automatic' : type }))}
          disabled={busy}
          onChange={(value) => form.set('compute_type', value)}
        />
        <label className="settings-field addon-field">
          <span className="addon-field-label">Language</span>
          <input
            type="text"
            className="addon-text"
            data-testid="whisper-language"
            list="whisper-languages"
            placeholder="Detect automatically"
            value={typeof language === 'string' ? language : JSON.stringify(language ?? '')}
            disabled={busy}
            onChange={(event) => form.set('language', event.target.value)}
          />
          <datalist id="whisper-languages">
            {COMMON_LANGUAGES.map((code) => (
              <option key={code} value={code} />
            ))}
          </datalist>
          {language === '' && <span className="settings-note" data-testid="whisper-language-detect">Detect automatically</span>}
        </label>
        <NumberField label="Chunk length" unit="s" testId="whisper-chunk_duration" value={form.value('chunk_duration')} min={1} step={1} disabled={busy} onChange={(value) => form.set('chunk_duration', value)} />
        <NumberField label="Beam size" testId="whisper-beam_size" value={form.value('beam_size')} min={1} step={1} disabled={busy} onChange={(value) => form.set('beam_size', value)} />
        <NumberField
          label="Temperature"
          testId="whisper-temperature"
          value={form.value('temperature')}
          min={0}
          max={1}
          step={0.1}
          placeholder="Default"
          disabled={busy}
          onChange={(value) => form.set('temperature', value)}
        />
      </div>
      <h4 className="addon-panel-subhead">Subtitle style</h4>
      <div className="addon-panel-grid">
        <label className="settings-field addon-field">
          <span className="addon-field-label">Font</span>
          <input
            type="text"
            className="addon-text"
            data-testid="whisper-subtitle_font"
            list="whisper-fonts"
            value={String(form.value('subtitle_font') ?? '')}
            disabled={busy}
            onChange={(event) => form.set('subtitle_font', event.target.value)}
          />
          <datalist id="whisper-fonts">
            {COMMON_FONTS.map((font) => (
              <option key={font} value={font} />
            ))}
          </datalist>
        </label>
        <NumberField label="Size" unit="em" testId="whisper-subtitle_font_size" value={form.value('subtitle_font_size')} min={0.5} max={4} step={0.1} disabled={busy} onChange={(value) => form.set('subtitle_font_size', value)} />
        <Select
          label="Style"
          testId="whisper-subtitle_style"
          value={form.value('subtitle_style')}
          options={WHISPER_STYLES.map((style) => ({ value: style, label: STYLE_LABELS[style] }))}
          disabled={busy}
          onChange={(value) => form.set('subtitle_style', value)}
        />
        <label className="settings-field addon-field">
          <span className="addon-field-label">Colour</span>
          <input type="color" className="addon-colour" data-testid="whisper-subtitle_color" value={colour(form.value('subtitle_color'), '#ffffff')} disabled={busy} onChange={(event) => form.set('subtitle_color', event.target.value)} />
        </label>
        <label className="settings-field addon-field">
          <span className="addon-field-label">Outline colour</span>
          <input
            type="color"
            className="addon-colour"
            data-testid="whisper-subtitle_outline_color"
            value={colour(form.value('subtitle_outline_color'), '#000000')}
            disabled={busy}
            onChange={(event) => form.set('subtitle_outline_color', event.target.value)}
          />
        </label>
        <SliderField
          label="Background opacity"
          testId="whisper-subtitle_bg_opacity"
          value={form.value('subtitle_bg_opacity')}
          min={0}
          max={1}
          step={0.05}
          digits={2}
          disabled={busy}
          onChange={(value) => form.set('subtitle_bg_opacity', value)}
        />
      </div>
      <SubtitlePreview
        look={{
          font: form.value('subtitle_font'),
          size: form.value('subtitle_font_size'),
          style: form.value('subtitle_style'),
          color: form.value('subtitle_color'),
          outline: form.value('subtitle_outline_color'),
          opacity: form.value('subtitle_bg_opacity'),
        }}
      />
      <div className="addon-panel-actions">
        <button type="button" className="button button-primary" data-testid="whisper-save" disabled={busy || !form.changed} onClick={() => update.mutate(form.body)}>
          {busy ? 'Saving…' : 'Save'}
        </button>
      </div>
      <p className="settings-note">The values apply from the next subtitles made.</p>
    </>
  )
}

export function WhisperPanel() {
  const settings = useWhisperSettings()
  const panel = useRef<HTMLElement>(null)
  useScrolledToWhenTargeted('whisper-subtitles', settings.isSuccess, panel)
  const status = settings.data?.status ?? { installed: false, running: false, faster_whisper_installed: false }
  return (
    <section
      ref={panel}
      id="whisper-subtitles"
      className="settings-panel addon-panel"
      data-testid="whisper-panel"
      aria-labelledby="whisper-subtitles-title"
    >
      <AddonPanelHeader id="whisper-subtitles" name="Whisper Subtitles" live={status} />
      {settings.isSuccess && (
        <p className="addon-panel-status" data-testid="whisper-status">
          {yesNo(status.installed, 'Installed', 'Not installed')} · {yesNo(status.running, 'Running', 'Not running')} ·{' '}
          {yesNo(status.faster_whisper_installed, 'faster-whisper installed', 'faster-whisper not installed')}
        </p>
      )}
      {settings.isPending && <p className="settings-note">Loading…</p>}
      {settings.isError && <p className="section-error">{errorMessage(settings.error)}</p>}
      {settings.isSuccess && <WhisperForm stored={settings.data} />}
    </section>
  )
}
