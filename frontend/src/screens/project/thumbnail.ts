// A still of the video as a small JPEG (standard base64, no data: prefix),
// taken from a video element of its own so the user's playhead stays put.

const THUMB_WIDTH = 320;
const TIMEOUT_MS = 15000;
const PAINT_TRIES = 20;
const PAINT_WAIT_MS = 100;

const wait = (ms: number) => new Promise((r) => window.setTimeout(r, ms));

function once(video: HTMLVideoElement, event: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const onError = () => reject(new Error(`thumbnail: media error ${video.error?.code ?? ''}`));
    video.addEventListener(event, () => { video.removeEventListener('error', onError); resolve(); }, { once: true });
    video.addEventListener('error', onError, { once: true });
  });
}

// A frame that is not painted yet draws as black: a picture with some light in it is taken as painted.
function hasLight(g: CanvasRenderingContext2D, width: number, height: number): boolean {
  const data = g.getImageData(0, 0, width, height).data;
  for (let i = 0; i < data.length; i += 16) {
    if (data[i]! + data[i + 1]! + data[i + 2]! > 24) return true;
  }
  return false;
}

async function capture(video: HTMLVideoElement, src: string, at: number): Promise<string> {
  const loaded = once(video, 'loadedmetadata');
  video.src = src;
  await loaded;
  const t = Number.isFinite(video.duration) ? Math.min(Math.max(0, at), Math.max(0, video.duration - 0.1)) : 0;
  const seeked = once(video, 'seeked');
  video.currentTime = t;
  await seeked;
  const w = video.videoWidth || 16;
  const h = video.videoHeight || 9;
  const canvas = document.createElement('canvas');
  canvas.width = THUMB_WIDTH;
  canvas.height = Math.max(1, Math.round((THUMB_WIDTH * h) / w));
  const g = canvas.getContext('2d', { willReadFrequently: true });
  if (!g) throw new Error('thumbnail: no 2D canvas');
  for (let i = 0; i < PAINT_TRIES; i++) {
    await wait(PAINT_WAIT_MS);
    g.drawImage(video, 0, 0, canvas.width, canvas.height);
    if (hasLight(g, canvas.width, canvas.height)) break;
  }
  const url = canvas.toDataURL('image/jpeg', 0.8);
  return url.slice(url.indexOf(',') + 1);
}

export async function captureThumbnail(src: string, at: number): Promise<string> {
  const video = document.createElement('video');
  video.muted = true;
  video.crossOrigin = 'anonymous';
  video.preload = 'auto';
  let timer = 0;
  try {
    return await Promise.race([
      capture(video, src, at),
      new Promise<string>((_, reject) => {
        timer = window.setTimeout(() => reject(new Error('thumbnail: the video did not answer in time')), TIMEOUT_MS);
      }),
    ]);
  } finally {
    window.clearTimeout(timer);
    video.removeAttribute('src');
    video.load();
  }
}
