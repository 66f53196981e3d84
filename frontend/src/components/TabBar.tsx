// A view's tabs: a row of words, the chosen one underlined. The view keeps which one is chosen (in its address).
interface TabBarProps<Id extends string> {
  label: string
  tabs: readonly { id: Id; label: string }[]
  // null while none is (the view shows something under no tab).
  selected: Id | null
  // Each tab's test id is `${testIdPrefix}-${id}`.
  testIdPrefix: string
  className: string
  onSelect: (id: Id) => void
}

export function TabBar<Id extends string>({ label, tabs, selected, testIdPrefix, className, onSelect }: TabBarProps<Id>) {
  return (
    <div className={`tab-bar ${className}`} role="tablist" aria-label={label}>
      {tabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          className="tab"
          data-testid={`${testIdPrefix}-${tab.id}`}
          aria-selected={tab.id === selected}
          onClick={() => onSelect(tab.id)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  )
}
