"""Stand-in for the framework's job runner: the runtime and its reporter client."""

import types


class ReporterClient:
    """Client of the job's results reporter; this stand-in keeps what it is told."""

    def __init__(self):
        self.logfile_updates = []

    def update_logfile_data(self, logfile, parent_logfile, parent_logfile_size):
        """A child log now lies in `parent_logfile`, from byte `parent_logfile_size` on."""
        self.logfile_updates.append(
            {"logfile": logfile, "parent_logfile": parent_logfile,
             "parent_logfile_size": parent_logfile_size})


runtime = types.SimpleNamespace(reporter=types.SimpleNamespace(client=ReporterClient()))
