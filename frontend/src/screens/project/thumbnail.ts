// A still of the video as a small JPEG (standard base64, no data: prefix),
// taken from a video element of its own so the user's playhead stays put.

const THUMB_WIDTH = 320;
const TIMEOUT_MS = 15000;

export function captureThumbnail(src: string, at: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const video = document.createElement('video');
    video.muted = true;
    video.crossOrigin = 'anonymous';
    video.preload = 'auto';
    const done = (fn: () => void) => {
      clearTimeout(timer);
      fn();
      video.removeAttribute('src');
      video.load();
    };
    const timer = window.setTimeout(() => done(() => reject(new Error('thumbnail: the video did not answer in time'))), TIMEOUT_MS);
    video.addEventListener('error', () => done(() => reject(new Error(`thumbnail: media error ${video.error?.code ?? ''}`))), { once: true });
    video.addEventListener('loadedmetadata', () => {
      const t = Number.isFinite(video.duration) ? Math.min(Math.max(0, at), Math.max(0, video.duration - 0.1)) : 0;
      video.addEventListener('seeked', () => {
        // One more frame so the picture at the new time is painted.
        window.setTimeout(() => done(() => {
          try {
            const w = video.videoWidth || 16;
            const h = video.videoHeight || 9;
            const canvas = document.createElement('canvas');
            canvas.width = THUMB_WIDTH;
            canvas.height = Math.max(1, Math.round((THUMB_WIDTH * h) / w));
            const g = canvas.getContext('2d');
            if (!g) throw new Error('thumbnail: no 2D canvas');
            g.drawImage(video, 0, 0, canvas.width, canvas.height);
            const url = canvas.toDataURL('image/jpeg', 0.8);
            resolve(url.slice(url.indexOf(',') + 1));
          } catch (error) {
            reject(error);
          }
        }), 150);
      }, { once: true });
      video.currentTime = t;
    }, { once: true });
    video.src = src;
  });
}
