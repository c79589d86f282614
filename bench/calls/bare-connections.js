// The bare baseline of the call benchmarks: the same fake microphone sent
// from one page to another over two RTCPeerConnections with the browser's
// defaults, signalled by the benchmark itself. The sender's half (its
// capture, its offer) is each benchmark's own; this is what both share.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** In the receiver's page: a bare connection that plays what it receives through an audio element, as the page does. */
export function openBareReceiver(receiver) {
  return receiver.page.evaluate(() => {
    const pc = new RTCPeerConnection();
    window.__bare = { pc, candidates: [] };
    pc.onicecandidate = (e) => e.candidate && window.__bare.candidates.push(e.candidate.toJSON());
    window.__bare.track = new Promise((resolve) => {
      pc.ontrack = (e) => {
        const el = document.createElement('audio');
        el.srcObject = e.streams[0];
        el.play().catch(() => {});
        window.__bare.el = el;
        resolve();
      };
    });
  });
}

/** Trickles candidates both ways until the receiver is connected (at most a minute), then waits for its track. */
export async function connectBare(sender, receiver) {
  const end = Date.now() + 60000;
  for (;;) {
    const fromSender = await sender.page.evaluate(() => window.__bare.candidates.splice(0));
    const fromReceiver = await receiver.page.evaluate(() => window.__bare.candidates.splice(0));
    await receiver.page.evaluate((cs) => Promise.all(cs.map((c) => window.__bare.pc.addIceCandidate(c))), fromSender);
    await sender.page.evaluate((cs) => Promise.all(cs.map((c) => window.__bare.pc.addIceCandidate(c))), fromReceiver);
    if ((await receiver.page.evaluate(() => window.__bare.pc.connectionState)) === 'connected') break;
    if (Date.now() > end) throw new Error('the bare connections did not connect');
    await sleep(50);
  }
  await receiver.page.evaluate(() => window.__bare.track);
}

/** Stops the sender's capture (and the audio context it went through, if any) and closes both connections. */
export async function closeBare(sender, receiver) {
  await sender.page.evaluate(() => {
    window.__bare.mic.getTracks().forEach((t) => t.stop());
    window.__bare.pc.close();
    window.__bare.ctx?.close();
  });
  await receiver.page.evaluate(() => {
    window.__bare.el.srcObject = null;
    window.__bare.pc.close();
  });
}
