// Buffer sources.
