// Browser session tokens for the companion, minted by the service and kept until shortly
// before they expire: one "library" token, and one "media" token per file played.
import * as service from './service.js';

const MARGIN_S = 30;  // renew this long before the expiry, so a call never races it

export class Sessions {
  constructor() {
    this.accountId = 0;
    this.deviceId = '';
    this.tokens = new Map();  // "library" or "media:<ref>" -> {token, expires}
  }

  // Forgets every token when the computer or the account changes.
  bind(accountId, deviceId) {
    if (accountId === this.accountId && deviceId === this.deviceId) return;
    this.accountId = accountId;
    this.deviceId = deviceId;
    this.tokens.clear();
  }

  async library() { return this.#get('library', 'library', ''); }
  async media(ref) { return this.#get(`media:${ref}`, 'media', ref); }

  // Forgets every token: they are signed with the browser secret of a pairing, and a new
  // pairing of the same computer to the same account has another secret.
  clear() { this.tokens.clear(); }

  // Drops a token the companion refused, so the next call mints a fresh one.
  forget(ref) { this.tokens.delete(ref ? `media:${ref}` : 'library'); }

  async #get(key, scope, ref) {
    const now = Date.now() / 1000;
    const held = this.tokens.get(key);
    if (held && held.expires - MARGIN_S > now) return held.token;
    const minted = await service.session(this.accountId, this.deviceId, scope, ref);
    this.tokens.set(key, minted);
    return minted.token;
  }
}
