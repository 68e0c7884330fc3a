"""Stand-in for the log viewer's settings: where archives and run directories are kept, and the
logging configuration that the logs command applies to the process."""

import pathlib
import sys

# The framework's installation: each user's archives and run directories are kept under
# users/<login name>/ in it.
VENV_PATH = pathlib.Path(sys.prefix)

# The user's own archive and run-directory folders ("archive", "runinfo") are kept under this one.
USER_ARCHIVES_DIRECTORY = pathlib.Path.home() / ".zerith"

# Origins from which a browser page other than the viewer's own may drive the live view: a list of
# origins ("https://dashboard.example"), or "*" for any. None: the viewer's own pages only (and
# clients that send no Origin, such as scripts).
LIVEVIEW_ALLOWED_ORIGINS = None

# Host names under which the viewer's server answers besides its own: localhost, 127.0.0.1, [::1],
# the address it is bound to and the host of the URL it shows (--hostname, --displayed-url). A
# request for any other Host is refused (403), so that a page of another site whose name was made
# to resolve to this machine reads nothing from it. A list of names ("viewer.example"; a port is
# ignored), or "*" for any.
ALLOWED_HOSTS = []

# Applied once, when the logs command is imported. Loggers that exist by then keep working: the
# host's own set-up must survive the viewer starting. The viewer's modules write INFO and above
# to standard error, each record once: the logs command's own logger is left to the plain handler
# that the command adds when "zerith.log.commands" does not propagate.
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "viewer": {"format": "%(asctime)s %(levelname)s %(name)s: %(message)s"},
    },
    "handlers": {
        "viewer": {
            "class": "logging.StreamHandler",
            "level": "INFO",
            "formatter": "viewer",
            "stream": "ext://sys.stderr",
        },
    },
    "loggers": {
        "zerith.log.commands": {"level": "INFO", "handlers": ["viewer"], "propagate": False},
        "zerith.log.commands.logs": {"level": "INFO", "propagate": False},
    },
}
