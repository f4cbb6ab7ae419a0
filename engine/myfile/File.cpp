// File helpers: filled in by the utilities work.
