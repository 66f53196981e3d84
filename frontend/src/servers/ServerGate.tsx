// What shows once the program's server answered: with another server selected at start-up, the loading screen until
// that one answers, or the server chooser when it does not; otherwise (and then) `children`.
import type { ReactNode } from 'react'
import { LoadingScreen } from '../components/LoadingScreen'
import { ServerChooser } from './ServerChooser'
import { useServers } from './ServersContext'

export function ServerGate({ children }: { children: ReactNode }) {
  const servers = useServers()
  if (servers?.startupPending) return <LoadingScreen />
  if (servers?.startupFailure != null) return <ServerChooser failedName={servers.startupFailure} />
  return children
}
