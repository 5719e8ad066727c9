// The page of the editor window check: the product's editor module in the real window, with a
// TypeScript file whose type error only the TypeScript worker can find. It reports what it saw
// (the workers started, their failures, the diagnostics, the token colours) through a command
// of the check program, which then photographs the window. A PDF is shown twice beside it: as
// a data URL in a frame and drawn by the page, to see which of the two the web view shows.

import { invoke } from '../src/shared/api.ts';
import { createEditor, loadMonaco } from '../src/views/workspace/code-editor.ts';
import { renderPdf } from '../src/views/workspace/pdf-view.ts';

const SOURCE = 'const x: number = "a";\nfunction greet(name: string): string {\n  return `hello ${name}`; // colours\n}\n';

function minimalPdf(text: string): string {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 120] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    '',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const stream = `BT /F1 24 Tf 30 50 Td (${text}) Tj ET`;
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return `data:application/pdf;base64,${btoa(out)}`;
}

const state = document.getElementById('state') as HTMLElement;
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function run(): Promise<Record<string, unknown>> {
  const monaco = await loadMonaco();
  const workers: string[] = [];
  const workerErrors: string[] = [];
  const environment = self.MonacoEnvironment;
  const getWorker = environment?.getWorker;
  if (!environment || !getWorker) throw new Error('no editor environment');
  environment.getWorker = (moduleId: string, label: string) => {
    const worker = getWorker(moduleId, label) as Worker;
    workers.push(label);
    worker.addEventListener('error', (event) => workerErrors.push(`${label}: ${event.message || 'error'}`));
    return worker;
  };
  const editor = await createEditor(document.getElementById('editor') as HTMLElement);
  editor.setFile('/check/demo.ts', SOURCE);

  let markers: { code: string; message: string; line: number }[] = [];
  for (let i = 0; i < 300 && markers.length === 0; i++) {
    await sleep(100);
    markers = monaco.editor.getModelMarkers({}).map((m) => ({
      code: typeof m.code === 'object' ? String(m.code?.value) : String(m.code),
      message: m.message,
      line: m.startLineNumber,
    }));
  }
  await sleep(500);
  const colours = new Set(
    Array.from(document.querySelectorAll('#editor .view-line span span')).map((span) => getComputedStyle(span).color),
  );
  const squiggles = document.querySelectorAll('#editor .squiggly-error').length;
  return { origin: location.origin, workers, workerErrors, markers, colours: colours.size, squiggles };
}

const pdf = minimalPdf('PDF OK');
(document.getElementById('pdf-frame') as HTMLIFrameElement).src = pdf;
const pdfDrawn = renderPdf(document.getElementById('pdf-pages') as HTMLElement, pdf).then(
  () => 'drawn',
  (e: unknown) => `failed: ${String(e)}`,
);

run()
  .then(async (report) => {
    report.pdf = await pdfDrawn;
    state.textContent = JSON.stringify(report);
    await sleep(300);
    await invoke('check_editor_done', { report });
  })
  .catch(async (e: unknown) => {
    state.textContent = `failed: ${String(e)}`;
    await invoke('check_editor_done', { report: { failure: String(e) } });
  });
