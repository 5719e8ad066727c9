// Test page: asks the back end for its version through the window's bridge and shows the answer.
const app = document.getElementById('app');
const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tbk;
if (bridge) {
  bridge.postMessage({ cmd: 'app_version', args: {} }).then((reply) => {
    app.textContent = reply.ok ? `Tallow Brook IDE ${reply.value}` : reply.error;
  });
} else {
  app.textContent = 'Tallow Brook IDE';
}
