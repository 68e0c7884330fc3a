"""Results readers of the log viewer and the live section handler."""
