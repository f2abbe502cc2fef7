import { TitleBar } from './components/TitleBar';

export function App() {
  return (
    <div class="shell">
      <TitleBar />
      <main class="content">
        <section class="projects" aria-labelledby="projects-title">
          <h1 id="projects-title">Progetti</h1>
          <div class="empty" id="projects-empty">
            <p class="empty-title">Nessun progetto</p>
            <p class="empty-text">I progetti che crei compariranno qui.</p>
          </div>
        </section>
      </main>
    </div>
  );
}
