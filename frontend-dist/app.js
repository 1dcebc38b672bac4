// Placeholder front end: binds the bridge, hands over from the splash window and says so.
import './bridge.js';

const status = document.getElementById('status');
const bridge = window.__VANTORIX__;

if (bridge) {
  bridge.core.invoke('close_splashscreen', {}).catch(() => {});
  status.textContent = 'Vantorix is starting';
} else {
  status.textContent = 'Vantorix is starting (no backend: open this page from the app)';
}
