// Date patterns: filled in by the utilities work.
