"""Stand-in for the framework's configuration object: settings looked up by dotted key."""

from collections.abc import Mapping


class Configuration(dict):
    """The framework's settings, empty until something sets them, so every caller takes its own
    default. A dotted key ("logs.server.port") is found either stored as it stands or through
    nested sections ({"logs": {"server": {"port": 8080}}}). The job runner's settings live in the
    "runwell" section, itself keyed by dotted names ("runinfo.archive", "runinfo.directory")."""

    def get(self, key, default=None):
        if key in self:
            return self[key]
        if not isinstance(key, str) or "." not in key:
            return default
        node = self
        for part in key.split("."):
            if not isinstance(node, Mapping) or part not in node:
                return default
            node = node[part]
        return node


configuration = Configuration()
