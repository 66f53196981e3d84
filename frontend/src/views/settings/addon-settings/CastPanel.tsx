// Casting to Chromecast and DLNA screens: its switch (a stored preference, shown as the program answered it), and
// Install while the add-on is not installed.
import { useRef } from 'react'
import { useCastSettings, useUpdateCast } from '../../../api/addonSettings'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { AddonPanelHeader } from './AddonPanelHeader'
import { Switch } from './fields'
import { SettingsInstall } from './SettingsInstall'
import { useScrolledToWhenTargeted } from './useTargeted'
import './AddonPanels.css'

export function CastPanel() {
  const toast = useToast()
  const settings = useCastSettings()
  const update = useUpdateCast({ onError: (error) => toast(errorMessage(error), 'error') })
  const panel = useRef<HTMLElement>(null)
  useScrolledToWhenTargeted('cast', settings.isSuccess, panel)
  const live = settings.data?.status ?? { installed: false, running: false }
  return (
    <section ref={panel} id="cast" className="settings-panel addon-panel" data-testid="cast-panel" aria-labelledby="cast-title">
      <AddonPanelHeader id="cast" name="Chromecast/DLNA" live={live} />
      {settings.isPending && <p className="settings-note">Loading…</p>}
      {settings.isError && <p className="section-error">{errorMessage(settings.error)}</p>}
      {settings.isSuccess && (
        <>
          <Switch
            label="Casting"
            testId="cast-enabled"
            checked={update.isPending && update.variables.enabled !== undefined ? update.variables.enabled : settings.data.enabled === true}
            disabled={update.isPending}
            onChange={(enabled) => update.mutate({ enabled })}
          />
          <p className="settings-note">Offers the videos and pictures of the library to Chromecast and DLNA screens on this network.</p>
          {!live.installed && <SettingsInstall which="cast" name="Chromecast/DLNA" />}
        </>
      )}
    </section>
  )
}
