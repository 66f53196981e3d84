// SVP frame interpolation: the output frame rate, the preset, the engine options, and in Advanced the custom
// parameter strings and the bit rate. The values apply from the next interpolated stream on. Until the add-on is
// installed the panel says where to install it: the player's Smooth motion switch and web videos need it.
import { useRef } from 'react'
import { Link } from 'react-router'
import {
  SVP_CUSTOM_STRINGS,
  SVP_FPS,
  SVP_SHADERS,
  svpStringWarning,
  useSvpSettings,
  useUpdateSvp,
  type SvpCustomString,
  type SvpSettings,
} from '../../../api/addonSettings'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { AddonPanelHeader } from './AddonPanelHeader'
import { NumberField, Select, Switch } from './fields'
import { usePanelForm, type PanelForm } from './panelForm'
import { useScrolledToWhenTargeted } from './useTargeted'
import './AddonPanels.css'

const CUSTOM_LABELS: Record<SvpCustomString, string> = {
  custom_super: 'Super parameters',
  custom_analyse: 'Analyse parameters',
  custom_smooth: 'Smooth parameters',
}

const yesNo = (value: boolean, yes: string, no: string) => (value ? yes : no)

function CustomString({ form, field, disabled }: { form: PanelForm<SvpSettings>; field: SvpCustomString; disabled: boolean }) {
  const value = form.value(field)
  const warning = svpStringWarning(typeof value === 'string' ? value : null)
  return (
    <div className="addon-custom" data-testid={`svp-${field}-row`}>
      <label className="settings-field addon-field addon-custom-field">
        <span className="addon-field-label">{CUSTOM_LABELS[field]}</span>
        <input
          type="text"
          className="addon-text addon-custom-text"
          data-testid={`svp-${field}`}
          spellCheck={false}
          placeholder={value === null ? "The preset's" : ''}
          value={typeof value === 'string' ? value : ''}
          disabled={disabled}
          aria-invalid={warning !== null}
          onChange={(event) => form.set(field, event.target.value)}
        />
        <button type="button" className="button" data-testid={`svp-${field}-clear`} disabled={disabled || value === null} onClick={() => form.set(field, null)}>
          Clear
        </button>
      </label>
      {warning !== null && (
        <p className="addon-custom-warning" data-testid={`svp-${field}-warning`} role="alert">
          {warning}
        </p>
      )}
    </div>
  )
}

function SvpForm({ stored }: { stored: SvpSettings }) {
  const toast = useToast()
  const form = usePanelForm(stored)
  const update = useUpdateSvp({ onSuccess: () => form.reset(), onError: (error) => toast(errorMessage(error), 'error') })
  const busy = update.isPending
  const presets = Object.entries(stored.presets ?? {})
  const preset = form.value('preset')
  const description = typeof preset === 'string' ? stored.presets?.[preset]?.description : undefined
  const bitrate = form.value('target_bitrate')
  return (
    <>
      <Switch label="Interpolation" testId="svp-enabled" checked={form.value('enabled') === true} disabled={busy} onChange={(checked) => form.set('enabled', checked)} />
      <div className="addon-panel-grid">
        <NumberField
          label="Output frame rate"
          unit={`fps (${SVP_FPS.min} to ${SVP_FPS.max})`}
          testId="svp-target_fps"
          value={form.value('target_fps')}
          min={SVP_FPS.min}
          max={SVP_FPS.max}
          step={1}
          disabled={busy}
          onChange={(value) => form.set('target_fps', value)}
        />
        <div className="addon-field-stack">
          <Select
            label="Preset"
            testId="svp-preset"
            value={preset}
            options={presets.map(([id, { name }]) => ({ value: id, label: name }))}
            disabled={busy}
            onChange={(value) => form.set('preset', value)}
          />
          {description && (
            <span className="settings-note" data-testid="svp-preset-description">
              {description}
            </span>
          )}
        </div>
        <Select
          label="Smoothing algorithm"
          testId="svp-shader"
          value={form.value('shader')}
          options={SVP_SHADERS.map((shader) => ({ value: shader, label: String(shader) }))}
          disabled={busy}
          onChange={(value) => form.set('shader', value)}
        />
        <NumberField label="Artifact masking" testId="svp-artifact_masking" value={form.value('artifact_masking')} min={0} step={1} disabled={busy} onChange={(value) => form.set('artifact_masking', value)} />
      </div>
      <Switch label="NVIDIA optical flow (NVOF)" testId="svp-use_nvof" checked={form.value('use_nvof') === true} disabled={busy} onChange={(checked) => form.set('use_nvof', checked)} />
      <details className="addon-advanced" data-testid="svp-advanced">
        <summary>Advanced</summary>
        <p className="settings-note">An empty string uses the preset&apos;s; Clear stores none.</p>
        {SVP_CUSTOM_STRINGS.map((field) => (
          <CustomString key={field} form={form} field={field} disabled={busy} />
        ))}
        <label className="settings-field addon-field">
          <span className="addon-field-label">Target bit rate</span>
          <input
            type="text"
            className="addon-text"
            data-testid="svp-target_bitrate"
            placeholder="for example 8M"
            value={typeof bitrate === 'string' ? bitrate : ''}
            disabled={busy}
            // Without a bit rate the encoder works at a constant quality: an emptied field stores none.
            onChange={(event) => form.set('target_bitrate', event.target.value === '' ? null : event.target.value)}
          />
        </label>
      </details>
      <div className="addon-panel-actions">
        <button type="button" className="button button-primary" data-testid="svp-save" disabled={busy || !form.changed} onClick={() => update.mutate(form.body)}>
          {busy ? 'Saving…' : 'Save'}
        </button>
      </div>
      <p className="settings-note">The values apply from the next interpolated stream.</p>
    </>
  )
}

export function SvpPanel() {
  const settings = useSvpSettings()
  const panel = useRef<HTMLElement>(null)
  useScrolledToWhenTargeted('svp', settings.isSuccess, panel)
  const status = settings.data?.status ?? { installed: false, running: false, ready: false }
  return (
    <section ref={panel} id="svp" className="settings-panel addon-panel" data-testid="svp-panel" aria-labelledby="svp-title">
      <AddonPanelHeader id="svp" name="SVP (SmoothVideo Project)" live={status} />
      {settings.isSuccess && (
        <p className="addon-panel-status" data-testid="svp-status">
          {yesNo(status.installed, 'Installed', 'Not installed')} · {yesNo(status.running, 'Running', 'Not running')} ·{' '}
          {yesNo(status.ready, 'Ready', 'Not ready')}
        </p>
      )}
      {settings.isSuccess && !status.installed && (
        <p className="settings-note" data-testid="svp-install-note">
          Install the SVP add-on in <Link to="/settings/addons">Settings › Add-ons</Link> to get the Smooth motion switch in
          the video player and to play web videos.
        </p>
      )}
      {settings.isPending && <p className="settings-note">Loading…</p>}
      {settings.isError && <p className="section-error">{errorMessage(settings.error)}</p>}
      {settings.isSuccess && <SvpForm stored={settings.data} />}
    </section>
  )
}
