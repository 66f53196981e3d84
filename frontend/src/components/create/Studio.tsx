// The generation studio inside the Create panel: the backend's editor in a frame served through the program, its
// Generate and Stop, the outputs of its jobs as they finish (each opens full size and downloads before anything is
// saved, and each saves into the library), a gallery picture's workflow handed to it (Open in studio), and, in the
// desktop window, files dropped onto the frame handed to the studio.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { mediaUrl } from '../../api/client'
import {
  cancelStudioSession,
  getStudioSession,
  openStudioSession,
  studioKeys,
  type StudioOutput,
  type StudioSession,
} from '../../api/create'
import { subscribeCreateFileDrop } from '../../create/fileDrop'
import { detectEnvironment } from '../../env'
import { errorMessage } from '../../errors'
import { listen } from '../../shell'
import { readCreateDropFile } from '../../shell/commands'
import { useToast } from '../Toasts'
import { createRequests, usePendingWorkflow, WORKFLOW_LOADED } from './openInStudio'
import { SaveAll, SaveTile } from './SaveControls'
import {
  failedJobs,
  hasActiveJobs,
  loadStudioSessionId,
  originOf,
  saveStudioSessionId,
  STUDIO_EXPIRED,
  studioPollInterval,
  studioState,
  stripOutputs,
  StudioBridge,
} from './studio'

export default function Studio() {
  const toast = useToast()
  const client = useQueryClient()
  const [sessionId, setSessionId] = useState<string | null>(() => loadStudioSessionId())
  const session = useQuery({
    queryKey: studioKeys.session(sessionId),
    queryFn: () => getStudioSession(sessionId as string),
    enabled: sessionId !== null,
    retry: false,
    // Mounted only while the panel is open: a closed panel asks nothing.
    refetchInterval: (query) => studioPollInterval(query.state.data, true),
  })
  const open = useMutation({
    mutationFn: openStudioSession,
    onSuccess: (created) => {
      client.setQueryData(studioKeys.session(created.id), created)
      saveStudioSessionId(created.id)
      setSessionId(created.id)
    },
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const state = studioState(sessionId, session.data, session.error)
  // A workflow from Open in studio opens a studio when none is open (once per request).
  const pending = usePendingWorkflow()
  const openedFor = useRef<number | null>(null)
  const waiting = sessionId !== null && session.isPending
  useEffect(() => {
    if (pending === null || state.kind === 'open' || waiting || open.isPending || openedFor.current === pending.token) return
    openedFor.current = pending.token
    open.mutate(true)
  }, [pending, state.kind, waiting, open])

  if (state.kind === 'open') return <OpenStudio session={state.session} onNew={() => open.mutate(false)} busy={open.isPending} />
  return (
    <section className="create-section create-studio-start" data-testid="create-studio-start">
      {state.kind === 'expired' && (
        <p className="create-error" data-testid="create-studio-expired">
          {STUDIO_EXPIRED}
        </p>
      )}
      {sessionId !== null && session.isPending && <p className="create-note">Opening the studio…</p>}
      {session.isError && state.kind !== 'expired' && <p className="create-error">{errorMessage(session.error)}</p>}
      <div className="create-actions">
        <button
          type="button"
          className="button button-primary"
          data-testid="create-studio-open"
          disabled={open.isPending}
          onClick={() => open.mutate(true)}
        >
          Open studio
        </button>
        <button type="button" className="button" data-testid="create-studio-new" disabled={open.isPending} onClick={() => open.mutate(false)}>
          New studio
        </button>
      </div>
    </section>
  )
}

function OpenStudio({ session, onNew, busy }: { session: StudioSession; onNew: () => void; busy: boolean }) {
  const toast = useToast()
  const client = useQueryClient()
  const frame = useRef<HTMLIFrameElement>(null)
  const [loaded, setLoaded] = useState(false)
  const [shown, setShown] = useState<StudioOutput | null>(null)
  const frameUrl = mediaUrl(session.studio_path)
  // Made once the frame element exists; requests before the frame has loaded are refused by the bridge itself.
  const bridgeRef = useRef<StudioBridge | null>(null)
  useEffect(() => {
    const bridge = new StudioBridge(() => frame.current?.contentWindow ?? null, session.id, originOf(frameUrl))
    bridgeRef.current = bridge
    return () => {
      bridge.dispose()
      bridgeRef.current = null
    }
  }, [session.id, frameUrl])
  const ask = (action: string, payload: unknown = null) =>
    bridgeRef.current?.request(action, payload) ?? Promise.reject(new Error('The studio is not loaded yet.'))

  // The studio answers only the origin of its first snapshot: ask for it as soon as the frame has loaded. Other
  // requests wait for it.
  const [answeredFor, setAnsweredFor] = useState<string | null>(null)
  const answering = answeredFor === session.id
  useEffect(() => {
    if (!loaded) return
    const bridge = bridgeRef.current
    if (!bridge) return
    let current = true
    const settled = () => {
      if (current) setAnsweredFor(session.id)
    }
    bridge.request('snapshot').then(settled, settled)
    return () => {
      current = false
    }
  }, [loaded, session.id])

  // Open in studio: the workflow goes into the editor once it answers.
  const pending = usePendingWorkflow()
  useEffect(() => {
    if (!answering || pending === null) return
    createRequests.take(pending.token)
    bridgeRef.current
      ?.request('load-workflow', { workflow: pending.workflow })
      .then(() => toast(WORKFLOW_LOADED, 'success'), (error: unknown) => toast(errorMessage(error), 'error'))
  }, [answering, pending, toast])

  useEffect(() => {
    if (!detectEnvironment().inShell) return
    return subscribeCreateFileDrop({
      listen,
      readFile: readCreateDropFile,
      frame: () => {
        const rect = frame.current?.getBoundingClientRect()
        return rect ? { left: rect.left, top: rect.top, width: rect.width, height: rect.height } : null
      },
      onFile: ({ file }) => {
        const bridge = bridgeRef.current
        if (!bridge) return
        bridge.request('drop-file', { name: file.name, mime: file.type, bytes: file }).catch((error: unknown) => toast(errorMessage(error), 'error'))
      },
      onError: (message) => toast(message, 'error'),
    })
  }, [toast])

  const generate = useMutation({
    mutationFn: () => ask('generate', {}),
    onSettled: () => client.invalidateQueries({ queryKey: studioKeys.session(session.id) }),
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const stop = useMutation({
    mutationFn: () => cancelStudioSession(session.id),
    onSuccess: (answer) => {
      client.setQueryData(studioKeys.session(session.id), answer.session)
      for (const text of answer.errors) toast(text, 'error')
    },
    onError: (error) => toast(errorMessage(error), 'error'),
  })

  const outputs = stripOutputs(session)
  const failed = failedJobs(session)
  return (
    <section className="create-studio" data-testid="create-studio">
      <div className="create-studio-head">
        <button
          type="button"
          className="button button-primary"
          data-testid="create-studio-generate"
          disabled={!loaded || generate.isPending}
          onClick={() => generate.mutate()}
        >
          Generate
        </button>
        {hasActiveJobs(session) && (
          <button type="button" className="button" data-testid="create-studio-stop" disabled={stop.isPending} onClick={() => stop.mutate()}>
            Stop
          </button>
        )}
        <span className="create-studio-spacer" />
        <button type="button" className="button" data-testid="create-studio-new" disabled={busy} onClick={onNew}>
          New studio
        </button>
      </div>
      <iframe
        ref={frame}
        key={session.id}
        className="create-studio-frame"
        data-testid="create-studio-frame"
        title="Generation studio"
        src={frameUrl}
        onLoad={() => setLoaded(true)}
      />
      {failed.length > 0 && (
        <ul className="create-studio-errors" data-testid="create-studio-errors">
          {failed.map((job) => (
            <li key={job.id}>{job.error ?? 'Generation failed.'}</li>
          ))}
        </ul>
      )}
      {outputs.length > 0 && <SaveAll sessionId={session.id} outputs={outputs} />}
      {outputs.length > 0 && (
        <ul className="create-studio-strip" data-testid="create-studio-strip">
          {outputs.map((output) => (
            <li key={output.id} className="create-studio-item" data-testid="create-studio-item" data-output={output.id}>
              <button type="button" className="create-studio-tile" data-testid="create-studio-output" aria-label={output.filename} onClick={() => setShown(output)}>
                <img src={mediaUrl(output.url)} alt={output.filename} loading="lazy" />
              </button>
              <SaveTile sessionId={session.id} output={output} />
            </li>
          ))}
        </ul>
      )}
      {shown && <OutputViewer output={shown} onClose={() => setShown(null)} />}
    </section>
  )
}

function OutputViewer({ output, onClose }: { output: StudioOutput; onClose: () => void }) {
  const closeButton = useRef<HTMLButtonElement>(null)
  useEffect(() => closeButton.current?.focus({ preventScroll: true }), [])
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Escape') return
    // Only the viewer closes; the drawer stays.
    event.preventDefault()
    event.stopPropagation()
    onClose()
  }
  const url = mediaUrl(output.url)
  return (
    // The viewer is a dialog the keyboard is in; Escape from anywhere inside closes it.
    // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions -- see above
    <div className="create-studio-viewer" role="dialog" aria-modal="true" aria-label={output.filename} data-testid="create-studio-viewer" onKeyDown={onKeyDown}>
      <img src={url} alt={output.filename} />
      <div className="create-actions">
        <a className="button" href={url} download={output.filename} data-testid="create-studio-download">
          Download
        </a>
        <button ref={closeButton} type="button" className="button" data-testid="create-studio-viewer-close" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  )
}
