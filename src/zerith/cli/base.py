"""Stand-in for the framework's command and subcommand base classes.

A command (`CommandWithSubcommands`) adds its own parser to the shell's and
builds one object per class of its `SUBCOMMANDS`; each subcommand gets its
parser as `self.parser`, registers its options there in its constructor, and
its `run(args)` is called with the parsed namespace when it is chosen.
"""

import argparse


class Subcommand:
    """One subcommand: `name`, `help`, `usage` and `description` describe it on the command line."""

    name = None
    help = None
    usage = None
    description = None

    def __init__(self, subparsers):
        cls = type(self)
        # Multi-line help texts and descriptions keep their line breaks.
        self.parser = subparsers.add_parser(
            cls.name,
            help=cls.help,
            description=cls.description,
            formatter_class=argparse.RawTextHelpFormatter,
        )
        if cls.usage:
            self.parser.usage = cls.usage.format(prog=self.parser.prog)
        self.parser.set_defaults(_subcommand=self)

    def run(self, args):
        raise NotImplementedError(f"{type(self).__name__} does not run")


class CommandWithSubcommands:
    """A command whose work is done by the subcommand chosen on the command line."""

    name = None
    help = None
    description = None
    SUBCOMMANDS = []
    # Where plug-in subcommands would come from; this shell loads none.
    SUBCMDS_ENTRYPOINT = ""

    def __init__(self, subparsers):
        cls = type(self)
        self.parser = subparsers.add_parser(
            cls.name,
            help=cls.help,
            description=cls.description or cls.help,
            formatter_class=argparse.RawTextHelpFormatter,
        )
        self.parser.set_defaults(_subcommand=None, _command=self)
        self.subparsers = self.parser.add_subparsers(metavar="<subcommand>", title="subcommands")
        self.subcommands = [subcommand(self.subparsers) for subcommand in cls.SUBCOMMANDS]
