// Test-only: an event of the program's catalogue, typed by its type.
import type { EventOf, ProgramEventType } from '../api/events'

export function programEvent<Type extends ProgramEventType>(type: Type, data: EventOf<Type>['data']): EventOf<Type> {
  return { type, data } as EventOf<Type>
}
