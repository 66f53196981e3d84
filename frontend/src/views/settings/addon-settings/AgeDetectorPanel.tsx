// Age detection: its switch (a stored preference; the switch shows what the program answered), and Install while the
// Age Detector is not installed.
import { useRef } from 'react'
import { AGE_DETECTOR_ADDON_ID } from '../../../api/addons'
import { useAgeDetection, useToggleAgeDetection } from '../../../api/addonSettings'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { AddonPanelHeader } from './AddonPanelHeader'
import { Switch } from './fields'
import { SettingsInstall } from './SettingsInstall'
import { useScrolledToWhenTargeted } from './useTargeted'
import './AddonPanels.css'

export function AgeDetectorPanel() {
  const toast = useToast()
  const status = useAgeDetection()
  const toggle = useToggleAgeDetection({ onError: (error) => toast(errorMessage(error), 'error') })
  const panel = useRef<HTMLElement>(null)
  useScrolledToWhenTargeted(AGE_DETECTOR_ADDON_ID, status.isSuccess, panel)
  const live = status.data ?? { installed: false, running: false }
  return (
    <section
      ref={panel}
      id={AGE_DETECTOR_ADDON_ID}
      className="settings-panel addon-panel"
      data-testid="age-detector-panel"
      aria-labelledby={`${AGE_DETECTOR_ADDON_ID}-title`}
    >
      <AddonPanelHeader id={AGE_DETECTOR_ADDON_ID} name="Age Detector" live={live} />
      {status.isPending && <p className="settings-note">Loading…</p>}
      {status.isError && <p className="section-error">{errorMessage(status.error)}</p>}
      {status.isSuccess && (
        <>
          <Switch
            label="Age detection"
            testId="age-detection-enabled"
            checked={toggle.isPending ? toggle.variables : status.data.enabled}
            disabled={toggle.isPending}
            onChange={(enabled) => toggle.mutate(enabled)}
          />
          <p className="settings-note">Finds the faces in pictures and estimates their ages, for the gallery&apos;s Faces filter.</p>
          {!status.data.installed && <SettingsInstall which="age-detection" name="the Age Detector" />}
        </>
      )}
    </section>
  )
}
