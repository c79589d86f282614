// The local service as tests start it: the HTTP service with its test
// controls. service/main.js runs the HTTP service alone.

import { startHttpService } from './http-service.js';
import { withTestControls } from './test-controls.js';

export { AVATAR_MAX_BYTES, HOST, MAX_FRAME_BYTES, MESSAGES } from './http-service.js';

/** Starts the service on 127.0.0.1 (options as for `startHttpService`) and returns its test handle. */
export async function startService(options = {}) {
  return withTestControls(await startHttpService(options));
}
