// Noise-gate processor (placeholder until the processor lands).
