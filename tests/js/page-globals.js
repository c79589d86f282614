// Build settings of the page for unit tests that import page modules in Node.
// Imported before any page module (ES modules evaluate imports in order).
export const TEST_SERVER = 'https://chat.example.test';
globalThis.__ULMAREN_SERVER__ = TEST_SERVER;
globalThis.__ULMAREN_WS_URL__ = 'wss://chat.example.test/ws';
globalThis.__ULMAREN_PUBLIC_STUN_HOST__ = 'stun.example.test';
