// The companion's loopback interface as the web app calls it: every call in CORS mode from
// this page's origin, with a browser session token where the route needs one.

export const COMPANION = 'http://127.0.0.1:41485';

export const UNREACHABLE =
  'The companion on this computer cannot be reached from this page. Start it, or check that ' +
  'it was started for this web app (' + location.origin + ').';

export class CompanionError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

// One call; resolves with the Response whatever its status, throws CompanionError when the
// companion cannot be reached (not running, another origin, or the browser's permission).
export async function request(path, { method = 'GET', token, body, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h['X-Quillmere-Session'] = token;
  try {
    return await fetch(COMPANION + path, { method, headers: h, body, mode: 'cors', cache: 'no-store' });
  } catch {
    throw new CompanionError(UNREACHABLE);
  }
}

// A call whose reply is JSON on success and a plain-text message otherwise.
export async function json(path, options) {
  const res = await request(path, options);
  const text = await res.text();
  if (!res.ok) throw new CompanionError(text.trim() || res.statusText, res.status);
  return text ? JSON.parse(text) : null;
}

export function audioUrl(ref, token) {
  return `${COMPANION}/audio/${ref}?session=${encodeURIComponent(token)}`;
}

export function artUrl(ref, token) {
  return `${COMPANION}/art/${ref}?session=${encodeURIComponent(token)}`;
}

// Whether the browser lets this page reach the loopback network: 'granted', 'prompt',
// 'denied', or null where the browser has no such permission.
export async function loopbackPermission() {
  if (!navigator.permissions?.query) return null;
  try {
    return (await navigator.permissions.query({ name: 'loopback-network' })).state;
  } catch {
    return null;
  }
}
