// Noise-suppression processor (placeholder until the processor lands).
