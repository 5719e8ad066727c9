// PDF files drawn page by page on canvases by pdf.js. The desktop window's web view has no
// PDF viewer a frame could use, so the page draws them itself, in every window alike.

/** The bytes of a base64 `data:` URL. */
export function dataUrlBytes(dataUrl: string): Uint8Array {
  const comma = dataUrl.indexOf(',');
  const binary = atob(dataUrl.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Draws every page of the PDF into `host`; stops early once `host` leaves the page. */
export async function renderPdf(host: HTMLElement, dataUrl: string): Promise<void> {
  const [pdfjs, worker] = await Promise.all([import('pdfjs-dist'), import('pdfjs-dist/build/pdf.worker.min.mjs?url')]);
  pdfjs.GlobalWorkerOptions.workerSrc = worker.default;
  const task = pdfjs.getDocument({ data: dataUrlBytes(dataUrl), useWasm: false });
  const doc = await task.promise;
  try {
    const ratio = window.devicePixelRatio || 1;
    for (let number = 1; number <= doc.numPages && host.isConnected; number++) {
      const page = await doc.getPage(number);
      const viewport = page.getViewport({ scale: 1.25 * ratio });
      const canvas = document.createElement('canvas');
      canvas.className = 'pdf-page';
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
      host.append(canvas);
      await page.render({ canvas, viewport }).promise;
    }
  } finally {
    await task.destroy();
  }
}
