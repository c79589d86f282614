// A token bucket: `burst` frames at once, then `perSecond` on average. One
// per connection and kind of frame, so that a member who floods is slowed
// down without touching anyone else.

export class RateLimit {
  #burst;
  #perMs;
  #tokens;
  #at;
  #now;

  constructor({ burst, perSecond, now = Date.now }) {
    this.#burst = burst;
    this.#perMs = perSecond / 1000;
    this.#tokens = burst;
    this.#now = now;
    this.#at = now();
  }

  /** Takes one frame's allowance; false when the frame is over the rate. */
  take() {
    const now = this.#now();
    this.#tokens = Math.min(this.#burst, this.#tokens + (now - this.#at) * this.#perMs);
    this.#at = now;
    if (this.#tokens < 1) return false;
    this.#tokens -= 1;
    return true;
  }
}
