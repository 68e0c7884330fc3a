"""Stand-in for the zerith test-automation framework package (only what zerith.log needs)."""
