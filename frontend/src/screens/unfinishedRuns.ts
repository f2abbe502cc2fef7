// A project stored as "analyzing" when the list is shown has no run behind it:
// the page that shows the list runs none, so the run was cut off when the
// application closed (or its page went away). Such a project is stored and
// shown as interrupted, and remembered so that opening it can say why.
import { analysisRecover, updateProjectStatus } from '../api';
import { STATUS } from '../ui/format';
import type { Project } from '../wire';

const closedDuringRun = new Set<string>();

/** The project's run was cut off by the application's close (seen in this session). */
export const stoppedByClose = (projectId: string) => closedDuringRun.has(projectId);

/** The user started the project's analysis again: the earlier close is past. */
export const forgetStoppedByClose = (projectId: string) => void closedDuringRun.delete(projectId);

/**
 * The list with every "analyzing" project turned interrupted, each also stored
 * so; a run still registered for one (left by a page that went away) is
 * stopped first. `onError` hears of a store that failed: the project is still
 * shown as interrupted, and opening it tries again.
 */
export async function settleUnfinished(projects: readonly Project[], onError: (error: unknown) => void): Promise<Project[]> {
  return Promise.all(
    projects.map(async (project) => {
      if (project.status !== STATUS.analyzing) return project;
      closedDuringRun.add(project.id);
      try {
        await analysisRecover({ projectId: project.id });
        await updateProjectStatus({ projectId: project.id, status: STATUS.interrupted, progress: project.progress });
      } catch (error) {
        onError(error);
      }
      return { ...project, status: STATUS.interrupted };
    }),
  );
}
