// Implemented with the message layer.
