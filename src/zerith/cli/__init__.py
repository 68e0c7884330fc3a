"""Stand-in for the framework's command shell: command and subcommand bases and the `zerith` entry point."""
