// Dialog tests.
