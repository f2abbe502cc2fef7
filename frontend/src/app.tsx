import { useState } from 'preact/hooks';
import { TitleBar } from './components/TitleBar';
import { ProjectList } from './screens/ProjectList';
import { ProjectView } from './screens/project/ProjectView';
import { NoticeProvider } from './ui/notices';

export function App() {
  const [open, setOpen] = useState<string | null>(null);
  return (
    <NoticeProvider>
      <div class="shell">
        <TitleBar />
        <main class={`content${open ? ' content-project' : ''}`}>
          {open ? (
            <ProjectView key={open} projectId={open} onBack={() => setOpen(null)} />
          ) : (
            <ProjectList onOpen={(project) => setOpen(project.id)} />
          )}
        </main>
      </div>
    </NoticeProvider>
  );
}
