// Open in studio: a gallery picture's workflow handed to the generation studio. The lightbox asks for it; the
// Create drawer opens (and the panel opens a studio when none is open); the studio takes the workflow through its
// bridge's `load-workflow` once its frame answers.
import { useEffect, useRef, useSyncExternalStore } from 'react'
import { getGalleryWorkflow, type GalleryImageAddress, type GalleryWorkflow } from '../../api/create'
import { errorMessage } from '../../errors'

export const NO_WORKFLOW = 'This picture has no workflow to open.'
export const WORKFLOW_LOADED = 'Workflow loaded in the studio'

export interface PendingWorkflow {
  // Each request its own, so the studio hands over each one once.
  token: number
  workflow: Record<string, unknown>
}

type Listener = () => void

class CreateRequestStore {
  private pending: PendingWorkflow | null = null
  private readonly listeners = new Set<Listener>()
  private readonly openers = new Set<Listener>()
  private next = 0

  current = (): PendingWorkflow | null => this.pending

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  // The layout that holds the drawer opens it on request.
  onOpen(opener: Listener): () => void {
    this.openers.add(opener)
    return () => this.openers.delete(opener)
  }

  openDrawer(): void {
    for (const opener of [...this.openers]) opener()
  }

  hand(workflow: Record<string, unknown>): void {
    this.next += 1
    this.pending = { token: this.next, workflow }
    this.openDrawer()
    this.changed()
  }

  // Taken by the studio that loads it; a newer request in the meantime stays.
  take(token: number): void {
    if (this.pending?.token !== token) return
    this.pending = null
    this.changed()
  }

  reset(): void {
    this.pending = null
    this.changed()
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener()
  }
}

export const createRequests = new CreateRequestStore()

// For the layout: `open` runs whenever something asks for the Create drawer.
export function useCreateOpenRequests(open: () => void): void {
  const latest = useRef(open)
  useEffect(() => {
    latest.current = open
  })
  useEffect(() => createRequests.onOpen(() => latest.current()), [])
}

export function usePendingWorkflow(): PendingWorkflow | null {
  return useSyncExternalStore(createRequests.subscribe, createRequests.current)
}

// The Info panel offers Open in studio for a picture of the library whose summary says a workflow is there.
export function workflowAddress(item: {
  id?: number
  library_id: string | null
  directory_id: number | null
  file_hash?: string | null
}): GalleryImageAddress | null {
  if (item.id === undefined || item.library_id === null || item.directory_id === null) return null
  const address: GalleryImageAddress = { library_id: item.library_id, directory_id: item.directory_id, image_id: item.id }
  // The hash the gallery showed: a picture changed since is refused rather than loaded.
  if (typeof item.file_hash === 'string') address.file_hash = item.file_hash
  return address
}

export function offersOpenInStudio(summary: GalleryWorkflow | undefined): boolean {
  return summary?.available === true
}

// Asks for the whole workflow and, when there is one, opens the drawer and leaves it there for the studio; a
// refusal is the server's text in a toast, and the user stays where they were.
export async function openInStudio(
  address: GalleryImageAddress,
  toast: (text: string, kind: 'error') => void,
  load: (address: GalleryImageAddress, summary: boolean) => Promise<GalleryWorkflow> = getGalleryWorkflow,
): Promise<boolean> {
  let answer: GalleryWorkflow
  try {
    answer = await load(address, false)
  } catch (error) {
    toast(errorMessage(error), 'error')
    return false
  }
  const workflow = answer.workflow
  if (!answer.available || workflow === null || workflow === undefined || typeof workflow !== 'object') {
    toast(NO_WORKFLOW, 'error')
    return false
  }
  createRequests.hand(workflow)
  return true
}
