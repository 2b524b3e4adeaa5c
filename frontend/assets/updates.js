// Updates: asks the update endpoint for a newer release, shows the answer or the rejection as
// the native side worded it, and installs a release with the download's progress.
import { $, invoke, rejectionText } from './ipc.js';

let pending = null;

function showError(err) {
  $('update-error').textContent = rejectionText(err);
}

async function check() {
  $('update-error').textContent = '';
  $('update-state').textContent = 'Checking…';
  $('update-install').hidden = true;
  pending = null;
  try {
    const release = await invoke('plugin:updater|check', {});
    if (!release) {
      $('update-state').textContent = 'No update available.';
      return;
    }
    pending = release;
    $('update-state').textContent =
      `Version ${release.version} is available (running ${release.currentVersion}).`;
    $('update-install').hidden = false;
  } catch (err) {
    $('update-state').textContent = '';
    showError(err);
  }
}

async function install() {
  if (!pending) return;
  const bar = $('update-progress');
  let received = 0;
  const onEvent = new window.__VEDUR_IPC__.Channel((message) => {
    if (message.event === 'Started') {
      bar.max = message.data.contentLength || 0;
      bar.hidden = false;
    } else if (message.event === 'Progress') {
      received += message.data.chunkLength;
      bar.value = received;
    } else if (message.event === 'Finished') {
      $('update-state').textContent = 'Verified; starting the installer…';
    }
  });
  $('update-error').textContent = '';
  $('update-state').textContent = 'Downloading…';
  try {
    await invoke('plugin:updater|download_and_install', { rid: pending.rid, onEvent });
  } catch (err) {
    $('update-state').textContent = '';
    showError(err);
  } finally {
    onEvent.close();
  }
}

export function setupUpdates() {
  $('update-check').addEventListener('click', check);
  $('update-install').addEventListener('click', install);
}
