// Settings › Add-ons: every add-on the program knows, in its order, with its live state and actions.
import { useAddons } from '../../../api/addons'
import { errorMessage } from '../../../errors'
import AddonCard from './AddonCard'
import './AddonsSection.css'

export default function AddonsSection() {
  const addons = useAddons()
  if (addons.isPending) return <p className="view-purpose">Loading…</p>
  if (addons.isError) return <p className="section-error">{errorMessage(addons.error)}</p>
  return (
    <ul className="addon-list" data-testid="addons-section">
      {addons.data.addons.map((addon) => (
        <AddonCard key={addon.id} addon={addon} />
      ))}
    </ul>
  )
}
