// The shared library is the exports module linked whole; its symbols are limited by ravlin.map.
