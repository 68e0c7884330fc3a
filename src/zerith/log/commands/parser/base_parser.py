"""Where the results readers import their base class from."""

from ._results_base import BaseResultsParser  # noqa: F401
