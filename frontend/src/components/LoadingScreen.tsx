import { STARTUP_LOG_LINES, useStartupLog, useStartupRefusal } from '../startup/log'
import './LoadingScreen.css'

export function LoadingScreen() {
  const lines = useStartupLog()
  const refusal = useStartupRefusal()
  return (
    <div className="loading-screen" data-testid="loading-screen">
      <img className="loading-icon" src="/icon.png" alt="" width={96} height={96} />
      <h1 className="loading-title">Hollowmere</h1>
      <p className="loading-status" data-testid="loading-status" role={refusal ? 'alert' : undefined}>
        {refusal ? `The desktop window refused this page: ${refusal}` : 'Starting backend...'}
      </p>
      <pre className="loading-log" data-testid="startup-log">
        {lines.slice(-STARTUP_LOG_LINES).join('\n')}
      </pre>
    </div>
  )
}
