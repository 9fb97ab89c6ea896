// Buffer tests.
