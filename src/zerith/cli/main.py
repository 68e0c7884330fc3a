"""The `zerith` console script: builds the known commands and runs the chosen subcommand."""

import argparse
import importlib
import logging
import sys

# Commands the shell offers, as "module:class"; each is imported when the shell starts.
COMMANDS = ["zerith.log.commands.logs:LogsCommand"]


def build_parser():
    parser = argparse.ArgumentParser(prog="zerith", description="zerith test-automation framework")
    subparsers = parser.add_subparsers(metavar="<command>", title="commands")
    commands = []
    for entry in COMMANDS:
        module, _, name = entry.partition(":")
        commands.append(getattr(importlib.import_module(module), name)(subparsers))
    return parser, commands


def main(argv=None):
    parser, _ = build_parser()
    args = parser.parse_args(argv)
    subcommand = getattr(args, "_subcommand", None)
    if subcommand is None:
        # `zerith` or `zerith logs` alone: show what can be chosen.
        command = getattr(args, "_command", None)
        (command.parser if command else parser).print_help()
        return 2
    try:
        subcommand.run(args)
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # the shell reports what a command raised, in one line
        logging.getLogger("zerith.cli").debug("command failed", exc_info=True)
        print(f"{subcommand.parser.prog}: error: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
