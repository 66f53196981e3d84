// Generation metadata (prompts, model, sampler, seed, steps, CFG scale read from image files): the values of one
// item as the info panel lists them and their one-text A1111 form, a folder's reading format and ComfyUI node
// choice, re-extraction, and the refresh of records once extraction tasks finish. Views use the hooks; the keys
// and paths stay here.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { useCallback, useEffect, useState } from 'react'
import { apiRequest, queryString } from './client'
import { createCoalescer, type Coalescer } from './coalesce'
import { directoryKeys, type DirectoryAddress } from './directories'
import { useLibraryEvents, type EventOf } from './events'
import { refreshImageLists, type ImageDetail, type ImageRecord } from './images'
import type { MutationCallbacks } from './queryClient'

export type MetadataFormat = 'auto' | 'a1111' | 'comfyui' | 'none'

export const METADATA_FORMATS: { value: MetadataFormat; label: string }[] = [
  { value: 'auto', label: 'Auto' },
  { value: 'a1111', label: 'A1111' },
  { value: 'comfyui', label: 'ComfyUI' },
  { value: 'none', label: 'None' },
]

export type GenerationKey = 'prompt' | 'negative_prompt' | 'model_name' | 'sampler' | 'seed' | 'steps' | 'cfg_scale'

export interface GenerationValue {
  key: GenerationKey
  label: string
  value: string
}

const LABELS: [GenerationKey, string][] = [
  ['prompt', 'Prompt'],
  ['negative_prompt', 'Negative prompt'],
  ['model_name', 'Model'],
  ['sampler', 'Sampler'],
  ['seed', 'Seed'],
  ['steps', 'Steps'],
  ['cfg_scale', 'CFG scale'],
]

type GenerationSource = Partial<Pick<ImageRecord, GenerationKey>>

// A guidance scale is a fractional setting, so a whole one still reads as one (7.0); steps stay whole.
function numberText(key: GenerationKey, value: number): string {
  return key === 'cfg_scale' && Number.isInteger(value) ? value.toFixed(1) : String(value)
}

// The item's values in the panel's order, absent and empty ones left out. The detail is the fresher record of
// what it carries; sampler, steps and CFG scale come only from the list record.
export function generationValues(record: GenerationSource | undefined, detail?: Partial<ImageDetail>): GenerationValue[] {
  const values: GenerationValue[] = []
  for (const [key, label] of LABELS) {
    const fromDetail = detail && key in detail ? (detail as GenerationSource)[key] : undefined
    const raw = fromDetail !== undefined ? fromDetail : record?.[key]
    if (raw === null || raw === undefined) continue
    const value = typeof raw === 'number' ? numberText(key, raw) : raw
    if (value.trim() === '') continue
    values.push({ key, label, value })
  }
  return values
}

// The values as one text in the A1111 layout: the prompt, a "Negative prompt: …" line, then the settings line
// "Steps: …, Sampler: …, CFG scale: …, Seed: …, Model: …" without the absent ones.
export function a1111Text(values: GenerationValue[]): string {
  const of = (key: GenerationKey) => values.find((value) => value.key === key)?.value
  const lines: string[] = []
  const prompt = of('prompt')
  const negative = of('negative_prompt')
  if (prompt !== undefined) lines.push(prompt)
  if (negative !== undefined) lines.push(`Negative prompt: ${negative}`)
  const settings = (
    [
      ['Steps', 'steps'],
      ['Sampler', 'sampler'],
      ['CFG scale', 'cfg_scale'],
      ['Seed', 'seed'],
      ['Model', 'model_name'],
    ] as [string, GenerationKey][]
  )
    .filter(([, key]) => of(key) !== undefined)
    .map(([label, key]) => `${label}: ${of(key)}`)
  if (settings.length > 0) lines.push(settings.join(', '))
  return lines.join('\n')
}

export interface ComfyuiNode {
  node_id: string
  node_type: string
  field: string | null
  sample_text: string | null
  has_text: boolean
}

export interface ComfyuiNodes {
  nodes: ComfyuiNode[]
  samples_scanned: number
  current_config: { comfyui_prompt_node_ids: string[]; comfyui_negative_node_ids: string[] }
}

export interface MetadataConfig {
  metadata_format?: MetadataFormat
  comfyui_prompt_node_ids?: string
  comfyui_negative_node_ids?: string
}

export interface ReextractQueued {
  directory_id: number
  queued: number
  total_images: number
  message: string
}

// Which nodes the user ticked for the prompt and the negative prompt.
export interface NodeChoice {
  prompt: string[]
  negative: string[]
}

export function initialNodeChoice(found: ComfyuiNodes): NodeChoice {
  return {
    prompt: [...found.current_config.comfyui_prompt_node_ids],
    negative: [...found.current_config.comfyui_negative_node_ids],
  }
}

export function toggleNode(choice: NodeChoice, list: keyof NodeChoice, nodeId: string, checked: boolean): NodeChoice {
  const without = choice[list].filter((id) => id !== nodeId)
  return { ...choice, [list]: checked ? [...without, nodeId] : without }
}

// The lists as the server stores them: comma-separated ids in the table's order, "" for none.
export function nodeChoiceConfig(choice: NodeChoice, nodes: ComfyuiNode[]): MetadataConfig {
  const ordered = (ids: string[]) => {
    const known = nodes.map((node) => node.node_id).filter((id) => ids.includes(id))
    return [...known, ...ids.filter((id) => !known.includes(id))].join(',')
  }
  return { comfyui_prompt_node_ids: ordered(choice.prompt), comfyui_negative_node_ids: ordered(choice.negative) }
}

const directoryQuery = (directory: DirectoryAddress) => queryString({ library_id: directory.library_id })

export const findComfyuiNodes = (directory: DirectoryAddress) =>
  apiRequest<ComfyuiNodes>('GET', `/directories/${directory.id}/comfyui-nodes${directoryQuery(directory)}`)

export const setMetadataConfig = (directory: DirectoryAddress, config: MetadataConfig) =>
  apiRequest<{ id: number; updated: boolean }>(
    'PATCH',
    `/directories/${directory.id}/comfyui-config${directoryQuery(directory)}`,
    { body: config },
  )

export const reextractMetadata = (directory: DirectoryAddress) =>
  apiRequest<ReextractQueued>('POST', `/directories/${directory.id}/reextract-metadata${directoryQuery(directory)}`)

const metadataKeys = {
  nodes: (directory: DirectoryAddress) => ['comfyui-nodes', directory.library_id, directory.id] as const,
}

// The nodes of the folder's ComfyUI PNGs, asked for only when `enabled` (the user pressed "Find ComfyUI nodes").
export function useComfyuiNodes(directory: DirectoryAddress, enabled: boolean) {
  return useQuery({
    queryKey: metadataKeys.nodes(directory),
    queryFn: () => findComfyuiNodes(directory),
    enabled,
    staleTime: 0,
  })
}

// Saves the format or the node lists; the directory list shows the new format.
export function useSetMetadataConfig(
  directory: DirectoryAddress,
  { onSuccess, onError }: MutationCallbacks<{ id: number; updated: boolean }, MetadataConfig> = {},
) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (config: MetadataConfig) => setMetadataConfig(directory, config),
    onSuccess: (answer, config) => {
      void client.invalidateQueries({ queryKey: directoryKeys.list })
      void client.invalidateQueries({ queryKey: metadataKeys.nodes(directory) })
      onSuccess?.(answer, config)
    },
    onError,
  })
}

export function useReextractMetadata(directory: DirectoryAddress, { onSuccess, onError }: MutationCallbacks<ReextractQueued> = {}) {
  return useMutation({
    mutationFn: () => reextractMetadata(directory),
    onSuccess: (answer) => onSuccess?.(answer, undefined),
    onError,
  })
}

// Extraction completes one task per image: a burst of thousands must cost a handful of refetches. Requests are
// folded per directory and run at most once a second.
export const EXTRACTION_REFRESH_TIMING = { quietMs: 1_000, maxWaitMs: 1_000 }

const EXTRACTION_EVENTS = ['task_completed'] as const

export function extractedDirectory(event: EventOf<'task_completed'>): string | null {
  if (event.data.task_type !== 'extract_metadata' || event.data.directory_id === null) return null
  return `${event.data.library_id ?? ''}/${event.data.directory_id}`
}

// While mounted, finished extraction tasks refresh the gallery's records and the open item records of their
// directories.
export function useExtractionRefresh(): void {
  const client = useQueryClient()
  const [coalescer] = useState<Coalescer<Set<string>>>(() =>
    createCoalescer<Set<string>>(
      (pending, next) => new Set([...pending, ...next]),
      (directories) => {
        refreshImageLists(client, 'merge')
        void client.invalidateQueries({
          predicate: (query) =>
            query.queryKey[0] === 'image-detail' &&
            typeof query.queryKey[1] === 'string' &&
            [...directories].some((directory) => (query.queryKey[1] as string).startsWith(`${directory}/`)),
        })
      },
      EXTRACTION_REFRESH_TIMING,
    ),
  )
  useEffect(() => () => coalescer.cancel(), [coalescer])
  const onEvent = useCallback(
    (event: EventOf<'task_completed'>) => {
      const directory = extractedDirectory(event)
      if (directory !== null) coalescer.request(new Set([directory]))
    },
    [coalescer],
  )
  useLibraryEvents(EXTRACTION_EVENTS, onEvent)
}
