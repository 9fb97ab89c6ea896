// Dialog logic.
