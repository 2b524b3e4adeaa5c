// The running game and the titles of executable names, from the native games database.
import { $, run } from './ipc.js';

export async function refreshGame() {
  const error = $('games-error');
  const game = await run('detect_running_games', {}, error);
  if (game === undefined) return;
  const name = $('games-name');
  const icon = $('games-icon');
  const detail = $('games-detail');
  if (game === null) {
    name.textContent = 'No game running.';
    icon.hidden = true;
    icon.removeAttribute('src');
    detail.textContent = '';
    return;
  }
  name.textContent = game.name;
  // The window's own icon comes only for games the database has no application id for.
  if (game.iconUrl) {
    icon.src = game.iconUrl;
    icon.hidden = false;
  } else {
    icon.hidden = true;
    icon.removeAttribute('src');
  }
  const parts = [game.exe];
  if (game.targetId) parts.push(game.targetId);
  if (game.appId) parts.push(`application ${game.appId}`);
  detail.textContent = parts.join(' · ');
}

async function resolveNames(event) {
  event.preventDefault();
  const keys = $('games-keys').value.split(',').map((k) => k.trim()).filter((k) => k.length > 0);
  const games = await run('resolve_games', { keys }, $('games-error'));
  const list = $('games-resolved');
  list.replaceChildren();
  for (const g of games ?? []) {
    const item = document.createElement('li');
    item.dataset.key = g.key;
    item.textContent = g.name === null ? `${g.key}: unknown` : `${g.key}: ${g.name}`;
    list.append(item);
  }
}

export function setupGames() {
  $('games-refresh').addEventListener('click', refreshGame);
  $('games-resolve-form').addEventListener('submit', resolveNames);
  refreshGame();
}
