// Ending a captured stream, audio or video: the microphone's capture, the
// input meter's and the shared screen's all end by stopping every track.

export function stopStream(stream) {
  for (const track of stream?.getTracks() ?? []) track.stop();
}
