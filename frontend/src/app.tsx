import { useState } from 'preact/hooks';
import { TitleBar } from './components/TitleBar';
import { ProjectList } from './screens/ProjectList';
import { ProjectView } from './screens/project/ProjectView';
import { LIST_SCOPE, projectScope } from './ui/noticeList';
import { NoticeProvider, useNoticeApi } from './ui/notices';

function Screens() {
  const notices = useNoticeApi();
  const [open, setOpen] = useState<string | null>(null);
  // Notices belong to the screen they came from: moving on takes them away.
  const go = (projectId: string | null) => {
    notices.enter(projectId ? projectScope(projectId) : LIST_SCOPE);
    setOpen(projectId);
  };
  return (
    <main class={`content${open ? ' content-project' : ''}`}>
      {open ? (
        <ProjectView key={open} projectId={open} onBack={(failure) => {
          go(null);
          if (failure) notices.of(LIST_SCOPE).error(failure.error, failure.message);
        }} />
      ) : (
        <ProjectList onOpen={(project) => go(project.id)} />
      )}
    </main>
  );
}

export function App() {
  return (
    <NoticeProvider>
      <div class="shell">
        <TitleBar />
        <Screens />
      </div>
    </NoticeProvider>
  );
}
