// Registration names shared by each processor module and its page-side node
// class; both sides import them from here so they cannot drift apart.
export const RNNOISE_PROCESSOR_NAME = 'ulmaren-rnnoise';
export const NOISE_GATE_PROCESSOR_NAME = 'ulmaren-noise-gate';
