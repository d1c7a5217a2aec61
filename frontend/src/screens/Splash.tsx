export function Splash() {
  return (
    <main className="screen splash">
      <h1>Norvessa</h1>
      <p className="muted">Loading…</p>
    </main>
  );
}
