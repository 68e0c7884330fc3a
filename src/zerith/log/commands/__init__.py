"""The zerith logs command, the log viewer and its live view."""
