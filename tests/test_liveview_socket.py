"""The live view: LiveViewSIO on a real aiohttp server, real Socket.IO clients, the demo job."""

import asyncio
import inspect

import pytest
from aiohttp import web

from zerith.log.commands import _liveview_socket, liveview
from zerith.log.commands._liveview_socket import LiveViewSIO

COROUTINES = [
    "liveview_tasklog", "unsubscribe_and_disconnect", "connect_and_subscribe", "print_section",
    "liveview_section_log", "liveview_files", "liveview_readfile", "liveview_stop_tailing",
    "get_testsuite_impl", "liveview_get_testsuite", "liveview", "disconnect_request", "connect",
]


# --- the class without a run directory ---------------------------------------------------------


def test_the_viewer_imports_this_very_class():
    assert liveview.LiveViewSIO is LiveViewSIO
    assert LiveViewSIO.__bases__ == (web.Application,)
    assert LiveViewSIO.__module__ == "zerith.log.commands._liveview_socket"


@pytest.mark.parametrize("make", [
    lambda: LiveViewSIO(),
    lambda: LiveViewSIO(runinfo_dir=None),
    lambda: LiveViewSIO(""),
    lambda: LiveViewSIO(None, True, client_max_size=5),
])
def test_without_a_run_directory_it_is_a_plain_application(make):
    app = make()
    plain = web.Application()
    for name in ("sio", "runinfo_dir", "keep_alive", "runinfo_handler", "section_handler",
                 "tailing_records"):
        assert not hasattr(app, name)
    assert len(app.on_startup) == len(plain.on_startup)
    assert len(app.on_cleanup) == len(plain.on_cleanup)


def test_other_keywords_reach_the_web_application():
    app = LiveViewSIO(client_max_size=5, handler_args={"x": 1})
    assert app._client_max_size == 5 and app._handler_args == {"x": 1}
    with pytest.raises(TypeError):
        LiveViewSIO(no_such_option=1)


def test_a_subclass_of_it_can_be_built_as_the_viewer_does():
    class Base:
        def __init__(self, **kwargs):
            self.base_saw = dict(kwargs)
            super().__init__(**kwargs)

    with pytest.warns(DeprecationWarning):  # aiohttp's own note on subclassing
        class Server(Base, LiveViewSIO):
            pass

    server = Server(client_max_size=7)
    assert server.base_saw == {"client_max_size": 7} and server._client_max_size == 7


@pytest.mark.parametrize("name", COROUTINES)
def test_every_coroutine_tests_as_a_coroutine_function(name):
    # python-socketio and aiohttp await a handler only when it tests as one.
    app = LiveViewSIO()
    for candidate in (getattr(LiveViewSIO, name), getattr(app, name)):
        assert asyncio.iscoroutinefunction(candidate)
        assert inspect.iscoroutinefunction(candidate)
    assert not inspect.iscoroutinefunction(LiveViewSIO.disconnect)


def test_the_module_holds_its_names():
    import logging

    import socketio

    from zerith.log.commands.parser.live import SectionHandler
    from zerith.reporter import Explorer, ReportClient

    assert _liveview_socket.socketio is socketio and _liveview_socket.web is web
    assert _liveview_socket.SectionHandler is SectionHandler
    assert _liveview_socket.ReportClient is ReportClient and _liveview_socket.Explorer is Explorer
    assert _liveview_socket.logger is logging.getLogger("zerith.log.commands._liveview_socket")
