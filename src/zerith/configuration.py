"""Stand-in for the framework's configuration object."""

# The framework's settings by dotted key ("logs.server.port"), read with get(key, default). The
# job runner's settings are the "runwell" section, a mapping keyed the same way
# ("runinfo.archive", "runinfo.directory"). Empty until something sets them, so every caller
# takes its own default.
configuration = {}
