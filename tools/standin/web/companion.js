// The companion's loopback interface as the web app calls it: every call in CORS mode from
// this page's origin, with a browser session token where the route needs one.

export const COMPANION = 'http://127.0.0.1:41485';

export const UNREACHABLE =
  'The companion on this computer cannot be reached from this page. Start it, or check that ' +
  'it was started for this web app (' + location.origin + ').';

// A companion at its limit of open connections answers 503 without the headers that let this
// page read the reply, which the browser reports like a companion that is not there.
export const BUSY =
  'The companion on this computer is busy with too many connections and did not take this ' +
  'request. Close other tabs that play music from it, or try again in a moment.';

export class CompanionError extends Error {
  constructor(message, status = 0, busy = false) {
    super(message);
    this.status = status;
    this.busy = busy;
  }
}

async function healthAnswers() {
  try {
    return (await fetch(COMPANION + '/health', { mode: 'cors', cache: 'no-store' })).ok;
  } catch {
    return false;
  }
}

// One call; resolves with the Response whatever its status, throws CompanionError when the
// companion cannot be reached (not running, another origin, or the browser's permission), or
// with BUSY when the call failed so but /health still answers.
export async function request(path, { method = 'GET', token, body, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h['X-Quillmere-Session'] = token;
  try {
    return await fetch(COMPANION + path, { method, headers: h, body, mode: 'cors', cache: 'no-store' });
  } catch {
    if (path !== '/health' && await healthAnswers()) throw new CompanionError(BUSY, 0, true);
    throw new CompanionError(UNREACHABLE);
  }
}

// A call whose successful reply is read by `read(response)`; any other reply's plain-text
// message is thrown.
export async function call(path, options, read) {
  const res = await request(path, options);
  if (!res.ok) {
    const text = await res.text();
    throw new CompanionError(text.trim() || res.statusText, res.status);
  }
  return read(res);
}

export async function readJSON(res) {
  const text = await res.text();
  return text ? JSON.parse(text) : null;
}

// A call whose reply is JSON on success and a plain-text message otherwise.
export async function json(path, options) {
  return call(path, options, readJSON);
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
