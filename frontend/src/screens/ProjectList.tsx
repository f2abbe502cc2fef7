// The first screen: every project with its thumbnail, state and date; new
// projects are made here, and projects are renamed, deleted and opened.
import { useEffect, useState } from 'preact/hooks';
import {
  confirmDialog,
  createProject,
  deleteProject,
  getProjects,
  getThumbnail,
  updateProjectName,
  type Project,
} from '../api';
import { fileName, formatDate, percent, STATUS, statusLabel } from '../ui/format';
import { LIST_SCOPE } from '../ui/noticeList';
import { useNotices } from '../ui/notices';
import { settleUnfinished } from './unfinishedRuns';

export function ProjectList({ onOpen }: { onOpen: (project: Project) => void }) {
  const notices = useNotices(LIST_SCOPE);
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [newName, setNewName] = useState('');
  const [creating, setCreating] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);

  const load = async () => {
    try {
      const list = await settleUnfinished(await getProjects(), (error) => notices.error(error));
      setProjects(list);
      for (const project of list) {
        getThumbnail({ projectId: project.id })
          .then((b64) => {
            if (b64) setThumbs((t) => ({ ...t, [project.id]: `data:image/jpeg;base64,${b64}` }));
          })
          .catch(() => {}); // a missing thumbnail shows the placeholder
      }
    } catch (error) {
      setProjects((p) => p ?? []);
      notices.error(error, undefined, { label: 'Riprova', run: () => void load() });
    }
  };
  useEffect(() => { void load(); }, []);

  const create = async (event: Event) => {
    event.preventDefault();
    const name = newName.trim();
    if (!name || creating) return;
    setCreating(true);
    try {
      const project = await createProject({ name });
      setNewName('');
      onOpen(project);
    } catch (error) {
      notices.error(error); // the typed name stays in the field
    } finally {
      setCreating(false);
    }
  };

  const rename = async () => {
    if (!renaming) return;
    const name = renaming.name.trim();
    const project = projects?.find((p) => p.id === renaming.id);
    if (!project || !name || name === project.name) { setRenaming(null); return; }
    try {
      await updateProjectName({ projectId: project.id, name });
      setProjects((list) => list?.map((p) => (p.id === project.id ? { ...p, name } : p)) ?? null);
      setRenaming(null);
    } catch (error) {
      notices.error(error); // the field stays open with the new name
    }
  };

  const remove = async (project: Project) => {
    let sure = false;
    try {
      sure = await confirmDialog(
        `Eliminare il progetto "${project.name}"? Verranno eliminati i risultati dell'analisi, gli intervalli e ` +
          'i file nella cartella del progetto (anche un video importato). Un video scelto da un\'altra cartella resta dov\'è.',
        { title: 'Elimina progetto', kind: 'warning', okLabel: 'Elimina', cancelLabel: 'Annulla' },
      );
    } catch (error) {
      notices.error(error);
      return;
    }
    if (!sure) return;
    try {
      await deleteProject({ projectId: project.id });
      setProjects((list) => list?.filter((p) => p.id !== project.id) ?? null);
      notices.info(`Progetto "${project.name}" eliminato.`);
    } catch (error) {
      notices.error(error);
    }
  };

  return (
    <section class="projects" aria-labelledby="projects-title">
      <div class="projects-head">
        <h1 id="projects-title">Progetti</h1>
        <form class="new-project" onSubmit={create}>
          <input
            id="new-project-name"
            type="text"
            placeholder="Nome del nuovo progetto"
            aria-label="Nome del nuovo progetto"
            maxLength={120}
            value={newName}
            onInput={(e) => setNewName((e.target as HTMLInputElement).value)}
          />
          <button id="create-project" type="submit" class="btn btn-primary" disabled={!newName.trim() || creating}>
            Nuovo progetto
          </button>
        </form>
      </div>

      {projects !== null && projects.length === 0 ? (
        <div class="empty" id="projects-empty">
          <p class="empty-title">Nessun progetto</p>
          <p class="empty-text">I progetti che crei compariranno qui. Scrivi un nome e premi «Nuovo progetto».</p>
        </div>
      ) : null}

      <ul class="project-list" id="project-list">
        {(projects ?? []).map((project) => (
          <li key={project.id} class="project-card" data-project-id={project.id}>
            <button type="button" class="project-open" title="Apri il progetto" onClick={() => onOpen(project)}>
              {thumbs[project.id] ? (
                <img class="project-thumb" src={thumbs[project.id]} alt="" />
              ) : (
                <span class="project-thumb project-thumb-empty" aria-hidden="true">
                  {project.video_path ? '▶' : 'Nessun video'}
                </span>
              )}
            </button>
            <div class="project-info">
              {renaming?.id === project.id ? (
                <form class="rename" onSubmit={(e) => { e.preventDefault(); void rename(); }}>
                  <input
                    type="text"
                    aria-label="Nuovo nome"
                    value={renaming.name}
                    maxLength={120}
                    ref={(el) => el?.focus()}
                    onInput={(e) => setRenaming({ id: project.id, name: (e.target as HTMLInputElement).value })}
                    onKeyDown={(e) => { if (e.key === 'Escape') setRenaming(null); }}
                  />
                  <button type="submit" class="btn btn-small btn-primary">Salva</button>
                  <button type="button" class="btn btn-small" onClick={() => setRenaming(null)}>Annulla</button>
                </form>
              ) : (
                <h2 class="project-name" title={project.name}>{project.name}</h2>
              )}
              <p class="project-meta">
                <span class={`status status-${project.status}`}>{statusLabel(project.status)}</span>
                {project.status === STATUS.analyzing || project.status === STATUS.interrupted ? (
                  <span class="mini-progress" title={percent(project.progress)}>
                    <span class="mini-progress-bar" style={{ width: percent(project.progress) }} />
                  </span>
                ) : null}
                {project.status === STATUS.analyzing || project.status === STATUS.interrupted ? (
                  <span class="muted">{percent(project.progress)}</span>
                ) : null}
              </p>
              <p class="project-meta muted" title={project.video_path ?? ''}>
                {project.video_path ? fileName(project.video_path) : 'Nessun video scelto'}
              </p>
              <p class="project-meta muted">Creato il {formatDate(project.created_at)}</p>
            </div>
            <div class="project-actions">
              <button type="button" class="btn btn-small btn-primary" onClick={() => onOpen(project)}>Apri</button>
              <button type="button" class="btn btn-small" onClick={() => setRenaming({ id: project.id, name: project.name })}>
                Rinomina
              </button>
              <button type="button" class="btn btn-small btn-danger" onClick={() => void remove(project)}>Elimina</button>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
