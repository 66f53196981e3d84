// The Auto Tagger: its model (marked when its files are not downloaded yet), device and the two thresholds. The
// tagger reads them when it starts, so a save while it runs restarts it; the answer comes once it runs again.
import { useRef, useState } from 'react'
import {
  TAGGER_DEVICES,
  TAGGER_MODELS,
  taggerLive,
  useAutoTaggerSettings,
  useTaggerAddon,
  useUpdateAutoTagger,
  type AutoTaggerSettings,
} from '../../../api/addonSettings'
import { useModels } from '../../../api/models'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { AddonPanelHeader } from './AddonPanelHeader'
import { Select, SliderField } from './fields'
import { usePanelForm } from './panelForm'
import { useScrolledToWhenTargeted } from './useTargeted'
import './AddonPanels.css'

const DEVICE_LABELS: Record<(typeof TAGGER_DEVICES)[number], string> = { auto: 'Automatic', cuda: 'CUDA', cpu: 'CPU' }

const THRESHOLDS: { key: 'general_threshold' | 'character_threshold'; label: string }[] = [
  { key: 'general_threshold', label: 'General tags threshold' },
  { key: 'character_threshold', label: 'Character tags threshold' },
]

// The model's name as the Models panel shows it, and whether its files still have to be downloaded.
function useModelLabels(): (id: string) => string {
  const models = useModels()
  return (id) => {
    const record = models.data?.models.find((model) => model.name === id)
    if (!record) return id
    return record.on_disk ? record.display_name : `${record.display_name} (not downloaded)`
  }
}

function TaggerForm({ stored, running }: { stored: AutoTaggerSettings; running: boolean }) {
  const toast = useToast()
  const form = usePanelForm(stored)
  const label = useModelLabels()
  // Whether the tagger ran when the save went out: its button then reads Restarting….
  const [restarting, setRestarting] = useState(false)
  const update = useUpdateAutoTagger({
    onSuccess: () => form.reset(),
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const save = () => {
    setRestarting(running)
    update.mutate(form.body)
  }
  const busy = update.isPending
  const saveText = busy ? (restarting ? 'Restarting…' : 'Saving…') : running ? 'Save and restart the tagger' : 'Save'
  return (
    <>
      <Select
        label="Model"
        testId="auto-tagger-model"
        value={form.value('model')}
        options={TAGGER_MODELS.map((id) => ({ value: id, label: label(id) }))}
        disabled={busy}
        onChange={(value) => form.set('model', value)}
      />
      <Select
        label="Device"
        testId="auto-tagger-device"
        value={form.value('device')}
        options={TAGGER_DEVICES.map((id) => ({ value: id, label: DEVICE_LABELS[id] }))}
        disabled={busy}
        onChange={(value) => form.set('device', value)}
      />
      {THRESHOLDS.map(({ key, label: text }) => (
        <SliderField
          key={key}
          label={text}
          testId={`auto-tagger-${key}`}
          value={form.value(key)}
          min={0}
          max={1}
          step={0.01}
          digits={2}
          disabled={busy}
          onChange={(value) => form.set(key, value)}
        />
      ))}
      <div className="addon-panel-actions">
        <button type="button" className="button button-primary" data-testid="auto-tagger-save" disabled={busy || !form.changed} onClick={save}>
          {saveText}
        </button>
        {busy && restarting && <span className="spinner" role="status" aria-label="Restarting the tagger" />}
      </div>
      <p className="settings-note">
        {running ? 'The tagger restarts at once to take the new values.' : 'The tagger takes the new values when it starts next.'}
      </p>
    </>
  )
}

export function AutoTaggerPanel() {
  const settings = useAutoTaggerSettings()
  const addon = useTaggerAddon()
  const live = taggerLive(addon.data?.status, addon.data?.addon.installed ?? false)
  const panel = useRef<HTMLElement>(null)
  useScrolledToWhenTargeted('auto-tagger', settings.isSuccess, panel)
  return (
    <section ref={panel} id="auto-tagger" className="settings-panel addon-panel" data-testid="auto-tagger-panel" aria-labelledby="auto-tagger-title">
      <AddonPanelHeader id="auto-tagger" name={addon.data?.addon.name ?? 'Auto Tagger'} live={live} />
      {settings.isPending && <p className="settings-note">Loading…</p>}
      {settings.isError && <p className="section-error">{errorMessage(settings.error)}</p>}
      {settings.isSuccess && <TaggerForm stored={settings.data} running={live.running} />}
    </section>
  )
}
