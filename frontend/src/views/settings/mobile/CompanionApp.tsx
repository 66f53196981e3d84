// Whether phones are offered the companion app's package, which the user places beside the data folder.
import { networkErrorText, useAppUpdate } from '../../../api/network'

export const NO_PACKAGE = "No package: place Hollowmere.apk in the folder updates beside the program's data folder"
export const offeredText = (version: string) => `The companion app package (version ${version}) is offered to phones`

export function CompanionApp() {
  const check = useAppUpdate()
  return (
    <section className="settings-panel" data-testid="companion-app">
      <h3>Companion app</h3>
      {check.isError && <p className="section-error">{networkErrorText(check.error)}</p>}
      {check.data && (
        <span data-testid="companion-app-state">{check.data.apk_available ? offeredText(check.data.version) : NO_PACKAGE}</span>
      )}
    </section>
  )
}
