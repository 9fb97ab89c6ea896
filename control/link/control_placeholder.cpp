// Replaced by the control object sources.
