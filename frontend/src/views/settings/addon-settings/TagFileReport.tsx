// What a tag-file operation did: its summary in words, then every file in the program's order (problems first),
// each with its outcome, the tag file, the pictures it belongs to and what went wrong; a switch keeps only the
// problems.
import { useState } from 'react'
import { isProblem, statusWords, summaryWords, type TagFileReport } from '../../../api/tagFiles'

export function TagFileReportView({ report }: { report: TagFileReport }) {
  const [onlyProblems, setOnlyProblems] = useState(false)
  const shown = onlyProblems ? report.results.filter(isProblem) : report.results
  return (
    <div className="tag-file-report" data-testid="tag-file-report" data-operation={report.operation}>
      <p className="tag-file-summary" data-testid="tag-file-summary" role="status">
        {summaryWords(report)}
      </p>
      <label className="check">
        <input
          type="checkbox"
          data-testid="tag-file-only-problems"
          checked={onlyProblems}
          onChange={(event) => setOnlyProblems(event.target.checked)}
        />
        Show only problems
      </label>
      {shown.length === 0 ? (
        <p className="settings-note" data-testid="tag-file-no-results">
          {onlyProblems ? 'No problems.' : 'No tag files.'}
        </p>
      ) : (
        <table className="tag-file-results" data-testid="tag-file-results">
          <thead>
            <tr>
              <th scope="col">Outcome</th>
              <th scope="col">Tag file</th>
              <th scope="col">Pictures</th>
              <th scope="col">Problem</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((result, index) => (
              <tr
                key={`${result.sidecar_path}\u0000${index}`}
                data-testid="tag-file-result"
                data-status={result.status}
                className={isProblem(result) ? 'tag-file-problem' : undefined}
              >
                <td data-testid="tag-file-status">{statusWords(result.status)}</td>
                <td data-testid="tag-file-path">
                  <code>{result.sidecar_path}</code>
                </td>
                <td data-testid="tag-file-pictures">
                  {result.targets.map((target) => (
                    <div key={`${target.library_id}:${target.directory_id}:${target.image_id}`}>{target.media_path}</div>
                  ))}
                </td>
                <td data-testid="tag-file-error">{result.error ?? ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  )
}
