"""Where the viewer's server imports the live view from."""

from ._liveview_socket import LiveViewSIO  # noqa: F401
