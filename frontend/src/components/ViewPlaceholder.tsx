// The heading of a view that a later version fills, with a line saying what it will hold.
export function ViewPlaceholder({ title, purpose }: { title: string; purpose: string }) {
  return (
    <section className="view">
      <h1 className="view-heading" data-testid="view-heading">
        {title}
      </h1>
      <p className="view-purpose">{purpose}</p>
    </section>
  )
}
