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

export function importedText(status: 'imported' | 'already_imported', folderName: string): string {
  return status === 'already_imported' ? `Already in ${folderName}` : `Imported into ${folderName}`
}

// Why a board cannot be ticked in Publish…
export function preflightNote(reason: string): string | null {
  if (reason === 'read_only') return 'Cannot take uploads (probe it to refresh)'
  if (reason === 'disabled') return 'Disabled'
  return null
}

export function simulatedText(count: number): string {
  return count === 1 ? 'Simulated 1 delivery' : `Simulated ${count} deliveries`
}
