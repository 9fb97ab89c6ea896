// Link tests.
