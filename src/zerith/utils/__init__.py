"""Stand-in for the framework's utility package (only what zerith.log needs)."""
