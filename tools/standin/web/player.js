// The player: one <audio crossorigin="anonymous"> fed from the companion with a media token
// per track, seeking, previous and next, the track's artwork, and a clear message when a
// track cannot play.
import { artUrl, audioUrl, request, CompanionError, UNREACHABLE } from './companion.js';

export function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

const NO_TRACKS = { length: 0, track: () => undefined, position: () => -1 };

export class Player {
  constructor(sessions, elements, onChange) {
    this.sessions = sessions;
    this.el = elements;
    this.onChange = onChange;
    this.tracks = NO_TRACKS;
    this.index = -1;
    this.renewed = false;  // one fresh token per track load; a second refusal is shown
    this.reloaded = false;  // one reload per track load after a broken stream; a second is shown
    this.loads = 0;
    const { audio, play, prev, next, seek } = elements;
    play.addEventListener('click', () => this.toggle());
    prev.addEventListener('click', () => this.step(-1));
    next.addEventListener('click', () => this.step(1));
    seek.addEventListener('input', () => { audio.currentTime = Number(seek.value); });
    audio.addEventListener('loadedmetadata', () => { seek.max = audio.duration || 0; this.#times(); });
    audio.addEventListener('timeupdate', () => { seek.value = audio.currentTime; this.#times(); });
    audio.addEventListener('play', () => this.#playing(true));
    audio.addEventListener('pause', () => this.#playing(false));
    audio.addEventListener('ended', () => this.step(1));
    audio.addEventListener('playing', () => { elements.message.textContent = ''; });
    audio.addEventListener('error', () => this.#failed());
  }

  // `tracks`: what Previous and Next go through: `length`, `track(index)` ({ref, title,
  // artist, album, hasArtwork}) and `position(ref)` (-1 when not there).
  setTracks(tracks) {
    const current = this.current()?.ref;
    this.tracks = tracks;
    this.index = current ? tracks.position(current) : -1;
  }

  current() { return this.tracks.track(this.index); }

  async play(index, at = 0) {
    const track = this.tracks.track(index);
    if (!track) return;
    this.index = index;
    this.renewed = false;
    this.reloaded = false;
    const load = ++this.loads;  // a later choice of track wins over this one's token
    const { audio, art, title, artist, message } = this.el;
    message.textContent = '';
    title.textContent = track.title || 'Untitled';
    artist.textContent = [track.artist, track.album].filter(Boolean).join(' · ');
    this.onChange(track.ref);
    try {
      const token = await this.sessions.media(track.ref);
      if (load !== this.loads) return;
      art.hidden = !track.hasArtwork;
      if (track.hasArtwork) art.src = artUrl(track.ref, token);
      else art.removeAttribute('src');
      await this.#load(track.ref, token, at);
    } catch (e) {
      if (load === this.loads) message.textContent = e.message;
    }
  }

  toggle() {
    const { audio } = this.el;
    if (this.index < 0) return this.play(0);
    if (audio.paused) return audio.play().catch(() => {});
    audio.pause();
  }

  step(delta) {
    if (!this.tracks.length) return;
    const next = (this.index + delta + this.tracks.length) % this.tracks.length;
    return this.play(next);
  }

  stop() {
    const { audio } = this.el;
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
    this.index = -1;
  }

  async #load(ref, token, at) {
    const { audio } = this.el;
    audio.src = audioUrl(ref, token);
    if (at > 0) {
      audio.addEventListener('loadedmetadata', () => { audio.currentTime = at; }, { once: true });
    }
    await audio.play().catch(() => {});  // a refused load ends in the error event
  }

  // Asks the companion with a one-byte range request why the track stopped: a refused token
  // is renewed once, and a stream that broke while the companion still serves the track is
  // loaded again once; either way the track resumes where it was. Anything else is told to
  // the user.
  async #failed() {
    const track = this.current();
    if (!track) return;
    const { audio, message } = this.el;
    const at = audio.currentTime;
    let status = 0;
    try {
      const token = await this.sessions.media(track.ref);
      const res = await request(`/audio/${track.ref}?session=${encodeURIComponent(token)}`,
                                { headers: { Range: 'bytes=0-0' } });
      status = res.status;
      await res.arrayBuffer();
    } catch (e) {
      message.textContent = e instanceof CompanionError ? UNREACHABLE : e.message;
      return;
    }
    if (status === 401 && !this.renewed) {
      this.renewed = true;
      this.sessions.forget(track.ref);
      return this.#resume(track, at);
    }
    if (audio.error?.code === MediaError.MEDIA_ERR_NETWORK && status === 206 && !this.reloaded) {
      // The companion still serves the track, so only this stream broke: load it again where
      // it stopped, once.
      this.reloaded = true;
      return this.#resume(track, at);
    }
    if (status === 401) {
      message.textContent = 'This computer no longer accepts this page. Connect it again.';
    } else if (status === 404) {
      message.textContent = 'This track is no longer on this computer. Rescan to update the library.';
    } else if (audio.error?.code === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED ||
               audio.error?.code === MediaError.MEDIA_ERR_DECODE) {
      message.textContent = 'This browser cannot play this track\'s format.';
    } else {
      message.textContent = 'The track stopped: the connection to the companion broke.';
    }
  }

  // Loads `track` again with a media token and plays it from `at`.
  async #resume(track, at) {
    try {
      await this.#load(track.ref, await this.sessions.media(track.ref), at);
    } catch (e) {
      this.el.message.textContent = e.message;
    }
  }

  #playing(on) {
    this.el.play.textContent = on ? 'Pause' : 'Play';
  }

  #times() {
    this.el.position.textContent = formatTime(this.el.audio.currentTime);
    this.el.length.textContent = formatTime(this.el.audio.duration);
  }
}
