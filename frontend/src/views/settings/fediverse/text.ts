// The words of Settings › Fediverse that are made from a value.
import { PROVIDER_FAMILIES } from '../../../api/online'
import { formatTimestamp } from '../../../format'

export function familyLabel(family: string): string {
  return PROVIDER_FAMILIES.find((entry) => entry.value === family)?.label ?? family
}

export function probedText(lastProbeAt: string | null): string {
  return lastProbeAt ? `Probed ${formatTimestamp(lastProbeAt)}` : 'Never probed'
}

export function deleteQuestion(name: string): string {
  return `Delete ${name}? Its accounts and saved keys are removed; images imported from it stay in your library.`
}

export function staleBanner(sourceName: string): string {
  return `Showing a saved copy: ${sourceName} could not be reached.`
}
