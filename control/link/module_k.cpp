// Replaced by the Tarvel-K module sources.
