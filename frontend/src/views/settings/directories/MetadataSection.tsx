// The "Metadata" section of one directory row: how generation values are read from its files (Auto, A1111,
// ComfyUI, None), which ComfyUI nodes hold the prompt and the negative prompt, and re-extracting the folder's
// values (offered again after a saved change).
import { useState } from 'react'
import type { DirectoryRecord } from '../../../api/directories'
import {
  initialNodeChoice,
  METADATA_FORMATS,
  nodeChoiceConfig,
  toggleNode,
  useComfyuiNodes,
  useReextractMetadata,
  useSetMetadataConfig,
  type ComfyuiNodes,
  type MetadataFormat,
  type NodeChoice,
} from '../../../api/metadata'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import './MetadataSection.css'

export const NO_PNG_FILES = 'No PNG files found in this folder'

function NodePicker({ found, saving, onSave }: { found: ComfyuiNodes; saving: boolean; onSave: (choice: NodeChoice) => void }) {
  const [choice, setChoice] = useState<NodeChoice>(() => initialNodeChoice(found))
  if (found.samples_scanned === 0)
    return (
      <p className="metadata-empty" data-testid="metadata-no-png">
        {NO_PNG_FILES}
      </p>
    )
  return (
    <div className="metadata-nodes">
      <table className="metadata-node-table" data-testid="metadata-node-table">
        <thead>
          <tr>
            <th>Node</th>
            <th>Type</th>
            <th>Field</th>
            <th>Text</th>
            <th>Prompt</th>
            <th>Negative</th>
          </tr>
        </thead>
        <tbody>
          {found.nodes.map((node) => (
            <tr
              key={node.node_id}
              className={node.has_text ? 'metadata-node' : 'metadata-node metadata-node-empty'}
              data-testid="metadata-node"
              data-node-id={node.node_id}
            >
              <td>{node.node_id}</td>
              <td>{node.node_type}</td>
              <td>{node.field ?? ''}</td>
              <td className="metadata-node-text" title={node.sample_text ?? ''}>
                {node.sample_text ?? ''}
              </td>
              {(['prompt', 'negative'] as const).map((list) => (
                <td key={list}>
                  <input
                    type="checkbox"
                    data-testid={`metadata-node-${list}`}
                    aria-label={`${list === 'prompt' ? 'Prompt' : 'Negative'} node ${node.node_id}`}
                    checked={choice[list].includes(node.node_id)}
                    onChange={(event) => setChoice(toggleNode(choice, list, node.node_id, event.target.checked))}
                  />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <button className="button" data-testid="metadata-save-nodes" disabled={saving} onClick={() => onSave(choice)}>
        Save nodes
      </button>
    </div>
  )
}

export function MetadataSection({ directory }: { directory: DirectoryRecord }) {
  const toast = useToast()
  const [finding, setFinding] = useState(false)
  const [changed, setChanged] = useState(false)
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const save = useSetMetadataConfig(directory, {
    onSuccess: () => {
      setChanged(true)
      toast(`${directory.name}: metadata settings saved`, 'success')
    },
    onError,
  })
  const reextract = useReextractMetadata(directory, {
    onSuccess: (answer) => {
      setChanged(false)
      toast(answer.message, 'success')
    },
    onError,
  })
  const nodes = useComfyuiNodes(directory, finding)
  const format = (save.isPending && save.variables.metadata_format) || directory.metadata_format || 'auto'
  const comfy = format === 'auto' || format === 'comfyui'
  return (
    <div className="directory-metadata" data-testid="directory-metadata">
      <div className="metadata-row">
        <span className="metadata-title">Metadata</span>
        <label className="metadata-format">
          Format
          <select
            className="input"
            data-testid="metadata-format"
            value={format}
            disabled={save.isPending}
            onChange={(event) => save.mutate({ metadata_format: event.target.value as MetadataFormat })}
          >
            {METADATA_FORMATS.map(({ value, label }) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        {comfy && (
          <button
            className="button"
            data-testid="metadata-find-nodes"
            disabled={nodes.isFetching}
            onClick={() => (finding ? void nodes.refetch() : setFinding(true))}
          >
            Find ComfyUI nodes
          </button>
        )}
        <button
          className="button"
          data-testid="metadata-reextract"
          disabled={reextract.isPending}
          onClick={() => reextract.mutate()}
        >
          Re-extract metadata
        </button>
        {changed && (
          <button
            className="button button-primary"
            data-testid="metadata-reextract-now"
            disabled={reextract.isPending}
            onClick={() => reextract.mutate()}
          >
            Re-extract now
          </button>
        )}
      </div>
      {comfy && finding && nodes.error && (
        <p className="metadata-error" role="alert">
          {errorMessage(nodes.error)}
        </p>
      )}
      {comfy && finding && nodes.data && !nodes.isFetching && (
        <NodePicker
          found={nodes.data}
          saving={save.isPending}
          onSave={(choice) => save.mutate(nodeChoiceConfig(choice, nodes.data.nodes))}
        />
      )}
    </div>
  )
}
