// The music service as this web app reaches it at its own origin: pairing codes, browser
// session tokens for the companion, removing a computer, and the matching state of new songs.

async function call(path, body) {
  const res = await fetch(path, body === undefined ? { cache: 'no-store' } : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const reply = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(reply.error || `The service answered ${res.status}.`);
  return reply;
}

// A single-use pairing code for the account (a new account when none is known yet).
export function pairingCode(accountId) {
  return call('/standin/codes', accountId ? { accountId } : {});
}

// {token, expires} for this computer: scope "library", or "media" bound to one file.
export function session(accountId, deviceId, scope = 'library', fileRef = '') {
  return call('/standin/sessions', { accountId, deviceId, scope, fileRef });
}

export function removeComputer(accountId, deviceId) {
  return call('/standin/revoke', { accountId, deviceId });
}

// {songs: {ref: state}, cursor, full} for the account's new songs: those whose state changed
// since the reply that gave `cursor`, or every one of them (full) when the cursor is 0 or the
// service cannot tell what changed.
export function songStates(accountId, cursor = 0) {
  return call(`/standin/songs?accountId=${accountId}&after=${cursor}`);
}
